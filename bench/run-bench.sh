#!/bin/sh
# Whole-run benchmark: generates gray and colour volumes of 512 x 512 LZW TIFF
# tiles, runs tilesmooth with --verbose at 1 thread and at every processor
# next to the codec floor (the same tile I/O without filtering) in two forms,
# in turn and several times: the floor as such, which writes the input's own
# pixels as scratch and output tiles, and the floor on the run's pixels,
# which writes the pixels of an earlier run's scratch and output tiles and
# so encodes and decodes exactly the bytes a run does (smoothed tiles cost
# the codec more than raw ones). It reports median times (whole processes),
# the median and range of the run/floor ratios, megavoxels per second per
# pass and peak memory. Then it shows peak memory as the slice count and the
# slice size grow.
# It reports figures only; nothing here asserts anything about time.
#
#   sh bench/run-bench.sh            (BENCH_SIZE=2048 BENCH_SLICES=64 by default)
#   BENCH_BUILD=build-mine sh bench/run-bench.sh   builds and runs in another build directory
#   BENCH_REPEAT=5 sh bench/run-bench.sh            five rounds per case (3 by default)
#   BENCH_THREADS=all sh bench/run-bench.sh         only the all-processor cases ("1 all" by default)
set -eu
cd "$(dirname "$0")/.."
size=${BENCH_SIZE:-2048}
slices=${BENCH_SLICES:-64}
all=$(nproc)
build=${BENCH_BUILD:-build}
repeat=${BENCH_REPEAT:-3}
threadCounts=$(echo "${BENCH_THREADS:-1 all}" | sed "s/all/$all/g")
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j "$all" --target tilesmooth tilesmooth_makevolume tilesmooth_codecfloor >/dev/null
case $build in /*) bin=$build ;; *) bin=$(pwd)/$build ;; esac
work=$(mktemp -d "${TMPDIR:-/tmp}/tilesmooth-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT

# prepare_like <dir> <color flag or empty>: one untimed run that keeps its
# scratch tiles, and descriptions of those and of its output tiles, for the
# floor on the run's own pixels (tilesmooth_codecfloor --like).
prepare_like() {
    channels=1; [ -n "$2" ] && channels=3
    (cd "$1" && "$bin/tilesmooth" --in volume.txt --header ref --scratchHeader ref --out ref.txt --noCleanUp \
        --xySigma 2 --zSigma 1 --threads "$all" --channels "$channels" >/dev/null &&
        sed 's/^ref_z/ref_xyscratch_z/' ref.txt >ref-scratch.txt)
}

# floor_seconds <floor arguments...>: runs the codec floor and prints its
# time, start to exit, the time it took to decode the run's pixels first
# (0 without --like) and the time of its tile loop.
floor_seconds() {
    start=$(date +%s.%N)
    output=$("$bin/tilesmooth_codecfloor" "$@")
    end=$(date +%s.%N)
    echo "$output" | awk -v start="$start" -v end="$end" '
        /^preload/ { preload = $2 }
        /^codec floor/ { loop = $(NF - 1) }
        END { printf "%.4f %.4f %s\n", end - start, preload + 0, loop }'
}

# run_case <dir> <threads> <color flag or empty> <voxels> <kind> : prints the
# case's lines. The floor, the floor on the run's pixels and the run are timed
# in turn, BENCH_REPEAT times (3 by default), each as a whole process, start
# to exit (the floor on the run's pixels as its tile loop plus the floor's
# time outside its loop); the lines give the median times, the median and range of
# the run/floor ratios of the rounds, and the passes' figures of the median
# run.
run_case() {
    dir=$1; threads=$2; colorflag=$3; voxels=$4; kind=$5
    channels=1; [ -n "$colorflag" ] && channels=3
    cd "$dir"
    : >rounds.txt
    round=0
    while [ "$round" -lt "$repeat" ]; do
        set -- $(floor_seconds volume.txt "$threads" $colorflag)
        floor=$1; loop=$3
        rm -rf codecfloor-*
        # The floor on the run's pixels does the floor's load and clean-up
        # around its own tile loop, but its process also decodes those pixels
        # first and returns their memory at exit: its loop stands with the
        # floor's time outside the loop.
        set -- $(floor_seconds volume.txt "$threads" $colorflag --like ref-scratch.txt ref.txt)
        likeLoop=$3
        likeWhole=$(echo "$likeLoop $floor $loop" | awk '{ printf "%.4f", $1 + $2 - $3 }')
        rm -rf codecfloor-*
        start=$(date +%s.%N)
        "$bin/tilesmooth" --in volume.txt --header out --xySigma 2 --zSigma 1 --threads "$threads" \
            --channels "$channels" --verbose >report.txt
        end=$(date +%s.%N)
        rm -f out_z*
        awk -v floor="$floor" -v loop="$loop" -v likeWhole="$likeWhole" -v likeLoop="$likeLoop" \
            -v start="$start" -v end="$end" '
            /XY Time/ { gsub(/[^0-9.]/, "", $3); xy = $3 }
            / Z Time/ { gsub(/[^0-9.]/, "", $3); z = $3 }
            /^Peak Memory/ { peak = $4 }
            END { printf "%.4f %s %s %.4f %s %s %s %s %s %.4f\n", end - start, floor, loop, (end - start) / floor, xy, z, peak,
                          likeWhole, likeLoop, (end - start) / likeWhole }' \
            report.txt >>rounds.txt
        round=$((round + 1))
    done
    cd - >/dev/null
    awk -v voxels="$voxels" -v threads="$threads" -v kind="$kind" '
        { run[NR] = $1; floor[NR] = $2; loop[NR] = $3; ratio[NR] = $4; xy[NR] = $5; z[NR] = $6; peak[NR] = $7
          like[NR] = $8; likeLoop[NR] = $9; likeRatio[NR] = $10 }
        function sort(values, n, sorted,    i, j, t) {
            for (i = 1; i <= n; i++) sorted[i] = values[i]
            for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (sorted[j] < sorted[i]) { t = sorted[i]; sorted[i] = sorted[j]; sorted[j] = t }
        }
        function median(values, n,    sorted) {
            sort(values, n, sorted)
            return n % 2 ? sorted[(n + 1) / 2] : (sorted[n / 2] + sorted[n / 2 + 1]) / 2
        }
        function range(values, n,    sorted) {
            sort(values, n, sorted)
            return sprintf("%.2f (%.2f-%.2f of %d)", median(values, n), sorted[1], sorted[n], n)
        }
        END {
            # the passes figures and peak of the run of median time
            sort(run, NR, sortedRun)
            for (i = 1; i <= NR; i++) if (run[i] == sortedRun[int((NR + 1) / 2)]) m = i
            printf "%-6s threads %3d  run %6.2f s  XY %7.1f Mvox/s  Z %7.1f Mvox/s  peak %5d MB\n",
                kind, threads, median(run, NR), voxels / 1e6 / xy[m], voxels / 1e6 / z[m], peak[m]
            printf "    floor                     %6.2f s (loop %6.2f s)  ratio %s\n", median(floor, NR), median(loop, NR), range(ratio, NR)
            printf "    floor on the run pixels   %6.2f s (loop %6.2f s)  ratio %s\n", median(like, NR), median(likeLoop, NR), range(likeRatio, NR)
        }' "$dir/rounds.txt"
}

echo "== ${size} x ${size} x ${slices}, 512 x 512 tiles, xySigma 2, zSigma 1 =="
for kind in gray colour; do
    colorflag=""; [ "$kind" = colour ] && colorflag="--color"
    "$bin/tilesmooth_makevolume" --dir "$work/$kind" --width "$size" --height "$size" --slices "$slices" \
        --tile 512 $colorflag >/dev/null
    prepare_like "$work/$kind" "$colorflag"
    for threads in $threadCounts; do
        run_case "$work/$kind" "$threads" "$colorflag" $((size * size * slices)) "$kind"
    done
    rm -rf "$work/$kind"
done

echo "== peak memory as the volume grows (gray, all processors) =="
for shape in "1024 16" "1024 32" "1024 64" "1024 128" "2048 16" "4096 16"; do
    set -- $shape
    "$bin/tilesmooth_makevolume" --dir "$work/m" --width "$1" --height "$1" --slices "$2" --tile 512 >/dev/null
    (cd "$work/m" && "$bin/tilesmooth" --in volume.txt --header out --xySigma 2 --zSigma 1 --threads "$all" --verbose \
        | awk -v shape="$1 x $1 x $2" '/^Peak Memory/ { peak = $4 } END { printf "%-20s peak %5d MB\n", shape, peak }')
    rm -rf "$work/m"
done
