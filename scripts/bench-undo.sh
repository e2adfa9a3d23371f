#!/usr/bin/env bash
# Whole-process timings of the undo's bookkeeping on large folders, for one or two builds of
# tiltora-cli side by side:
#   forget: a run turns 20 × N small photos (a journal of as many entries), then `--forget` is
#           timed;
#   links:  one 12-megapixel photo with N names (hard links) is turned by one run, which is timed.
# Usage: scripts/bench-undo.sh CLI [OTHER_CLI] [N]   (default N: 50)   (needs a test build for the forced model)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cli=$1
other=${2:-}
n=${3:-50}
model="$top/build/test/tests/forced-models/forced_90.onnx"
[ -f "$model" ] || { echo "build the tests first (scripts/test.sh or build/test)" >&2; exit 2; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/home/Brennick/Tiltora/models"
cp "$model" "$work/home/Brennick/Tiltora/models/orientation_model_v2_0.9882.onnx"
# A 12-megapixel camera-sized photo (block-aligned, so every turn is exact).
/usr/bin/python3 -c "
import numpy
from PIL import Image
rng = numpy.random.default_rng(1)
pixels = (rng.random((3008, 4000, 3)) * 255).astype('uint8')
Image.fromarray(pixels).save('$work/photo.jpg', quality=85)
Image.new('RGB', (64, 48), (200, 30, 30)).save('$work/small.jpg', quality=90)"

seconds() { /usr/bin/time -f %e "$@" 2>&1 >/dev/null | tail -1; }

for program in "$cli" ${other:+"$other"}; do
    folder="$work/forget"
    rm -rf "$folder"; mkdir "$folder"
    for i in $(seq 1 $((20 * n))); do cp "$work/small.jpg" "$folder/p$i.jpg"; done
    LOCALAPPDATA="$work/home" "$program" "$folder" >/dev/null 2>&1
    t=$(LOCALAPPDATA="$work/home" seconds "$program" --forget "$folder")
    echo "$program: --forget after turning $((20 * n)) photos: $t s"

    folder="$work/links"
    rm -rf "$folder"; mkdir "$folder"
    cp "$work/photo.jpg" "$folder/p1.jpg"
    for i in $(seq 2 "$n"); do ln "$folder/p1.jpg" "$folder/p$i.jpg"; done
    t=$(LOCALAPPDATA="$work/home" seconds "$program" "$folder")
    echo "$program: a run over one photo with $n names: $t s"
done
