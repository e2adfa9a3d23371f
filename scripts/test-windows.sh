#!/usr/bin/env bash
# Builds the engine, the run layer, tiltora-cli, tiltora-tensor and their tests for 64-bit Windows
# with mingw-w64 and runs the tests under Wine with ctest. The Windows libraries come from
# scripts/fetch-windows-deps.sh (cheap when they are built already); reference values that need
# Debian's python3, exiftool, jpegtran or openssl are made on the Linux side, at build time or by
# the tests through the host's shell (tests/support/host.h). Tests that Wine cannot pass for a
# reason of its own are skipped with that reason.
# Usage: scripts/test-windows.sh [CTEST ARGUMENTS...]
#   TILTORA_WINDOWS_BUILD   the build folder (default build/windows); its Wine prefix lives in it
#   TILTORA_JOBS            parallel compile jobs and tests (default: the number of processors)
set -euo pipefail
# Wine needs a UTF-8 locale for names outside ASCII (scripts/wine-run.sh sets it for every
# program it starts; the prefix is made under it too).
export LC_ALL=C.UTF-8
top=$(cd "$(dirname "$0")/.." && pwd)
build=${TILTORA_WINDOWS_BUILD:-$top/build/windows}
jobs=${TILTORA_JOBS:-$(nproc)}

"$top/scripts/setup.sh" --tests
"$top/scripts/fetch-windows-deps.sh"

# The Linux tiltora-cli that the Windows one is compared with on the same photos: the one of the
# Linux test build when there is one, otherwise a build of just that program.
linux_cli=${TILTORA_LINUX_CLI:-$top/build/test/tools/tiltora-cli}
if [ ! -x "$linux_cli" ]; then
    echo "== Linux tiltora-cli, to compare the Windows one with"
    linux_build="$build-linux-cli"
    cmake -S "$top" -B "$linux_build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DONNXRUNTIME_ROOT="$top/.deps/onnxruntime" -DTILTORA_BUILD_UI=OFF \
        -DTILTORA_BUILD_BENCH=OFF -DTILTORA_BUILD_TESTS=OFF > /dev/null
    cmake --build "$linux_build" -j "$jobs" --target tiltora-cli
    linux_cli="$linux_build/tools/tiltora-cli"
fi

echo "== Windows build (mingw-w64, warnings as errors)"
mkdir -p "$build"
if ! cmake -S "$top" --preset windows-cross -B "$build" -DTILTORA_LINUX_CLI="$linux_cli" \
        > "$build/configure.log" 2>&1; then
    cat "$build/configure.log" >&2
    exit 1
fi
cmake --build "$build" -j "$jobs"

echo "== Windows tests under Wine"
# Each test starts a Windows process, and Wine's start-up is most of a short test's time: a few
# more tests than processors keep the processors busy.
# A test that hangs under Wine ends after ten minutes (the reliability tests set their own limits).
(cd "$build" && ctest --output-on-failure -j $((jobs + 2)) --timeout 600 "$@")
