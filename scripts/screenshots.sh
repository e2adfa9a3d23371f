#!/usr/bin/env bash
# Renders the windows to PNG files for a look by eye: the main window before, during and after a
# real run, the finished dialog, the review window (as opened, with all four orientations, after
# Apply) and the details window, at 100 %, 150 % and 200 % scaling.
# Usage: scripts/screenshots.sh [BUILD_DIR] [OUT_DIR]
#   BUILD_DIR defaults to build/screenshots (configured and built here), OUT_DIR to
#   BUILD_DIR/screenshots. Pictures land in OUT_DIR/<scale>/.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build/screenshots}
out=${2:-$build/screenshots}
if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake -S "$top" -B "$build" -G Ninja -DONNXRUNTIME_ROOT="$top/.deps/onnxruntime" >/dev/null
fi
cmake --build "$build" --target ui_screenshots fixture_models
for scale in 1 1.5 2; do
    mkdir -p "$out/$scale"
    QT_QPA_PLATFORM=offscreen QT_SCALE_FACTOR=$scale "$build/tests/ui/ui_screenshots" "$out/$scale"
    echo "scale $scale: $out/$scale"
done
