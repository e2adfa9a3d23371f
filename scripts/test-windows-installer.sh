#!/usr/bin/env bash
# Checks the Windows installer under Wine, in a fresh Wine prefix of its own:
#   - Tiltora-Setup-VERSION.exe /S installs the program and Explorer's folder-menu entry
#     HKCU\Software\Classes\Directory\shell\Tiltora: "Turn Photos Upright with Tiltora", the
#     program's icon, and the command "<installed Tiltora.exe>" "%1";
#   - that program started as the entry starts it, with a folder (offscreen platform), opens and
#     waits for Start: no photo is turned;
#   - the window's command-line tests pass in the Windows build: a folder fills the field, and
#     Tiltora.exe --help names the folder argument (started with pipes for its output: from a
#     shell, a program without a console shows its help in a message box);
#   - Uninstall.exe /S removes the program and the entry.
# Needs what scripts/build-windows.sh makes (the installer in dist/, the build in
# build/windows-app); about two minutes, most of it making the Wine prefix.
# Usage: scripts/test-windows-installer.sh
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build="$top/build/windows-app"
work="$top/build/windows-installer-test"
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt" 2>/dev/null || true)
setup="$top/dist/Tiltora-Setup-$version.exe"
if [ -z "$version" ] || [ ! -f "$setup" ]; then
    echo "No installer: run scripts/build-windows.sh first." >&2
    exit 1
fi
key='HKCU\Software\Classes\Directory\shell\Tiltora'

fail() {
    echo "FAILED: $*" >&2
    exit 1
}

rm -rf "$work"
mkdir -p "$work"
# wine-run.sh makes and uses this prefix; wineserver and winepath here need it as well.
export TILTORA_WINEPREFIX="$work/prefix" WINEPREFIX="$work/prefix" LC_ALL=C.UTF-8
wine_run() { "$top/scripts/wine-run.sh" "$@"; }
# The value of a registry entry ("" for the key's default value); fails when there is none.
reg_value() { # key name
    local output
    if [ -z "$2" ]; then
        output=$(wine_run reg query "$1" /ve 2>/dev/null) || return 1
    else
        output=$(wine_run reg query "$1" /v "$2" 2>/dev/null) || return 1
    fi
    printf '%s\n' "$output" | tr -d '\r' | sed -n 's/^ *[^ ].*REG_SZ *//p' | head -n 1
}
unix_path() { winepath -u "$1" 2>/dev/null | tr -d '\r'; }

echo "== install: $(basename "$setup") /S"
wine_run "$setup" /S || fail "the installer exited with $?"
wineserver -w

text=$(reg_value "$key" "") || fail "no $key"
icon=$(reg_value "$key" Icon) || fail "no icon in $key"
command=$(reg_value "$key\\command" "") || fail "no $key\\command"
echo "  $key = $text"
echo "  Icon = $icon"
echo "  command = $command"
[ "$text" = "Turn Photos Upright with Tiltora" ] || fail "menu text: $text"
program=$(printf '%s' "$command" | sed -n 's/^"\([^"]*\)" "%1"$/\1/p')
[ -n "$program" ] || fail "the command is not \"PROGRAM\" \"%1\": $command"
[ "$icon" = "$program,0" ] || fail "the icon is not the program's: $icon"
program_file=$(unix_path "$program")
[ -f "$program_file" ] || fail "the command's program is not installed: $program"
case $program in
    *'\AppData\Local\Programs\Tiltora\Tiltora.exe') ;;
    *) fail "not the per-user program folder: $program" ;;
esac

echo "== the installed program, started as the folder menu starts it"
photos="$work/Photos of Łódź"
mkdir -p "$photos"
cp "$top/tests/corpus/orientation/hopper.jpg" "$photos/hopper.jpg"
models="$(unix_path 'C:\users')/$(id -un)/AppData/Local/Brennick/Tiltora/models"
mkdir -p "$models"
folder="Z:${photos//\//\\}"
# wine-run.sh ends in exec: the process started here is the program's own.
QT_QPA_PLATFORM=offscreen "$top/scripts/wine-run.sh" "$program_file" "$folder" \
    > "$work/window.log" 2>&1 &
pid=$!
sleep 10
kill -0 "$pid" 2>/dev/null || fail "the window did not stay open: $(cat "$work/window.log")"
kill "$pid"
wait "$pid" 2>/dev/null || true
wineserver -w
cmp -s "$top/tests/corpus/orientation/hopper.jpg" "$photos/hopper.jpg" ||
    fail "the window started a run by itself"
echo "  Tiltora.exe \"$folder\" opened and waited for Start"

echo "== the window's command-line tests, Windows build"
TILTORA_WINEPATH="$top/.deps/windows-qt/bin" ctest --test-dir "$build" --output-on-failure \
    -R '^CommandLine\.' || fail "the command-line tests"

echo "== uninstall: Uninstall.exe /S"
install_dir=$(dirname "$program_file")
# _?= keeps the uninstaller in place, so that its end is the uninstalling's end.
wine_run "$install_dir/Uninstall.exe" /S "_?=${program%\\Tiltora.exe}" || fail "the uninstaller exited with $?"
wineserver -w
rm -f "$install_dir/Uninstall.exe"
if reg_value "$key" "" > /dev/null; then fail "$key is still there"; fi
[ ! -e "$program_file" ] || fail "Tiltora.exe is still there"
echo "The Windows installer passed."
