#!/usr/bin/env bash
# Sets everything up on a Debian 12 machine and runs the whole test suite: a warnings-as-errors
# build, the same tests under AddressSanitizer + UndefinedBehaviorSanitizer, the engine, run and
# reliability tests built for Windows and run under Wine (scripts/test-windows.sh), the
# formatting check, and a short run of every fuzz target. The flag sets are CMakePresets.json's.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/setup.sh" --tests
jobs=$(nproc)

echo "== build (warnings as errors)"
cmake -S "$top" --preset werror >/dev/null
cmake --build "$top/build/test"
echo "== tests"
(cd "$top/build/test" && QT_QPA_PLATFORM=offscreen ctest --output-on-failure -j "$jobs")

echo "== build (AddressSanitizer + UndefinedBehaviorSanitizer)"
cmake -S "$top" --preset asan >/dev/null
cmake --build "$top/build/asan"
echo "== tests under the sanitizers"
(cd "$top/build/asan" && QT_QPA_PLATFORM=offscreen ASAN_OPTIONS=detect_leaks=1 \
    LSAN_OPTIONS="suppressions=$top/scripts/lsan.supp" \
    UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 ctest --output-on-failure -j "$jobs")

echo "== Windows: engine, run layer, tools and their tests, built with mingw-w64 and run under Wine"
TILTORA_LINUX_CLI="$top/build/test/tools/tiltora-cli" "$top/scripts/test-windows.sh"

echo "== formatting"
"$top/scripts/check-format.sh"

# -- fuzzing ----------------------------------------------------------------------------------
# Every fuzz target briefly (30 s each, all at once), so that a regression in a parser shows here;
# longer runs: scripts/fuzz.sh MINUTES.
echo "== fuzzing (libFuzzer, 30 s per target)"
"$top/scripts/fuzz.sh" 0.5
# ---------------------------------------------------------------------------------------------

echo "All tests passed."
