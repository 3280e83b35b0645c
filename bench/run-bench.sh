#!/bin/sh
# Whole-run benchmark: generates gray and colour volumes of 512 x 512 LZW TIFF
# tiles, runs tilesmooth with --verbose at 1 thread and at every processor
# next to the codec floor (the same tile I/O without filtering), in turn and
# several times, and reports median times (both whole processes), the median
# and range of their ratios, megavoxels per second per pass and peak memory. Then it
# shows peak memory as the slice count and the slice size grow.
# It reports figures only; nothing here asserts anything about time.
#
#   sh bench/run-bench.sh            (BENCH_SIZE=2048 BENCH_SLICES=64 by default)
#   BENCH_BUILD=build-mine sh bench/run-bench.sh   builds and runs in another build directory
#   BENCH_REPEAT=5 sh bench/run-bench.sh            five floor/run pairs per case (3 by default)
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

# run_case <dir> <threads> <color flag or empty> <voxels> <kind> : prints one
# result line. The floor and the run are timed in turn, BENCH_REPEAT times
# (3 by default), each as a whole process, start to exit; the line gives the
# median times, the median and range of the run/floor ratios of the pairs,
# and the passes' figures of the median run.
run_case() {
    dir=$1; threads=$2; colorflag=$3
    channels=1; [ -n "$colorflag" ] && channels=3
    cd "$dir"
    : >pairs.txt
    pair=0
    while [ "$pair" -lt "$repeat" ]; do
        start=$(date +%s.%N)
        loop=$("$bin/tilesmooth_codecfloor" volume.txt "$threads" $colorflag | sed 's/.*threads, \([0-9.]*\) s/\1/')
        end=$(date +%s.%N)
        floor=$(echo "$start $end" | awk '{ printf "%.3f", $2 - $1 }')
        rm -rf codecfloor-*
        start=$(date +%s.%N)
        "$bin/tilesmooth" --in volume.txt --header out --xySigma 2 --zSigma 1 --threads "$threads" \
            --channels "$channels" --verbose >report.txt
        end=$(date +%s.%N)
        rm -f out_z*
        awk -v floor="$floor" -v loop="$loop" -v start="$start" -v end="$end" '
            /XY Time/ { gsub(/[^0-9.]/, "", $3); xy = $3 }
            / Z Time/ { gsub(/[^0-9.]/, "", $3); z = $3 }
            /^Peak Memory/ { peak = $4 }
            END { printf "%.4f %s %s %.4f %s %s %s\n", end - start, floor, loop, (end - start) / floor, xy, z, peak }' \
            report.txt >>pairs.txt
        pair=$((pair + 1))
    done
    cd - >/dev/null
    sort -n -k 4 "$dir/pairs.txt" | awk -v voxels="$4" -v threads="$threads" -v kind="$5" '
        { run[NR] = $1; floor[NR] = $2; loop[NR] = $3; ratio[NR] = $4; xy[NR] = $5; z[NR] = $6; peak[NR] = $7 }
        function median(values, n,    sorted, i, j, t) {
            for (i = 1; i <= n; i++) sorted[i] = values[i]
            for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (sorted[j] < sorted[i]) { t = sorted[i]; sorted[i] = sorted[j]; sorted[j] = t }
            return n % 2 ? sorted[(n + 1) / 2] : (sorted[n / 2] + sorted[n / 2 + 1]) / 2
        }
        END {
            m = int((NR + 1) / 2)
            printf "%-6s threads %3d  run %6.2f s  floor %6.2f s (loop %6.2f s)  ratio %5.2f (%.2f-%.2f of %d)  XY %7.1f Mvox/s  Z %7.1f Mvox/s  peak %5d MB\n",
                kind, threads, median(run, NR), median(floor, NR), median(loop, NR), median(ratio, NR), ratio[1], ratio[NR], NR,
                voxels / 1e6 / xy[m], voxels / 1e6 / z[m], peak[m]
        }'
}

echo "== ${size} x ${size} x ${slices}, 512 x 512 tiles, xySigma 2, zSigma 1 =="
for kind in gray colour; do
    colorflag=""; [ "$kind" = colour ] && colorflag="--color"
    "$bin/tilesmooth_makevolume" --dir "$work/$kind" --width "$size" --height "$size" --slices "$slices" \
        --tile 512 $colorflag >/dev/null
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
