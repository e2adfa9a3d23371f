#!/usr/bin/env bash
# Builds the libFuzzer targets with clang 14 in build/fuzz and runs them all at once, each for
# MINUTES (default 1; fractions such as 0.5 allowed). Prints executions, coverage and findings
# per target; exits non-zero when any target found something or failed to run.
#
# Usage: scripts/fuzz.sh [MINUTES] [TARGET...]     (targets without the fuzz_ prefix)
#
# Seeds: the image corpus (tests/corpus, by file type), the small hand-made inputs in
# fuzz/seeds (fuzz/seeds/jpeg: phone photos with a gain map or a video after the picture, JFIF
# thumbnails, arithmetic coding and restart intervals), and every saved reproducer in tests/fuzz-regressions/<target>/, so a fixed crash
# is tried again on every run. What a run learns stays in build/fuzz/corpus/<target>/ for the
# next run; findings go to build/fuzz/findings/<target>/, the output to build/fuzz/logs/.
# Reproduce one:  build/fuzz/fuzz/fuzz_<target> build/fuzz/findings/<target>/crash-…
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
minutes=${1:-1}
[ $# -gt 0 ] && shift
seconds=$(awk -v m="$minutes" 'BEGIN { s = int(m * 60 + 0.5); print (s < 1 ? 1 : s) }')
dir=${TILTORA_FUZZ_DIR:-$top/build/fuzz}

all_targets=(exif_read exif_reset exif_turn jpeg_tag prepare_jpg prepare_png prepare_tif prepare_bmp rotate_jpeg
             rotate_nonjpeg codec_png codec_tiff codec_bmp names listing)
if [ $# -gt 0 ]; then targets=("$@"); else targets=("${all_targets[@]}"); fi

echo "== fuzz build ($dir)"
cmake -S "$top" --preset fuzz -B "$dir" >/dev/null
cmake --build "$dir" --target "${targets[@]/#/fuzz_}"

# Corpus files of the given extensions, linked into one seed folder (libFuzzer takes folders).
seed_folder() {
    local name=$1; shift
    local folder="$dir/seeds/$name"
    rm -rf "$folder"
    mkdir -p "$folder"
    local ext
    for ext in "$@"; do
        find "$top/tests/corpus" -type f -iname "*.$ext" -print0 |
            while IFS= read -r -d '' f; do
                ln -s "$f" "$folder/$(echo "${f#"$top/tests/corpus/"}" | tr / _)"
            done
    done
    echo "$folder"
}

# Per target: seed folders, dictionary, and limits. Decoding may take up to MAX_PIXELS (600 MB of
# RGB) by design, hence the larger memory limit of the targets that decode.
declare -A seeds dict rss timeout maxlen
images=$(seed_folder images jpg jpeg mpo png tif tiff bmp)
seeds[exif_read]="$images $top/fuzz/seeds/exif"
seeds[exif_reset]="$images $top/fuzz/seeds/exif"
seeds[exif_turn]="$top/fuzz/seeds/exif_turn"
seeds[prepare_jpg]=$(seed_folder jpg jpg jpeg mpo)
seeds[prepare_png]=$(seed_folder png png)
seeds[prepare_tif]=$(seed_folder tif tif tiff)
seeds[prepare_bmp]=$(seed_folder bmp bmp)
seeds[rotate_jpeg]="${seeds[prepare_jpg]} $top/fuzz/seeds/jpeg"
seeds[jpeg_tag]="${seeds[prepare_jpg]} $top/fuzz/seeds/jpeg"
seeds[rotate_nonjpeg]="${seeds[prepare_png]} ${seeds[prepare_tif]} ${seeds[prepare_bmp]} $top/fuzz/seeds/tiff"
seeds[codec_png]=${seeds[prepare_png]}
seeds[codec_tiff]="${seeds[prepare_tif]} $top/fuzz/seeds/tiff"
seeds[codec_bmp]=${seeds[prepare_bmp]}
seeds[names]="$top/fuzz/seeds/names"
seeds[listing]="$top/fuzz/seeds/names"
for t in exif_read exif_reset exif_turn jpeg_tag prepare_jpg prepare_png prepare_tif prepare_bmp rotate_jpeg \
         rotate_nonjpeg codec_png codec_tiff codec_bmp; do
    dict[$t]=$top/fuzz/image.dict; rss[$t]=3072; timeout[$t]=30; maxlen[$t]=600000
done
for t in names listing; do
    dict[$t]=$top/fuzz/names.dict; rss[$t]=1024; timeout[$t]=10; maxlen[$t]=4096
done
# The EXIF readers look only at a file's first segments; short inputs keep them fast.
maxlen[exif_read]=65536; maxlen[exif_reset]=65536; rss[exif_read]=1024; rss[exif_reset]=1024
maxlen[exif_turn]=65536; rss[exif_turn]=1024

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:allocator_may_return_null=0:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}
export QT_QPA_PLATFORM=offscreen

echo "== fuzzing ${#targets[@]} targets for $seconds s each"
mkdir -p "$dir/logs"
stamp=$dir/logs/.started
touch "$stamp"
pids=()
for t in "${targets[@]}"; do
    [ -n "${seeds[$t]:-}" ] || { echo "unknown target: $t" >&2; exit 2; }
    mkdir -p "$dir/corpus/$t" "$dir/findings/$t" "$top/tests/fuzz-regressions/$t"
    # shellcheck disable=SC2086  # the seed list is several folders
    "$dir/fuzz/fuzz_$t" "$dir/corpus/$t" ${seeds[$t]} "$top/tests/fuzz-regressions/$t" \
        -dict="${dict[$t]}" -max_total_time="$seconds" -rss_limit_mb="${rss[$t]}" \
        -timeout="${timeout[$t]}" -max_len="${maxlen[$t]}" -print_final_stats=1 \
        -artifact_prefix="$dir/findings/$t/" >"$dir/logs/$t.log" 2>&1 &
    pids+=($!)
done

status=0
printf '%-15s %12s %8s %8s %8s %9s  %s\n' target executions cov features corpus findings result
for i in "${!targets[@]}"; do
    t=${targets[$i]}
    rc=0
    wait "${pids[$i]}" || rc=$?
    log=$dir/logs/$t.log
    execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n1)
    last=$(grep -E '^#[0-9]+' "$log" | grep -F 'cov:' | tail -n1 || true)
    cov=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$last")
    ft=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$last")
    corp=$(sed -n 's/.* corp: \([0-9]*\).*/\1/p' <<<"$last")
    found=$(find "$dir/findings/$t" -type f \( -name 'crash-*' -o -name 'leak-*' -o \
        -name 'timeout-*' -o -name 'oom-*' \) -newer "$stamp" | wc -l)
    result=ok
    if [ "$rc" -ne 0 ] || [ "$found" -gt 0 ]; then
        result="FAILED (exit $rc; see $log)"
        status=1
    fi
    printf '%-15s %12s %8s %8s %8s %9s  %s\n' "$t" "${execs:-?}" "${cov:-?}" "${ft:-?}" \
        "${corp:-?}" "$found" "$result"
done
if [ "$status" -ne 0 ]; then
    echo "Fuzzing found problems: findings are in $dir/findings/<target>/." >&2
fi
exit "$status"
