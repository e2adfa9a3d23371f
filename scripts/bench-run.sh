#!/usr/bin/env bash
# Whole folder runs with tiltora-cli on 12-megapixel JPEGs and the full-size stand-in model, on two
# cores (taskset -c 0,1 with --threads 2) and on all cores (the runtime's default pool), beside the
# yardstick: the median time of one inference Run() of the stand-in with the same threads on the
# same cores, measured in the same benchmark, interleaved with the runs.
#
# Two folders: every photo upright, and a third of them needing a quarter turn. The model that
# decides is the stand-in with the steerable test model grafted on: the stand-in's whole network
# still runs (so each inference costs what the stand-in costs), while the answer comes from bright
# bands painted on the photos (a band along the top: upright; along the left: a quarter turn).
# Each run is timed with and without preparing the next photo ahead (--no-prepare-ahead).
#
# Usage: scripts/bench-run.sh [BUILD_DIR]   (default: build-run-bench in the source folder)
# Environment: TILTORA_BENCH_DATA  folder for photos and models (default: ~/.cache/tiltora-bench)
#              BENCH_ROUNDS        interleaved rounds (default 3)
#              BENCH_PHOTOS        photos per folder (default 36)
#              BENCH_CORES         "two", "all" or "two all" (default)
# Needs what scripts/bench-engine.sh needs (it makes the stand-in model and the source photos).
# Prints figures only; it asserts nothing about them.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build-run-bench}
data=${TILTORA_BENCH_DATA:-${XDG_CACHE_HOME:-$HOME/.cache}/tiltora-bench}
rounds=${BENCH_ROUNDS:-3}
count=${BENCH_PHOTOS:-36}
cores=${BENCH_CORES:-two all}
python=/usr/bin/python3

cmake -S "$top" -B "$build" -G Ninja -DONNXRUNTIME_ROOT="$top/.deps/onnxruntime" \
      -DCMAKE_BUILD_TYPE=Release -DTILTORA_BUILD_UI=OFF -DTILTORA_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target engine_bench tiltora-cli >/dev/null

# The stand-in model and the 12-megapixel source photos come from the engine benchmark's set-up.
standin=$build/standin.onnx
for candidate in "$standin" "$top/build-bench/standin.onnx" "$top/build-cls/standin.onnx"; do
    if [ -s "$candidate" ]; then standin=$candidate; break; fi
done
if [ ! -s "$standin" ]; then "$python" "$top/bench/make_standin_model.py" "$standin"; fi
sources=$data/jpeg-12mp
if [ -z "$(ls -A "$sources" 2>/dev/null)" ]; then
    echo "No source photos in $sources: run scripts/bench-engine.sh once first." >&2
    exit 1
fi

steered=$data/standin-steered.onnx
upright=$data/run-upright-$count
third=$data/run-third-$count
"$python" - "$top" "$standin" "$steered" "$sources" "$upright" "$third" "$count" <<'PY'
import glob, os, sys
top, standin, steered, sources, upright, third, count = sys.argv[1:8]
count = int(count)

if not os.path.exists(steered):
    import onnx
    from onnx import compose, helper, numpy_helper
    import numpy as np
    sys.path.insert(0, os.path.join(top, "tests", "fixtures"))
    from make_models import steerable_graph
    base = onnx.load(standin)
    nodes, inputs, outputs, inits = steerable_graph()
    steer = helper.make_model(helper.make_graph(nodes, "steer", inputs, outputs, initializer=inits),
                              opset_imports=base.opset_import)
    steer = compose.add_prefix(steer, "steer_")
    input_name = base.graph.input[0].name
    for node in steer.graph.node:
        node.input[:] = [input_name if n == "steer_pixels" else n for n in node.input]
    logits = base.graph.output[0].name
    extra = [numpy_helper.from_array(np.array(10.0, dtype=np.float32), "bench_gain"),
             numpy_helper.from_array(np.array(1e-9, dtype=np.float32), "bench_small")]
    tail = [helper.make_node("Mul", ["steer_scores", "bench_gain"], ["bench_steer"]),
            helper.make_node("Mul", [logits, "bench_small"], ["bench_base"]),
            helper.make_node("Add", ["bench_steer", "bench_base"], ["scores"])]
    graph = helper.make_graph(list(base.graph.node) + list(steer.graph.node) + tail, "steered",
                              list(base.graph.input),
                              [helper.make_tensor_value_info("scores", onnx.TensorProto.FLOAT, [1, 4])],
                              initializer=list(base.graph.initializer) + list(steer.graph.initializer) + extra)
    model = helper.make_model(graph, opset_imports=base.opset_import)
    model.ir_version = base.ir_version
    onnx.save(model, steered + ".part")
    os.replace(steered + ".part", steered)
    print("made", steered, os.path.getsize(steered), "bytes")

from PIL import Image, ImageDraw
files = sorted(glob.glob(os.path.join(sources, "*.jpg")))
for folder, turned_every in ((upright, 0), (third, 3)):
    if os.path.isdir(folder) and len(os.listdir(folder)) == count:
        continue
    os.makedirs(folder, exist_ok=True)
    for i in range(count):
        im = Image.open(files[i % len(files)]).convert("RGB")
        w, h = im.size
        draw = ImageDraw.Draw(im)
        if turned_every and i % turned_every == 0:
            draw.rectangle([0, 0, int(w * 0.3), h], fill=(255, 255, 255))   # wants a quarter turn
        else:
            draw.rectangle([0, 0, w, int(h * 0.25)], fill=(255, 255, 255))  # upright
        im.save(os.path.join(folder, "photo%03d.jpg" % i), quality=90, subsampling=2)
    print("made", folder)
PY

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/appdata/Brennick/Tiltora/models" "$work/yard"
ln -s "$steered" "$work/appdata/Brennick/Tiltora/models/orientation_model_v2_0.9882.onnx"
ln -s "$(ls "$sources"/*.jpg | head -1)" "$work/yard/photo.jpg"

now() { date +%s%N; }
median() { sort -g | awk '{a[NR]=$1} END {if (NR == 0) print "nan"; else if (NR % 2) print a[(NR+1)/2]; else print (a[NR/2]+a[NR/2+1])/2}'; }

# One whole run on a fresh copy of a folder; prints its wall time in ms and checks the tallies.
whole_run() {  # prefix... -- folder expected_rotated [cli options...]
    local prefix=() folder expected
    while [ "$1" != "--" ]; do prefix+=("$1"); shift; done
    shift
    folder=$1 expected=$2
    shift 2
    rm -rf "$work/photos"
    cp -r "$folder" "$work/photos"
    sync
    local start end
    start=$(now)
    LOCALAPPDATA=$work/appdata "${prefix[@]}" "$build/tools/tiltora-cli" "$work/photos" "$@" \
        >"$work/out.txt" 2>"$work/err.txt" || { cat "$work/err.txt" >&2; exit 1; }
    end=$(now)
    if ! grep -q "photos checked. $expected rotated." "$work/out.txt"; then
        echo "unexpected outcome: $(head -1 "$work/out.txt") (expected $expected rotated)" >&2
    fi
    echo $(( (end - start) / 1000000 ))
}

yardstick() {  # prefix... -- [engine_bench options]
    local prefix=()
    while [ "$1" != "--" ]; do prefix+=("$1"); shift; done
    shift
    "${prefix[@]}" "$build/bench/engine_bench" "$standin" "$work/yard" --rounds 15 "$@" 2>/dev/null |
        awk '/inference, one Run/ {print $(NF-1)}'
}

bench() {  # label prefix... -- [thread options]
    local label=$1
    shift
    local prefix=()
    while [ "$1" != "--" ]; do prefix+=("$1"); shift; done
    shift
    local threads=("$@")
    local engine_threads=()
    [ ${#threads[@]} -gt 0 ] && engine_threads=(--threads "${threads[1]}")
    local third_count=$(( (count + 2) / 3 ))
    local -A times=()
    local yard=()
    for ((r = 1; r <= rounds; ++r)); do
        yard+=("$(yardstick "${prefix[@]}" -- "${engine_threads[@]}")")
        times[upright_ahead]+=" $(whole_run "${prefix[@]}" -- "$upright" 0 "${threads[@]}")"
        times[upright_serial]+=" $(whole_run "${prefix[@]}" -- "$upright" 0 "${threads[@]}" --no-prepare-ahead)"
        times[third_ahead]+=" $(whole_run "${prefix[@]}" -- "$third" "$third_count" "${threads[@]}")"
        times[third_serial]+=" $(whole_run "${prefix[@]}" -- "$third" "$third_count" "${threads[@]}" --no-prepare-ahead)"
        echo "  round $r: yardstick ${yard[-1]} ms; runs (ms) upright ahead/serial" \
             "${times[upright_ahead]##* }/${times[upright_serial]##* }, third turned ahead/serial" \
             "${times[third_ahead]##* }/${times[third_serial]##* }" >&2
    done
    local y
    y=$(printf '%s\n' "${yard[@]}" | median)
    echo
    echo "=== $label: $count photos per run, $rounds interleaved rounds, yardstick (one Run) $y ms ==="
    printf '  %-34s %10s %12s %14s %8s\n' "case" "run (ms)" "ms / photo" "photos / min" "ratio"
    for case in upright_ahead upright_serial third_ahead third_serial; do
        local m
        m=$(printf '%s\n' ${times[$case]} | median)
        awk -v c="$case" -v m="$m" -v n="$count" -v y="$y" 'BEGIN {
            names["upright_ahead"] = "none turned, prepared ahead"
            names["upright_serial"] = "none turned, serial"
            names["third_ahead"] = "a third turned, prepared ahead"
            names["third_serial"] = "a third turned, serial"
            p = m / n
            printf "  %-34s %10.0f %12.1f %14.1f %8.2f\n", names[c], m, p, 60000 / p, p / y }'
    done
}

for which in $cores; do
    case $which in
        two) bench "2 cores (taskset -c 0,1, --threads 2)" taskset -c 0,1 -- --threads 2 ;;
        all) bench "all $(nproc) cores (the runtime's default threads)" env -- ;;
    esac
done
