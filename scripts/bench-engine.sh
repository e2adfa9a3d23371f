#!/usr/bin/env bash
# Runs the engine benchmark on two cores and on all cores, after making what it needs if missing:
# the full-size stand-in model, a folder of 12-megapixel JPEGs and one 150-megapixel scan.
# Usage: scripts/bench-engine.sh [BUILD_DIR]   (default: build-bench in the source folder)
# (The whole-job turn and the large scan's memory: scripts/bench-turn.sh.)
# Environment: TILTORA_BENCH_DATA  folder for the photos (default: ~/.cache/tiltora-bench),
#              BENCH_ROUNDS        rounds over the folder (default 3).
# Needs Debian's python3-torch and python3-torchvision (stand-in model), python3-pil,
# python3-numpy, plasma-workspace-wallpapers (source photos) and libjpeg-turbo-progs (jpegtran).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build-bench}
data=${TILTORA_BENCH_DATA:-${XDG_CACHE_HOME:-$HOME/.cache}/tiltora-bench}
rounds=${BENCH_ROUNDS:-3}
python=/usr/bin/python3

missing=()
for p in python3-torch python3-torchvision python3-pil python3-numpy plasma-workspace-wallpapers \
         libjpeg-turbo-progs util-linux; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
    echo "The benchmark needs these Debian packages:" >&2
    echo "    sudo apt-get install --no-install-recommends ${missing[*]}" >&2
    exit 1
fi

cmake -S "$top" --preset bench -B "$build" >/dev/null
cmake --build "$build" --target engine_bench

model=$build/standin.onnx
if [ ! -s "$model" ]; then
    "$python" "$top/bench/make_standin_model.py" "$model"
fi

photos=$data/jpeg-12mp
scan=$data/scan-150mp.tif
mkdir -p "$photos"
if [ -z "$(ls -A "$photos" 2>/dev/null)" ] || [ ! -s "$scan" ]; then
    "$python" - "$photos" "$scan" <<'PY'
import glob, os, sys
import numpy as np
from PIL import Image
Image.MAX_IMAGE_PIXELS = None
photos, scan = sys.argv[1], sys.argv[2]

def largest(folder):
    files = glob.glob(os.path.join(folder, "contents/images/*"))
    return max(files, key=lambda f: Image.open(f).size[0] * Image.open(f).size[1])

sources = sorted(largest(d) for d in glob.glob("/usr/share/wallpapers/*")
                 if glob.glob(os.path.join(d, "contents/images/*.jpg")))[:12]
rng = np.random.default_rng(7)

def camera_like(path, w, h):
    im = Image.open(path).convert("RGB")
    # Centre crop to the target's aspect ratio, then scale.
    sw, sh = im.size
    if sw * h > sh * w:
        cw = sh * w // h
        im = im.crop(((sw - cw) // 2, 0, (sw - cw) // 2 + cw, sh))
    else:
        ch = sw * h // w
        im = im.crop((0, (sh - ch) // 2, sw, (sh - ch) // 2 + ch))
    im = im.resize((w, h), Image.LANCZOS)
    # Upscaled wallpapers are smoother than a sensor's output; grain brings the entropy (and so
    # the decoding work) close to a real camera file.
    a = np.asarray(im, dtype=np.int16)
    a = a + rng.normal(0, 3, a.shape).astype(np.int16)
    return Image.fromarray(np.clip(a, 0, 255).astype(np.uint8))

if not os.listdir(photos):
    for i, src in enumerate(sources):
        out = os.path.join(photos, "photo%02d.jpg" % (i + 1))
        camera_like(src, 4000, 3000).save(out, quality=90, subsampling=2)
        print("made", out, os.path.getsize(out), "bytes from", src)
if not os.path.exists(scan) or os.path.getsize(scan) == 0:
    camera_like(sources[0], 15000, 10000).save(scan + ".part", format="TIFF",
                                               compression="tiff_lzw")
    os.replace(scan + ".part", scan)
    print("made", scan, os.path.getsize(scan), "bytes")
PY
fi

bench=$build/bench/engine_bench
echo
echo "=== 2 cores (taskset -c 0,1, 2 intra-op threads) ==="
taskset -c 0,1 "$bench" "$model" "$photos" --threads 2 --rounds "$rounds" --scan "$scan"
echo
echo "=== all $(nproc) cores (the runtime's default thread pool) ==="
"$bench" "$model" "$photos" --rounds "$rounds" --scan "$scan"
