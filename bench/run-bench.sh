#!/bin/sh
# Whole-run benchmark. For gray volumes (2048 x 2048 x 64 and x 128, 512 x
# 512 LZW TIFF tiles), a colour one (1024 x 1024 x 32, 256 x 256 tiles) and
# the gray one at 16 bits (12-bit content, as a 12-bit camera gives it) it
# runs, for each output compression (--compression lzw and zstd), in turn and
# BENCH_REPEAT times, at one thread and at every processor:
#   - the run as it is chosen (the one pass when it fits the memory budget),
#   - the run on the two passes (TILESMOOTH_MEMORY_BUDGET=1),
#   - the direct codec floor, the least codec work of the job: every input
#     tile decoded once and every output tile encoded once
#     (tilesmooth_codecfloor --direct), in the same compression,
#   - the two-pass codec floor: the codec work of the two passes (decode,
#     encode scratch, decode scratch, encode output),
#   - the filter floor, the least filter work of the job: the tool's own
#     in-slice and cross-slice filters over every slice, decoded beforehand
#     (tilesmooth_filterfloor; its clock covers the filters alone).
# Each codec floor is timed as such (writing the input's own pixels) and on the
# run's pixels (--like: the pixels of an earlier run's output and scratch
# tiles, which cost the codec what the run's tiles cost; such a floor stands
# as its tile loop plus the other floor's time outside the loop, since its
# process also decodes those pixels first). Times are whole processes,
# start to exit, but for the filter floor's. It prints the median times and
# the median and range of the ratios of the rounds -- the one to hold to is the run against the direct
# floor on the run's pixels, the pixel-matched floor: every input tile
# decoded once, the pixels of the reference run encoded once, in memory --
# and beside it (pixel-matched + filter floor) / pixel-matched floor, the
# least that ratio can be since the filters cannot do less work, and
# run / (pixel-matched + filter floor), what the run spends beyond both;
# the 16-bit volume's run / direct floor ratio next to the 8-bit one's,
# and for each case the zstd run's time and output bytes against the lzw
# run's. Then peak memory, next to the one-pass estimate, as
# the slice count, the slice width and zSigma grow, and whether any scratch
# file was left.
# It reports figures only; nothing here asserts anything about time.
#
#   sh bench/run-bench.sh
#   BENCH_BUILD=build-mine sh bench/run-bench.sh   builds and runs in another build directory
#   BENCH_REPEAT=5 sh bench/run-bench.sh            five rounds per case (3 by default)
#   BENCH_THREADS=all sh bench/run-bench.sh         only the all-processor cases ("1 all" by default)
#   BENCH_CASES="gray:2048:64:512" sh bench/run-bench.sh   kind:size:slices:tile, space-separated
#                                                  (kinds gray, colour, gray16)
#   BENCH_COMPRESSIONS="lzw" sh bench/run-bench.sh  the output compressions ("lzw zstd" by default)
#   BENCH_MEMORY=0 sh bench/run-bench.sh           without the memory table
set -eu
cd "$(dirname "$0")/.."
all=$(nproc)
build=${BENCH_BUILD:-build}
repeat=${BENCH_REPEAT:-3}
threadCounts=$(echo "${BENCH_THREADS:-1 all}" | sed "s/all/$all/g")
cases=${BENCH_CASES:-"gray:2048:64:512 gray:2048:128:512 colour:1024:32:256 gray16:2048:64:512"}
compressions=${BENCH_COMPRESSIONS:-"lzw zstd"}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j "$all" --target tilesmooth tilesmooth_makevolume tilesmooth_codecfloor \
    tilesmooth_filterfloor >/dev/null
case $build in /*) bin=$build ;; *) bin=$(pwd)/$build ;; esac
work=$(mktemp -d "${TMPDIR:-/tmp}/tilesmooth-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
smooth="--xySigma 2 --zSigma 1"

# prepare_like <dir> <channels>: one untimed two-pass run that keeps its
# scratch tiles, and descriptions of those and of its output tiles, for the
# floors on the run's own pixels.
prepare_like() {
    (cd "$1" && TILESMOOTH_MEMORY_BUDGET=1 "$bin/tilesmooth" --in volume.txt --header ref --scratchHeader ref \
        --out ref.txt --noCleanUp $smooth --threads "$all" --channels "$2" >/dev/null &&
        sed 's/^ref_z/ref_xyscratch_z/' ref.txt >ref-scratch.txt)
}

# floor_seconds <floor arguments...>: runs a codec floor in the case's
# compression and prints its time, start to exit, and the time of its tile
# loop.
floor_seconds() {
    start=$(date +%s.%N)
    output=$("$bin/tilesmooth_codecfloor" "$@" --compression "$compression")
    end=$(date +%s.%N)
    rm -rf codecfloor-*
    echo "$output" | awk -v start="$start" -v end="$end" '
        /^codec floor/ { loop = $(NF - 1) }
        END { printf "%.4f %s\n", end - start, loop }'
}

# filter_seconds <threads> <channels>: the filter floor's time, its filters
# alone.
filter_seconds() {
    "$bin/tilesmooth_filterfloor" --in volume.txt $smooth --threads "$1" --channels "$2" |
        awk '/^filter floor/ { print $(NF - 1) }'
}

# run_seconds <budget or empty> <threads> <channels>: runs tilesmooth in the
# case's compression and prints its time, start to exit, its peak memory in
# MB and the bytes of its output tiles.
run_seconds() {
    start=$(date +%s.%N)
    if [ -n "$1" ]; then
        TILESMOOTH_MEMORY_BUDGET=$1 "$bin/tilesmooth" --in volume.txt --header out $smooth --threads "$2" \
            --channels "$3" --compression "$compression" --verbose >report.txt
    else
        env -u TILESMOOTH_MEMORY_BUDGET "$bin/tilesmooth" --in volume.txt --header out $smooth --threads "$2" \
            --channels "$3" --compression "$compression" --verbose >report.txt
    fi
    end=$(date +%s.%N)
    bytes=$(find . -maxdepth 1 -name 'out_z*' -printf '%s\n' | awk '{ total += $1 } END { printf "%d", total }')
    rm -f out_z*
    awk -v start="$start" -v end="$end" -v bytes="$bytes" \
        '/^Peak Memory/ { peak = $4 } END { printf "%.4f %s %s\n", end - start, peak, bytes }' report.txt
}

# run_case <dir> <threads> <channels> <kind>: prints the case's lines.
run_case() {
    dir=$1; threads=$2; channels=$3; kind=$4
    colorflag=""; [ "$channels" = 3 ] && colorflag="--color"
    cd "$dir"
    : >rounds.txt
    round=0
    while [ "$round" -lt "$repeat" ]; do
        set -- $(floor_seconds volume.txt "$threads" $colorflag --direct); direct=$1; directLoop=$2
        set -- $(floor_seconds volume.txt "$threads" $colorflag --direct --like ref.txt); directLike=$2
        set -- $(floor_seconds volume.txt "$threads" $colorflag); twoFloor=$1; twoLoop=$2
        set -- $(floor_seconds volume.txt "$threads" $colorflag --like ref-scratch.txt ref.txt); twoLike=$2
        filter=$(filter_seconds "$threads" "$channels")
        set -- $(run_seconds "" "$threads" "$channels"); run=$1; peak=$2; bytes=$3
        path=$(sed -n 's/^Path: \([a-z ]*\) (.*/\1/p' report.txt)
        set -- $(run_seconds 1 "$threads" "$channels"); twoRun=$1; twoPeak=$2
        echo "$run $twoRun $direct $directLoop $directLike $twoFloor $twoLoop $twoLike $peak $twoPeak $bytes $filter" |
            awk '{ directLike = $5 + $3 - $4; twoLike = $8 + $6 - $7
                   printf "%s %s %s %.4f %s %.4f %s %s %s %s %s %s %s\n", $1, $2, $3, directLike, $6, twoLike, $9, $10,
                          $1 / $3, $1 / directLike, $1 / $6, $11, $12 }' >>rounds.txt
        echo "$path" >path.txt
        round=$((round + 1))
    done
    cd - >/dev/null
    awk -v threads="$threads" -v kind="$kind" -v path="$(cat "$dir/path.txt")" -v ratios="$work/ratios.txt" \
        -v compression="$compression" -v label="$label" '
        { for (i = 1; i <= NF; i++) v[i, NR] = $i }
        function column(c, values,    i) { for (i = 1; i <= NR; i++) values[i] = v[c, i] }
        function sort(values, n, sorted,    i, j, t) {
            for (i = 1; i <= n; i++) sorted[i] = values[i]
            for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (sorted[j] < sorted[i]) { t = sorted[i]; sorted[i] = sorted[j]; sorted[j] = t }
        }
        function median(c,    values, sorted) {
            column(c, values); sort(values, NR, sorted)
            return NR % 2 ? sorted[(NR + 1) / 2] : (sorted[NR / 2] + sorted[NR / 2 + 1]) / 2
        }
        function spread(c,    values, sorted) {
            column(c, values); sort(values, NR, sorted)
            return sprintf("%.2f-%.2f", sorted[1], sorted[NR])
        }
        function summary(values,    sorted) {
            sort(values, NR, sorted)
            return sprintf("%.2f (%.2f-%.2f of %d)", NR % 2 ? sorted[(NR + 1) / 2] : (sorted[NR / 2] + sorted[NR / 2 + 1]) / 2,
                           sorted[1], sorted[NR], NR)
        }
        function ratio(a, b,    i, values) {
            for (i = 1; i <= NR; i++) values[i] = v[a, i] / v[b, i]
            return summary(values)
        }
        # (pixel-matched floor + filter floor) / pixel-matched floor
        function bound(    i, values) {
            for (i = 1; i <= NR; i++) values[i] = (v[4, i] + v[13, i]) / v[4, i]
            return summary(values)
        }
        # run / (pixel-matched floor + filter floor)
        function beyond(    i, values) {
            for (i = 1; i <= NR; i++) values[i] = v[1, i] / (v[4, i] + v[13, i])
            return summary(values)
        }
        END {
            split(ratio(1, 3), direct, " "); split(ratio(1, 4), directLike, " ")
            printf "%s %d %s %s %s %s %s %s\n", kind, threads, direct[1], directLike[1], compression, label,
                median(1), median(12) >> ratios
            printf "%-6s %-4s threads %3d  %s %6.2f s (%s)  peak %5d MB  output %.1f MB;  two passes %6.2f s (%s)  peak %5d MB\n",
                kind, compression, threads, path, median(1), spread(1), median(7), median(12) / 1048576, median(2),
                spread(2), median(8)
            printf "    direct floor               %6.2f s   run / floor %s\n", median(3), ratio(1, 3)
            printf "    pixel-matched floor        %6.2f s   run / floor %s   (target at most 1.10)\n", median(4),
                ratio(1, 4)
            printf "    two-pass floor             %6.2f s   run / floor %s   two passes / floor %s\n", median(5), ratio(1, 5), ratio(2, 5)
            printf "    two-pass floor, run pixels %6.2f s   run / floor %s   two passes / floor %s\n", median(6), ratio(1, 6), ratio(2, 6)
            printf "    filter floor               %6.3f s   arithmetic bound (pixel-matched + filter floor) / pixel-matched floor %s\n",
                median(13), bound()
            printf "                                         run / (pixel-matched + filter floor) %s\n", beyond()
        }' "$dir/rounds.txt"
}

for benchCase in $cases; do
    IFS=: read -r kind size slices tile <<EOF
$benchCase
EOF
    channels=1; colorflag=""; bits=8
    [ "$kind" = colour ] && { channels=3; colorflag="--color"; }
    [ "$kind" = gray16 ] && bits=16
    echo "== $kind ${size} x ${size} x ${slices}, ${tile} x ${tile} tiles, xySigma 2, zSigma 1 =="
    "$bin/tilesmooth_makevolume" --dir "$work/$kind" --width "$size" --height "$size" --slices "$slices" \
        --tile "$tile" --bits "$bits" $colorflag >/dev/null
    prepare_like "$work/$kind" "$channels"
    label="$kind:$size:$slices"
    for compression in $compressions; do
        for threads in $threadCounts; do
            run_case "$work/$kind" "$threads" "$channels" "$kind"
        done
    done
    rm -rf "$work/$kind"
done

# The zstd run's time and output bytes against the lzw run's of the same
# case (medians of the rounds); targets: at most 0.5 and 0.6.
if [ -f "$work/ratios.txt" ]; then
    awk '{ run[$6, $2, $5] = $7; bytes[$6, $2, $5] = $8; cases[$6, $2] = 1 }
        END {
            for (c in cases) {
                split(c, part, SUBSEP)
                if (run[part[1], part[2], "lzw"] != "" && run[part[1], part[2], "zstd"] != "")
                    printf "%s at %3d threads: zstd / lzw run time %.2f (target at most 0.5), output bytes %.2f " \
                           "(target at most 0.6)\n", part[1], part[2],
                           run[part[1], part[2], "zstd"] / run[part[1], part[2], "lzw"],
                           bytes[part[1], part[2], "zstd"] / bytes[part[1], part[2], "lzw"]
            }
        }' "$work/ratios.txt"
fi

# The 16-bit run's ratios to its own direct floors next to the 8-bit one's
# (medians of the rounds, lzw).
if [ -f "$work/ratios.txt" ]; then
    awk '$5 == "lzw" && $6 ~ /:64$/ { ratio[$1, $2] = $3; like[$1, $2] = $4; threads[$2] = 1 }
        END {
            for (t in threads)
                if (ratio["gray", t] != "" && ratio["gray16", t] != "")
                    printf "16-bit gray at %3d threads: run / direct floor %.2f against %.2f at 8 bits (%+.0f %%); " \
                           "on the run pixels %.2f against %.2f (%+.0f %%)\n",
                           t, ratio["gray16", t], ratio["gray", t], 100 * (ratio["gray16", t] / ratio["gray", t] - 1),
                           like["gray16", t], like["gray", t], 100 * (like["gray16", t] / like["gray", t] - 1)
        }' "$work/ratios.txt"
fi

[ "${BENCH_MEMORY:-1}" = 0 ] && exit 0
# memory_line <label> <width> <height> <slices> <zSigma>: peak memory of a
# gray run at every processor (512 x 512 tiles) next to the estimate and the
# peak before the run's work (after the load); and the scratch files left.
memory_line() {
    "$bin/tilesmooth_makevolume" --dir "$work/m" --width "$2" --height "$3" --slices "$4" --tile 512 >/dev/null
    (cd "$work/m" && env -u TILESMOOTH_MEMORY_BUDGET "$bin/tilesmooth" --in volume.txt --header out --xySigma 2 \
        --zSigma "$5" --threads "$all" --verbose >report.txt &&
        scratch=$(find . -name '*_xyscratch_*' | wc -l) &&
        awk -v label="$1" -v scratch="$scratch" '
            /^Current\/Peak Memory/ { loaded = $5 }
            /^Path:/ { path = $2 " " $3; estimate = $7 }
            /^Peak Memory/ { peak = $4 }
            END { printf "%-28s %-10s estimate %7.1f MB  peak %5d MB (%4d MB after the load)  scratch files %d\n",
                         label, path, estimate, peak, loaded, scratch }' report.txt)
    rm -rf "$work/m"
}

echo "== peak memory of the run as the volume grows (gray, all processors, 512 x 512 tiles) =="
for slices in 16 32 64 128; do
    memory_line "1024 x 1024 x $slices" 1024 1024 "$slices" 1
done
for width in 2048 4096 8192; do
    memory_line "$width x 1024 x 16" "$width" 1024 16 1
done
for zSigma in 0.5 2 4; do
    memory_line "2048 x 1024 x 32, zSigma $zSigma" 2048 1024 32 "$zSigma"
done
