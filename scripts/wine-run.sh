#!/usr/bin/env bash
# Runs a Windows program under wine64; the emulator that cmake/mingw-w64.cmake gives ctest and
# gtest_discover_tests. Usage: scripts/wine-run.sh PROGRAM.exe [ARGS...]
# Exits with the program's exit status (Wine's own when it cannot start the program).
#
# The Wine prefix is private to the build folder: BUILD/wine-prefix, where BUILD is the nearest
# folder holding a CMakeCache.txt above the program (or else above the working directory);
# TILTORA_WINEPREFIX names another. The first run makes it with wineboot (a minute or so), once,
# even when ctest starts several tests at a time. DLLs are found beside the program, in the Windows
# libraries' bin/ (.deps/windows, or TILTORA_WINDOWS_PREFIX) and in the folders listed in
# TILTORA_WINEPATH (separated by colons). Wine stays quiet unless WINEDEBUG says otherwise, and
# runs in the C.UTF-8 locale whatever the caller's.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
deps=${TILTORA_WINDOWS_PREFIX:-$top/.deps/windows}

if [ $# -lt 1 ]; then
    echo "Usage: $0 PROGRAM.exe [ARGS...]" >&2
    exit 2
fi
program=$1
shift

build_folder_above() { # folder: prints the nearest folder at or above it with a CMakeCache.txt
    local dir
    dir=$(cd "$1" 2>/dev/null && pwd) || return 1
    while [ ! -f "$dir/CMakeCache.txt" ]; do
        [ "$dir" != / ] || return 1
        dir=$(dirname "$dir")
    done
    echo "$dir"
}

wine_prefix=${TILTORA_WINEPREFIX:-}
if [ -z "$wine_prefix" ]; then
    build=$(build_folder_above "$(dirname "$program")" || build_folder_above "$PWD") || {
        echo "$0: no CMake build folder above $program or $PWD; set TILTORA_WINEPREFIX" >&2
        exit 2
    }
    wine_prefix="$build/wine-prefix"
fi

wine=$(command -v wine64 || true)
[ -n "$wine" ] || { [ -x /usr/lib/wine/wine64 ] && wine=/usr/lib/wine/wine64; } || wine=wine

export WINEPREFIX="$wine_prefix" WINEARCH=win64 WINEDEBUG=${WINEDEBUG:--all}
# Wine writes file names in the host's locale: under a POSIX locale (no LANG, as in a minimal
# container) a name outside ASCII cannot be written. The same UTF-8 locale whatever the caller's.
export LC_ALL=C.UTF-8
unset LANGUAGE
# No menu entries or file associations on the host, and no offer to install Mono or Gecko.
export WINEDLLOVERRIDES="winemenubuilder.exe=d;mscoree=;mshtml=${WINEDLLOVERRIDES:+;$WINEDLLOVERRIDES}"

if [ ! -f "$wine_prefix/.ready" ]; then
    mkdir -p "$(dirname "$wine_prefix")"
    exec 9> "$wine_prefix.lock"
    flock 9
    if [ ! -f "$wine_prefix/.ready" ]; then
        echo "Creating the Wine prefix $wine_prefix (once)…" >&2
        rm -rf "$wine_prefix"
        log="$wine_prefix.log"
        if ! { "$wine" wineboot -i && "$wine" winecfg /v win10 && wineserver -w; } \
            < /dev/null > "$log" 2>&1; then
            tail -n 20 "$log" >&2
            echo "$0: wineboot failed (log: $log)" >&2
            exit 2
        fi
        touch "$wine_prefix/.ready"
    fi
    exec 9>&-
fi

to_windows_path() { # absolute Linux path: the same folder through Wine's Z: drive
    local p=${1//\//\\}
    echo "Z:$p"
}
winepath_list=$(to_windows_path "$deps/bin")
IFS=: read -ra extra <<< "${TILTORA_WINEPATH:-}"
for dir in "${extra[@]}"; do
    [ -z "$dir" ] || winepath_list="$winepath_list;$(to_windows_path "$(cd "$dir" && pwd)")"
done
export WINEPATH="$winepath_list"

# A wineserver started by the program itself would inherit its output pipes and keep whoever
# reads them (ctest, test discovery) waiting until it exits; start it detached instead. It ends by
# itself a few seconds after its last program.
wineserver < /dev/null > /dev/null 2>&1 || true

exec "$wine" "$program" "$@"
