#!/usr/bin/env bash
# Renders the windows to PNG files for a look by eye: the main window before, during and after a
# real run, the finished dialog, the review window (as opened, with all four orientations, after
# Apply) and the details window, at 100 %, 150 % and 200 % scaling.
# Usage: scripts/screenshots.sh [BUILD_DIR] [OUT_DIR]
#   BUILD_DIR defaults to build/screenshots (configured and built here), OUT_DIR to
#   BUILD_DIR/screenshots. Pictures land in OUT_DIR/<scale>/.
#   SCREENSHOTS_ON=xvfb draws on a real X server (Xvfb, 3840 × 2400) instead of the offscreen
#   platform.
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
    if [ "${SCREENSHOTS_ON:-offscreen}" = xvfb ]; then
        QT_QPA_PLATFORM=xcb QT_SCALE_FACTOR=$scale xvfb-run -a -s "-screen 0 3840x2400x24" \
            "$build/tests/ui/ui_screenshots" "$out/$scale"
    else
        QT_QPA_PLATFORM=offscreen QT_SCALE_FACTOR=$scale "$build/tests/ui/ui_screenshots" \
            "$out/$scale"
    fi
    echo "scale $scale: $out/$scale"
done
