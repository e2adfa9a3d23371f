#!/usr/bin/env bash
# Builds the engine's tests without sanitizers (Debug) in build/valgrind and runs them under
# valgrind's memcheck: any invalid read or write, use of uninitialised memory, bad free or
# definite leak fails the run (possible leaks are listed in the report). Suppressions for the libraries' own internals are in
# scripts/valgrind.supp, each with the reason it is there.
#
# Usage: scripts/valgrind-engine.sh [gtest options…]   e.g. --gtest_filter='Exif*'
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
dir=${TILTORA_VALGRIND_DIR:-$top/build/valgrind}
command -v valgrind >/dev/null || { echo "valgrind is missing: scripts/setup.sh --tests" >&2; exit 1; }

echo "== build (Debug, no sanitizers) in $dir"
cmake -S "$top" -B "$dir" -G Ninja -DONNXRUNTIME_ROOT="$top/.deps/onnxruntime" \
    -DCMAKE_BUILD_TYPE=Debug -DTILTORA_SANITIZE=OFF -DTILTORA_BUILD_UI=OFF \
    -DTILTORA_BUILD_BENCH=OFF -DTILTORA_BUILD_TESTS=ON >/dev/null
cmake --build "$dir" --target engine_tests

echo "== engine tests under valgrind"
log=$dir/valgrind.log
# --track-origins names the allocation behind an uninitialised value; --num-callers is deep
# enough to reach our frames below the libraries'. One test forks a child that drops its
# privileges and ends with _exit(): the child is checked too (its exit code carries its errors),
# but its log is silenced, and only definite leaks count, because in a forked child every block
# that only the parent's other threads pointed to shows as "possibly lost".
rc=0
QT_QPA_PLATFORM=offscreen valgrind --error-exitcode=1 --leak-check=full \
    --show-leak-kinds=definite,possible --errors-for-leak-kinds=definite \
    --child-silent-after-fork=yes --track-origins=yes --num-callers=40 --gen-suppressions=all \
    --suppressions="$top/scripts/valgrind.supp" --log-file="$log" \
    "$dir/tests/engine_tests" "$@" || rc=$?
grep -E '^==[0-9]+== (ERROR SUMMARY|   definitely lost|   indirectly lost|     possibly lost|   still reachable|   suppressed)' "$log" || true
if [ "$rc" -ne 0 ]; then
    echo "valgrind or the tests failed (exit $rc); the full report is in $log" >&2
    exit "$rc"
fi
echo "valgrind: no errors."
