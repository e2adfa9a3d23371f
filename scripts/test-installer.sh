#!/usr/bin/env bash
# Installs the Windows program as a user would, into a fresh Wine prefix, and checks what the
# installer and the uninstaller do while the program runs: a silent install over the running
# program and a silent uninstall both fail with a nonzero exit status and change nothing; once
# the program has ended, both work.
# Usage: scripts/test-installer.sh [INSTALLER.exe]
#   without an argument, scripts/build-windows.sh builds dist/Tiltora-Setup-VERSION.exe first.
# The prefix (about 700 MB) is made in a temporary folder and deleted at the end.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)

if [ $# -ge 1 ]; then
    installer=$(realpath "$1")
else
    "$top/scripts/build-windows.sh"
    installer=$(ls -t "$top"/dist/Tiltora-Setup-*.exe | head -n 1)
fi
[ -f "$installer" ] || { echo "$0: no installer at $installer" >&2; exit 2; }

wine=$(command -v wine64 || true)
[ -n "$wine" ] || { [ -x /usr/lib/wine/wine64 ] && wine=/usr/lib/wine/wine64; } || wine=wine
work=$(mktemp -d /tmp/tiltora-installer-test.XXXXXX)
program_pid=
cleanup() {
    [ -z "$program_pid" ] || kill "$program_pid" 2> /dev/null || true
    WINEPREFIX="$work/prefix" wineserver -k 2> /dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

# A user's Wine: its own prefix, nothing of the build's search path, a UTF-8 locale.
export WINEPREFIX="$work/prefix" WINEARCH=win64 WINEDEBUG=-all LC_ALL=C.UTF-8
export WINEDLLOVERRIDES="winemenubuilder.exe=d;mscoree=;mshtml="
unset WINEPATH
echo "== A fresh Wine prefix (a minute or so)"
"$wine" wineboot -i > "$work/wineboot.log" 2>&1 && "$wine" winecfg /v win10 >> "$work/wineboot.log" 2>&1 ||
    { tail -n 20 "$work/wineboot.log" >&2; exit 1; }
wineserver -w

folder='C:\users\'"$(whoami)"'\AppData\Local\Programs\Tiltora'
install_dir="$WINEPREFIX/drive_c/users/$(whoami)/AppData/Local/Programs/Tiltora"
failures=0
check() { # description command...: runs the command, counts a failure
    local what=$1
    shift
    if "$@"; then
        echo "ok:   $what"
    else
        echo "FAIL: $what" >&2
        failures=$((failures + 1))
    fi
}
# What is installed: every file with its checksum, so that "changed nothing" can be compared.
snapshot() {
    (cd "$install_dir" 2> /dev/null && find . -type f -print0 | sort -z | xargs -0 -r sha256sum)
}
status_of() { # command...: prints the exit status
    local status=0
    "$@" > /dev/null 2>&1 || status=$?
    echo "$status"
}

echo "== Silent install"
check "the silent install exits with 0" test "$(status_of "$wine" "$installer" /S)" = 0
check "the program and the uninstaller are there" \
    test -f "$install_dir/Tiltora.exe" -a -f "$install_dir/tiltora-cli.exe" -a \
    -f "$install_dir/Uninstall.exe"

echo "== While the program runs"
# The window, drawn offscreen: it holds the running mark until it is ended.
QT_QPA_PLATFORM=offscreen "$wine" "$install_dir/Tiltora.exe" > "$work/program.log" 2>&1 &
program_pid=$!
# The mark is made first thing; Wine takes a few seconds to start the program.
sleep 8
check "the program is running" kill -0 "$program_pid"
before=$(snapshot)
status=$(status_of "$wine" "$installer" /S)
check "a silent install over the running program fails (status $status)" test "$status" != 0
check "  and changes no installed file" test "$(snapshot)" = "$before"
status=$(status_of "$wine" "$install_dir/Uninstall.exe" /S "_?=$folder")
check "a silent uninstall while the program runs fails (status $status)" test "$status" != 0
check "  and removes nothing" test "$(snapshot)" = "$before"

echo "== After the program has ended"
kill "$program_pid" 2> /dev/null || true
wait "$program_pid" 2> /dev/null || true
program_pid=
# The program's Windows process goes with its Wine process; make sure no copy is left.
"$wine" cmd /c taskkill /f /im Tiltora.exe > /dev/null 2>&1 || true
sleep 1
check "a silent install exits with 0 again" test "$(status_of "$wine" "$installer" /S)" = 0
status=$(status_of "$wine" "$install_dir/Uninstall.exe" /S "_?=$folder")
check "a silent uninstall exits with 0" test "$status" = 0
# With _?= the uninstaller runs in place and so cannot delete itself; everything else is gone.
left=$(cd "$install_dir" 2> /dev/null && find . -type f | sort | tr '\n' ' ')
check "  and leaves only the uninstaller that ran in place (left: $left)" \
    test "$left" = "./Uninstall.exe "

if [ "$failures" -ne 0 ]; then
    echo "$failures installer check(s) failed" >&2
    exit 1
fi
echo "All installer checks passed."
