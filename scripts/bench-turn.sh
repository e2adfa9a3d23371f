#!/usr/bin/env bash
# Turning photos in place, pinned to one core: the whole-job quarter turn of 12-megapixel
# (4000 x 3000) BMP, PNG, LZW TIFF and JPEG photos (bench/rotate_bench.cpp), then the peak
# resident memory and time of reading and turning a 150-megapixel 16-bit RGB LZW TIFF scan
# (bench/memory_bench.cpp). Makes the photos first if missing, from Debian's "Path" wallpaper
# photograph (centre crop to 4:3, Lanczos scale, a little grain as a camera sensor leaves).
#
# Usage: scripts/bench-turn.sh [BUILD_DIR]   (default: build-bench in the source folder)
# Environment: TILTORA_BENCH_DATA   folder for the photos (default: ~/.cache/tiltora-bench)
#              BENCH_ROUNDS         rounds of the turn benchmark (default 11)
#              BENCH_CPU            the core to pin to (default 2)
#              BENCH_BASELINE       another build's rotate_bench (an older commit's, say): the two
#                                   programs then alternate round by round, one round per process,
#                                   which goes first alternating too, and the medians and per-round
#                                   ratios of both are printed
#              BENCH_WARMUP         with a baseline: 1 (default) lets each process turn every photo
#                                   once untimed first, so that the rounds show a long run's steady
#                                   state; 0 times each process's first turns
#              BENCH_BASELINE_MEMORY  another build's memory_bench, run after this build's
#              BENCH_SKIP_MEMORY    set to 1 to leave out the 150-megapixel scan
# Needs Debian's python3-pil, python3-numpy, python3-tifffile, libtiff-tools (tiffcp writes the
# scan's LZW), plasma-workspace-wallpapers, libjpeg-turbo-progs (jpegtran) and util-linux.
# Prints figures only; it asserts nothing about them.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build-bench}
data=${TILTORA_BENCH_DATA:-${XDG_CACHE_HOME:-$HOME/.cache}/tiltora-bench}
rounds=${BENCH_ROUNDS:-11}
cpu=${BENCH_CPU:-2}
baseline=${BENCH_BASELINE:-}
baseline_memory=${BENCH_BASELINE_MEMORY:-}
warmup=()
[ "${BENCH_WARMUP:-1}" = 1 ] && warmup=(--warmup)
python=/usr/bin/python3
source_photo=/usr/share/wallpapers/Path/contents/images/2560x1600.jpg

missing=()
for p in python3-pil python3-numpy python3-tifffile libtiff-tools plasma-workspace-wallpapers \
         libjpeg-turbo-progs util-linux; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
    echo "The benchmark needs these Debian packages:" >&2
    echo "    sudo apt-get install --no-install-recommends ${missing[*]}" >&2
    exit 1
fi

cmake -S "$top" --preset bench -B "$build" >/dev/null
cmake --build "$build" --target rotate_bench memory_bench >/dev/null

photos=$data/turn-12mp
scan=$data/scan-150mp-16bit.tif
mkdir -p "$photos"
"$python" - "$source_photo" "$photos" "$scan" "${BENCH_SKIP_MEMORY:-0}" <<'PY'
import os, subprocess, sys
import numpy as np
from PIL import Image
Image.MAX_IMAGE_PIXELS = None
source, photos, scan, skip_scan = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4] == "1"

def scaled(w, h):
    im = Image.open(source).convert("RGB")
    sw, sh = im.size
    if sw * h > sh * w:
        cw = sh * w // h
        im = im.crop(((sw - cw) // 2, 0, (sw - cw) // 2 + cw, sh))
    else:
        ch = sw * h // w
        im = im.crop((0, (sh - ch) // 2, sw, (sh - ch) // 2 + ch))
    return im.resize((w, h), Image.LANCZOS)

def saved(path, save):
    if not os.path.exists(path):
        save(path + ".part")
        os.replace(path + ".part", path)
        print("made", path, os.path.getsize(path), "bytes", flush=True)

names = ["photo.bmp", "photo.png", "photo.tif", "photo.jpg"]
if not all(os.path.exists(os.path.join(photos, n)) for n in names):
    a = np.asarray(scaled(4000, 3000), dtype=np.int16)
    a = a + np.random.default_rng(7).normal(0, 3, a.shape).astype(np.int16)
    im = Image.fromarray(np.clip(a, 0, 255).astype(np.uint8))
    saved(os.path.join(photos, "photo.bmp"), lambda p: im.save(p, format="BMP"))
    saved(os.path.join(photos, "photo.png"), lambda p: im.save(p, format="PNG"))
    saved(os.path.join(photos, "photo.tif"),
          lambda p: im.save(p, format="TIFF", compression="tiff_lzw"))
    saved(os.path.join(photos, "photo.jpg"),
          lambda p: im.save(p, format="JPEG", quality=90, subsampling=2))

def make_scan(path):
    import tifffile
    w, h = 15000, 10000
    im = scaled(w, h)
    rng = np.random.default_rng(11)
    plain = path + ".plain.tif"
    # 16-bit samples with a scanner's noise in the low byte; built a band at a time to keep the
    # script's memory near the picture's own 900 MB.
    out = np.empty((h, w, 3), dtype=np.uint16)
    band = 500
    for y in range(0, h, band):
        a = np.asarray(im.crop((0, y, w, y + band)), dtype=np.float32) * 257.0
        a += rng.normal(0, 600, a.shape).astype(np.float32)
        out[y:y + band] = np.clip(a, 0, 65535).astype(np.uint16)
    del im
    tifffile.imwrite(plain, out, photometric="rgb")
    del out
    # LZW with horizontal differencing, as scanner software writes it.
    subprocess.run(["tiffcp", "-c", "lzw:2", "-r", "16", plain, path], check=True)
    os.remove(plain)

if not skip_scan:
    saved(scan, make_scan)
PY

echo "source $(git -C "$top" describe --always --dirty 2>/dev/null || echo unknown)," \
     "photos in $data"
pin=(taskset -c "$cpu")
bench=$build/bench/rotate_bench
ordered=("$photos/photo.bmp" "$photos/photo.png" "$photos/photo.tif" "$photos/photo.jpg")
echo
echo "=== quarter turn in place, 12 MP, pinned to core $cpu ==="
if [ -z "$baseline" ]; then
    "${pin[@]}" "$bench" --rounds "$rounds" "${ordered[@]}"
else
    samples=$(mktemp)
    trap 'rm -f "$samples"' EXIT
    for ((r = 0; r < rounds; ++r)); do
        if ((r % 2 == 0)); then order=("$bench" "$baseline"); else order=("$baseline" "$bench"); fi
        # The photos' order turns by one each round, as it does within one process.
        k=$((r % ${#ordered[@]}))
        turned=("${ordered[@]:k}" "${ordered[@]:0:k}")
        for program in "${order[@]}"; do
            label=this; [ "$program" = "$baseline" ] && label=baseline
            "${pin[@]}" "$program" --rounds 1 "${warmup[@]}" --tsv "${turned[@]}" |
                awk -v r="$r" -v b="$label" -F '\t' '{print r "\t" b "\t" $2 "\t" $3 "\t" $4 "\t" $5}' \
                >>"$samples"
        done
    done
    "$python" - "$samples" "$baseline" "${warmup:+ after a warm-up turn of each photo}" <<'PY'
import statistics, sys
rows = [line.rstrip("\n").split("\t") for line in open(sys.argv[1])]
print("this build against the baseline %s, %d rounds alternated, one process per round%s" %
      (sys.argv[2], len({r[0] for r in rows}), sys.argv[3]))
print("  %-12s %12s %12s %14s %11s %11s %11s" % ("photo", "this ms", "baseline ms",
      "this/baseline", "MB before", "MB after", "base after"))
for photo in sorted({r[2] for r in rows}):
    def ms(build):
        return {r[0]: float(r[3]) for r in rows if r[2] == photo and r[1] == build and r[3] != "failed"}
    def size(build, column):
        values = [int(r[column]) for r in rows if r[2] == photo and r[1] == build and r[3] != "failed"]
        return "%11.2f" % (values[-1] / 1e6) if values else "%11s" % "-"
    this, base = ms("this"), ms("baseline")
    both = sorted(set(this) & set(base))
    ratio = statistics.median(this[r] / base[r] for r in both) if both else float("nan")
    med = lambda d: "%12.1f" % statistics.median(d.values()) if d else "%12s" % "failed"
    print("  %-12s %s %s %14.2f %s %s %s" % (photo, med(this), med(base), ratio,
          size("this", 4), size("this", 5), size("baseline", 5)))
PY
fi

if [ "${BENCH_SKIP_MEMORY:-0}" != 1 ]; then
    echo
    echo "=== 150 MP 16-bit RGB LZW TIFF scan, pinned to core $cpu ==="
    "${pin[@]}" "$build/bench/memory_bench" "$scan"
    if [ -n "$baseline_memory" ]; then
        echo "baseline $baseline_memory:"
        "${pin[@]}" "$baseline_memory" "$scan"
    fi
fi
