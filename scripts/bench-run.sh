#!/usr/bin/env bash
# Whole folder runs on 12-megapixel JPEGs with the full-size stand-in model, on two cores
# (taskset -c 0,1 with --threads 2) and on all cores (the run's own thread plan), beside the
# stages they are made of, all measured in one interleaved run:
#
#   - the steady cost of one more photo: a long run minus a short run of the same mix, divided
#     by the difference in photos, so that process start-up and session creation drop out;
#   - one inference Run() of the stand-in with the same threads on the same cores (with the
#     runtime's spinning threads and without), the preparation (read_photo) and the turn
#     (turn_in_place), each alone, and two preparations side by side on two threads (the floor
#     counts each preparation at its time alone, spread over the cores, as if two side by side
#     took no longer than one alone);
#   - the ratio of the steady cost to the floor, all of a photo's work spread over the cores:
#     Run() + (preparation + the share of turns × turn) / cores;
#   - the same from the quietest moments of the run: the shortest long and short runs over the
#     floor of the least stage times. On a shared host a spell of load doubles every time for
#     seconds at a stretch, and it only ever adds time, so the least times are the nearest to
#     what the program costs on a machine of its own;
#   - the share of the cores left idle in the steady part (the kernel's idle time of those cores
#     over a long run minus a short one), and the ratio that it alone makes: the cost over the
#     cores' busy time spread over them. A spell of load stretches the busy and the idle moments
#     alike, so this ratio holds where the others drift; it counts no work the program does over
#     the stages' own, which only the ratios to the floor show.
#
# Three mixes: every photo upright, a third of them needing a quarter turn, and all of them. The
# model that decides is the stand-in with the steerable test model grafted on: the stand-in's
# whole network still runs (so each inference costs what the stand-in costs), while the answer
# comes from bright bands painted on the photos (a band along the top: upright; along the left: a
# quarter turn).
#
# Each round runs every way of spreading the work (BENCH_MODES) on every mix, long and short
# (in the reverse order of the modes every other round):
#   program  the program's: batches of photos classified side by side, the next batch read
#            while this one is turned and reported
#   resting, spinning  the program's, with intra-op threads that never spin, or that go on
#            spinning a while after each Run() (the same as program since the run's Runs are
#            single-threaded; kept for the stage figures and older commits)
# Since --threads counts the run's threads in all, the floor's Run() (one inference on all the
# run's threads) is no longer what the program does; scripts/bench-cores.py compares the
# program with copies of itself instead.
#   serial   one thing at a time
#   batchN   the program's, with batches of N photos
#   before   the program as it was at commit BENCH_BASE (built from that commit's sources)
#
# Usage: scripts/bench-run.sh [BUILD_DIR]   (default: build-run-bench in the source folder)
# Environment: TILTORA_BENCH_DATA  folder for photos and models (default: ~/.cache/tiltora-bench)
#              BENCH_ROUNDS        interleaved rounds (default 3)
#              BENCH_PHOTOS        photos in a long run (default 36; a multiple of 3)
#              BENCH_SHORT         photos in a short run (default 6; a multiple of 3)
#              BENCH_CORES         "two", "all" or "two all" (default)
#              BENCH_CPUS          the two cores for "two" (default 0,1)
#              BENCH_MODES         ways to compare (default "program", with "before" when
#                                  BENCH_BASE is set)
#              BENCH_BASE          a commit to compare with, as mode "before"
#              BENCH_MIXES         the mixes (default "upright third all")
#              BENCH_MEMORY        1: also the peak memory of a run over three 150-megapixel
#                                  16-bit scans that are all turned (needs the scan that
#                                  scripts/bench-turn.sh makes)
# Needs what scripts/bench-engine.sh needs (it makes the stand-in model and the source photos).
# Prints figures only; it asserts nothing about them.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build-run-bench}
data=${TILTORA_BENCH_DATA:-${XDG_CACHE_HOME:-$HOME/.cache}/tiltora-bench}
rounds=${BENCH_ROUNDS:-3}
count=${BENCH_PHOTOS:-36}
short=${BENCH_SHORT:-6}
cores=${BENCH_CORES:-two all}
cpus=${BENCH_CPUS:-0,1}
base=${BENCH_BASE:-}
if [ -n "$base" ]; then modes=${BENCH_MODES:-program before}; else modes=${BENCH_MODES:-program}; fi
mixes=${BENCH_MIXES:-upright third all}
python=/usr/bin/python3

cmake -S "$top" --preset bench -B "$build" >/dev/null
cmake --build "$build" --target run_bench >/dev/null
base_bin=
if [[ " $modes " == *" before "* ]]; then
    [ -n "$base" ] || { echo "mode before needs BENCH_BASE" >&2; exit 2; }
    base_src=$build/base-$base
    if [ ! -d "$base_src" ]; then
        mkdir -p "$base_src.part"
        git -C "$top" archive "$base" | tar -x -C "$base_src.part"
        mv "$base_src.part" "$base_src"
    fi
    # The older source may predate CMakePresets.json: its flags are given here as the bench
    # preset's.
    cmake -S "$base_src" -B "$base_src/build" -G Ninja -DONNXRUNTIME_ROOT="$top/.deps/onnxruntime" \
          -DCMAKE_BUILD_TYPE=Release -DTILTORA_BUILD_UI=OFF -DTILTORA_BUILD_TESTS=OFF >/dev/null
    cmake --build "$base_src/build" --target run_bench >/dev/null
    base_bin=$base_src/build/bench/run_bench
fi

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
"$python" - "$top" "$standin" "$steered" "$sources" "$data" "$count" "$short" <<'PY'
import glob, os, sys
top, standin, steered, sources, data = sys.argv[1:6]
counts = [int(c) for c in sys.argv[6:8]]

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
for count in counts:
    for kind, turned_every in (("upright", 0), ("third", 3), ("all", 1)):
        folder = os.path.join(data, "run-%s-%d" % (kind, count))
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
bench_bin=$build/bench/run_bench

median() { sort -g | awk '{a[NR]=$1} END {if (NR == 0) print "nan"; else if (NR % 2) print a[(NR+1)/2]; else print (a[NR/2]+a[NR/2+1])/2}'; }
least() { sort -g | head -1; }
spread() { sort -g | awk 'NR == 1 {lo=$1} {hi=$1} END {printf "%.1f-%.1f", lo, hi}'; }
spread2() { sort -g | awk 'NR == 1 {lo=$1} {hi=$1} END {printf "%.2f-%.2f", lo, hi}'; }

share_of() {  # mix turned_share -> the share of photos turned
    case $1 in
        upright) echo 0 ;;
        third) echo "$2" ;;
        all) echo 1 ;;
    esac
}

mix_name() {
    case $1 in
        upright) echo "none turned" ;;
        third) echo "a third turned" ;;
        all) echo "all turned" ;;
    esac
}

floor_of() {  # run_spinning run_resting read turn share cores -> the floor in ms per photo
    awk -v a="$1" -v b="$2" -v r="$3" -v t="$4" -v s="$5" -v c="$6" \
        'BEGIN {y = (a < b) ? a : b; printf "%.1f", y + (r + s * t) / c}'
}

mode_options() {  # mode -> run_bench options
    case $1 in
        program|before) echo "" ;;
        resting) echo "--spin 0" ;;
        spinning) echo "--keep-spinning" ;;
        serial) echo "--serial" ;;
        batch[0-9]*) echo "--batch ${1#batch}" ;;
        *) echo "unknown mode $1" >&2; exit 2 ;;
    esac
}

turned_in() {  # mix photos -> how many of them are turned
    case $1 in
        upright) echo 0 ;;
        third) echo $(($2 / 3)) ;;
        all) echo "$2" ;;
    esac
}

tick_ms=$(awk -v t="$(getconf CLK_TCK)" 'BEGIN {print 1000 / t}')
idle_of=cpu  # the /proc/stat lines of the cores a run may use ("cpu": all of them)

idle_ms() {  # -> the idle time of the cores in idle_of since boot, in ms, summed over them
    awk -v names=" $idle_of " -v ms="$tick_ms" \
        'index(names, " " $1 " ") {t += $5 + $6} END {printf "%.0f", t * ms}' /proc/stat
}

cpu_lines() {  # taskset's list of cores (such as 0,1 or 4-5) -> their /proc/stat names
    local part names=()
    IFS=, read -r -a parts <<<"$1"
    for part in "${parts[@]}"; do
        if [[ $part == *-* ]]; then
            for ((c = ${part%-*}; c <= ${part#*-}; ++c)); do names+=("cpu$c"); done
        else
            names+=("cpu$part")
        fi
    done
    echo "${names[*]}"
}

# One whole run on a fresh copy of a folder; prints its wall time in ms, its peak memory in kB and
# the idle time of its cores in ms, and checks the tallies.
whole_run() {  # prefix... -- binary folder expected_rotated [run_bench options...]
    local prefix=() binary folder expected
    while [ "$1" != "--" ]; do prefix+=("$1"); shift; done
    shift
    binary=$1 folder=$2 expected=$3
    shift 3
    rm -rf "$work/photos"
    cp -r "$folder" "$work/photos"
    sync
    local out idle_before idle_after
    idle_before=$(idle_ms)
    out=$("${prefix[@]}" "$binary" run "$steered" "$work/photos" "$@") ||
        { echo "run failed: $out" >&2; exit 1; }
    idle_after=$(idle_ms)
    if [[ $out != *"photos checked. $expected rotated."* ]]; then
        echo "unexpected outcome: $out (expected $expected rotated)" >&2
    fi
    awk -v idle=$((idle_after - idle_before)) '{print $2, $4, idle}' <<<"$out"
}

bench() {  # label cores prefix... -- [thread options]
    local label=$1 ncores=$2
    shift 2
    local prefix=()
    while [ "$1" != "--" ]; do prefix+=("$1"); shift; done
    shift
    local threads=("$@")
    local -A steady=() peak=() ratio=() versus=() longs=() shorts=() idle=()
    local read=() run_spin=() run_rest=() turn=() pair=()
    local turned_share=0
    for ((r = 1; r <= rounds; ++r)); do
        local st
        st=$("${prefix[@]}" "$bench_bin" stages "$steered" "$data/run-third-$short" --rounds 2 \
                 "${threads[@]}")
        read+=("$(awk '{print $6}' <<<"$st")")
        run_spin+=("$(awk '{print $8}' <<<"$st")")
        run_rest+=("$(awk '{print $10}' <<<"$st")")
        turn+=("$(awk '{print $12}' <<<"$st")")
        pair+=("$(awk '{print $14}' <<<"$st")")
        turned_share=$(awk '{print $4 / $2}' <<<"$st")
        local line="  round $r: Run() ${run_spin[-1]}/${run_rest[-1]} ms (spinning/resting)," 
        line+=" read ${read[-1]} ms, turn ${turn[-1]} ms; ms per photo"
        for kind in $mixes; do
            local share_r floor_r
            share_r=$(share_of "$kind" "$turned_share")
            floor_r=$(floor_of "${run_spin[-1]}" "${run_rest[-1]}" "${read[-1]}" "${turn[-1]}" \
                          "$share_r" "$ncores")
            local -A per_mode=()
            # Odd rounds take the modes in their order, even rounds in the reverse one, so that
            # no mode always runs in the same place (after the same other runs' writes, say).
            local order=$modes
            ((r % 2)) || order=$(printf '%s\n' $modes | tac | tr '\n' ' ')
            for mode in $order; do
                local options binary=$bench_bin
                [ "$mode" = before ] && binary=$base_bin
                read -r -a options <<<"$(mode_options "$mode")"
                local long_out short_out long_ms long_kb long_idle short_ms short_kb short_idle
                long_out=$(whole_run "${prefix[@]}" -- "$binary" "$data/run-$kind-$count" \
                               "$(turned_in "$kind" "$count")" "${threads[@]}" "${options[@]}")
                short_out=$(whole_run "${prefix[@]}" -- "$binary" "$data/run-$kind-$short" \
                                "$(turned_in "$kind" "$short")" "${threads[@]}" "${options[@]}")
                read -r long_ms long_kb long_idle <<<"$long_out"
                read -r short_ms short_kb short_idle <<<"$short_out"
                local per
                per=$(awk -v l="$long_ms" -v s="$short_ms" -v n="$count" -v m="$short" \
                          'BEGIN {printf "%.1f", (l - s) / (n - m)}')
                steady[$kind.$mode]+=" $per"
                longs[$kind.$mode]+=" $long_ms"
                shorts[$kind.$mode]+=" $short_ms"
                peak[$kind.$mode]+=" $long_kb"
                # The share of the cores' time in the steady part that they were idle.
                idle[$kind.$mode]+=" $(awk -v i="$((long_idle - short_idle))" -v l="$long_ms" \
                                          -v s="$short_ms" -v c="$ncores" \
                                          'BEGIN {printf "%.4f", i / ((l - s) * c)}')"
                ratio[$kind.$mode]+=" $(awk -v p="$per" -v f="$floor_r" 'BEGIN {printf "%.3f", p / f}')"
                per_mode[$mode]=$per
                line+=" $kind/$mode $per"
            done
            if [ -n "${per_mode[before]:-}" ]; then
                for mode in $modes; do
                    versus[$kind.$mode]+=" $(awk -v p="${per_mode[$mode]}" -v b="${per_mode[before]}" \
                                               'BEGIN {printf "%.3f", p / b}')"
                done
            fi
        done
        echo "$line" >&2
    done
    local rs rr rd tn qrs qrr qrd qtn
    rs=$(printf '%s\n' "${run_spin[@]}" | median)
    rr=$(printf '%s\n' "${run_rest[@]}" | median)
    rd=$(printf '%s\n' "${read[@]}" | median)
    tn=$(printf '%s\n' "${turn[@]}" | median)
    qrs=$(printf '%s\n' "${run_spin[@]}" | least)
    qrr=$(printf '%s\n' "${run_rest[@]}" | least)
    qrd=$(printf '%s\n' "${read[@]}" | least)
    qtn=$(printf '%s\n' "${turn[@]}" | least)
    echo
    echo "=== $label: steady cost of one more photo (runs of $count minus $short photos)," \
         "$rounds interleaved rounds ==="
    echo "  Run() alone, spinning threads   $rs ms  (rounds $(printf '%s\n' "${run_spin[@]}" | spread))"
    echo "  Run() alone, resting threads    $rr ms  (rounds $(printf '%s\n' "${run_rest[@]}" | spread))"
    echo "  preparation (read_photo) alone  $rd ms  (rounds $(printf '%s\n' "${read[@]}" | spread))"
    echo "  turn (turn_in_place) alone      $tn ms  (rounds $(printf '%s\n' "${turn[@]}" | spread))"
    local pr
    pr=$(printf '%s\n' "${pair[@]}" | median)
    echo "  two preparations side by side   $pr ms  (rounds $(printf '%s\n' "${pair[@]}" | spread)):" \
         "$(awk -v p="$pr" -v r="$rd" 'BEGIN {printf "%.2f", p / r}') × one alone, where the floor" \
         "counts $(awk -v c="$ncores" 'BEGIN {printf "%.2f", 2 / c}') ×"
    echo "  floor = faster Run() + (preparation + share × turn) / $ncores cores"
    echo "  ratio: the median over rounds of each round's cost over that round's floor; the floor and"
    echo "  ms / photo columns are medians over rounds; vs before: the median of each round's cost"
    echo "  over the cost of mode before in the same round"
    echo "  quietest: the shortest long run minus the shortest short run, over the floor of the least"
    echo "  stage times of all rounds (Run() $qrs/$qrr ms, preparation $qrd ms, turn $qtn ms): the"
    echo "  host's load only ever adds time, so the least times are the nearest to a quiet spell"
    echo "  idle: the median share of the cores' time in the steady part that they were idle (the"
    echo "  kernel's count), and the ratio it makes, 1 / (1 - idle): the cost over the cores' busy"
    echo "  time, which load stretches as much as the idle time"
    printf '  %-28s %8s %11s %12s %7s %11s %8s %8s %8s %7s %6s %6s\n' "case" "floor" "ms / photo" \
           "rounds" "ratio" "ratios" "vs before" "peak MB" "quietest" "ratio" "idle" "ratio"
    for kind in $mixes; do
        local share floor qfloor
        share=$(share_of "$kind" "$turned_share")
        floor=$(floor_of "$rs" "$rr" "$rd" "$tn" "$share" "$ncores")
        qfloor=$(floor_of "$qrs" "$qrr" "$qrd" "$qtn" "$share" "$ncores")
        for mode in $modes; do
            local m sp pk q qs v ql qsh id
            id=$(printf '%s\n' ${idle[$kind.$mode]} | median)
            ql=$(printf '%s\n' ${longs[$kind.$mode]} | least)
            qsh=$(printf '%s\n' ${shorts[$kind.$mode]} | least)
            m=$(printf '%s\n' ${steady[$kind.$mode]} | median)
            sp=$(printf '%s\n' ${steady[$kind.$mode]} | spread)
            pk=$(printf '%s\n' ${peak[$kind.$mode]} | sort -g | tail -1)
            q=$(printf '%s\n' ${ratio[$kind.$mode]} | median)
            qs=$(printf '%s\n' ${ratio[$kind.$mode]} | spread2)
            v=-
            [ -n "${versus[$kind.$mode]:-}" ] && v=$(printf '%s\n' ${versus[$kind.$mode]} | median)
            awk -v name="$(mix_name "$kind"), $mode" -v f="$floor" -v m="$m" -v sp="$sp" -v q="$q" \
                -v qs="$qs" -v v="$v" -v pk="$pk" -v ql="$ql" -v qsh="$qsh" -v n="$count" \
                -v k="$short" -v qf="$qfloor" -v id="$id" 'BEGIN {
                qc = (ql - qsh) / (n - k)
                vs = v == "-" ? v : sprintf("%.3f", v)
                printf "  %-28s %8.1f %11.1f %12s %7.2f %11s %8s %8.0f %8.1f %7.2f %5.1f%% %6.2f\n",
                       name, f, m, sp, q, qs, vs, pk / 1024, qc, qc / qf, 100 * id, 1 / (1 - id) }'
        done
    done
}

for which in $cores; do
    case $which in
        two) idle_of=$(cpu_lines "$cpus")
             bench "2 cores (taskset -c $cpus, --threads 2)" 2 taskset -c "$cpus" -- --threads 2 ;;
        all) idle_of=cpu
             bench "all $(nproc) cores (the run's own thread plan)" "$(nproc)" env -- ;;
    esac
done

if [ "${BENCH_MEMORY:-0}" = 1 ]; then
    scan=$data/scan-150mp-16bit.tif
    forced=$data/forced-models/forced_90.onnx
    if [ ! -s "$scan" ]; then
        echo "No scan at $scan: run scripts/bench-turn.sh once first." >&2
        exit 1
    fi
    [ -s "$forced" ] || "$python" "$top/tests/reliability/make_forced_models.py" "$data/forced-models"
    rm -rf "$work/scans"
    mkdir -p "$work/scans"
    for k in 1 2 3; do cp "$scan" "$work/scans/scan$k.tif"; done
    echo
    echo "=== peak memory: three 150-megapixel 16-bit scans, every one turned (a tiny model) ==="
    for mode in $modes; do
        rm -rf "$work/photos"
        cp -r "$work/scans" "$work/photos"
        read -r -a options <<<"$(mode_options "$mode")"
        binary=$bench_bin
        [ "$mode" = before ] && binary=$base_bin
        out=$("$binary" run "$forced" "$work/photos" --threads 2 "${options[@]}")
        awk -v m="$mode" '{printf "  %-10s %8.0f MB peak, %6.1f s\n", m, $4 / 1024, $2 / 1000}' <<<"$out"
    done
fi
