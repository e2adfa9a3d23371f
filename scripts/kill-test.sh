#!/usr/bin/env bash
# The long crash-safety series: tiltora-cli killed with SIGKILL at random moments while it turns
# a folder of photos, KILLS times (default 500), each photo checked after every kill to be its
# original or a complete turned photo. Usage: scripts/kill-test.sh [KILLS [BUILD_DIR]]
# BUILD_DIR defaults to build/test (the test command's folder); it is configured and built first.
# TILTORA_KILL_SEED repeats a series (the seed is printed).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
kills=${1:-500}
dir=${2:-$top/build/test}
if [ ! -f "$dir/build.ninja" ]; then
    cmake -S "$top" -B "$dir" -G Ninja -DONNXRUNTIME_ROOT="$top/.deps/onnxruntime" >/dev/null
fi
cmake --build "$dir" --target reliability_tests
TILTORA_KILLS=$kills QT_QPA_PLATFORM=offscreen \
    "$dir/tests/reliability_tests" --gtest_filter='CrashSafety.SlowSigkill*'
