#!/bin/sh
# OME-Zarr benchmark. A gray volume of 2048 x 2048 x 64 (tilesmooth_makevolume,
# 512 x 512 LZW TIFF tiles) is converted once (both sigmas 0) into an OME-Zarr
# image of 1 x 512 x 512 chunks, blosc zstd with byte shuffle; then, in turn
# and BENCH_REPEAT times, at one thread and at every processor:
#   - the Zarr-to-Zarr run with xySigma 2, zSigma 1 and level 0 alone
#     (--levels 1),
#   - the same run with its pyramid (the default levels: 3 here),
#   - the codec floor of the Zarr run: every input chunk decoded once, every
#     chunk of the run's output encoded once, in memory
#     (tilesmooth_zarrfloor),
#   - today's tile-grid run of the same volume: LZW TIFF tiles in and out,
#   - the filter floor of the Zarr run: the tool's own in-slice and
#     cross-slice filters over every slice of the input, decoded beforehand
#     (tilesmooth_filterfloor).
# Times are whole processes, start to exit (the floors: their codec loops,
# their filters). It prints the median times and the median and range of the
# ratios of the rounds: run / floor, run / tile-grid run, and what the
# pyramid adds ((run with pyramid - run) / run), with the peak memory of each
# run; then (floor + filter floor) / floor, the least that run / floor can be
# since the filters cannot do less work, and run / (floor + filter floor),
# what the run spends beyond both.
# It reports figures only; nothing here asserts anything about time.
#
#   sh bench/run-zarr-bench.sh
#   BENCH_BUILD=build-mine BENCH_REPEAT=5 BENCH_THREADS=all sh bench/run-zarr-bench.sh
#   TMPDIR=/dev/shm sh bench/run-zarr-bench.sh      keeps disk write-back out of the figures
set -eu
cd "$(dirname "$0")/.."
all=$(nproc)
build=${BENCH_BUILD:-build}
repeat=${BENCH_REPEAT:-3}
threadCounts=$(echo "${BENCH_THREADS:-1 all}" | sed "s/all/$all/g")
size=${BENCH_SIZE:-2048}
slices=${BENCH_SLICES:-64}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j "$all" --target tilesmooth tilesmooth_makevolume tilesmooth_zarrfloor \
    tilesmooth_filterfloor >/dev/null
case $build in /*) bin=$build ;; *) bin=$(pwd)/$build ;; esac
work=$(mktemp -d "${TMPDIR:-/tmp}/tilesmooth-zarr-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
smooth="--xySigma 2 --zSigma 1"
"$bin/tilesmooth_makevolume" --dir "$work/v" --width "$size" --height "$size" --slices "$slices" --tile 512 >/dev/null
cd "$work/v"
"$bin/tilesmooth" --in volume.txt --out in.zarr --levels 1 --threads "$all" >/dev/null

# timed <command...>: runs it, prints "seconds peakMB".
timed() {
    start=$(date +%s.%N)
    "$@" --verbose >report.txt
    end=$(date +%s.%N)
    awk -v start="$start" -v end="$end" '/^Peak Memory/ { peak = $4 } END { printf "%.4f %s\n", end - start, peak }' \
        report.txt
}

echo "== gray ${size} x ${size} x ${slices}, 1 x 512 x 512 chunks (blosc zstd, shuffle), xySigma 2, zSigma 1 =="
for threads in $threadCounts; do
    : >rounds.txt
    round=0
    while [ "$round" -lt "$repeat" ]; do
        rm -rf out.zarr pyramid.zarr out_z*
        set -- $(timed "$bin/tilesmooth" --in in.zarr --out out.zarr --levels 1 $smooth --threads "$threads")
        zarrRun=$1 zarrPeak=$2
        set -- $(timed "$bin/tilesmooth" --in in.zarr --out pyramid.zarr $smooth --threads "$threads")
        pyramidRun=$1 pyramidPeak=$2
        set -- $(timed "$bin/tilesmooth" --in volume.txt --header out $smooth --threads "$threads")
        tileRun=$1 tilePeak=$2
        floor=$("$bin/tilesmooth_zarrfloor" --in in.zarr/0 --like out.zarr/0 --threads "$threads" | awk '{ print $(NF - 1) }')
        filter=$("$bin/tilesmooth_filterfloor" --in in.zarr $smooth --threads "$threads" |
            awk '/^filter floor/ { print $(NF - 1) }')
        echo "$zarrRun $pyramidRun $tileRun $floor $zarrPeak $pyramidPeak $tilePeak $filter" >>rounds.txt
        round=$((round + 1))
    done
    sort -n rounds.txt | awk -v threads="$threads" '
        function median(values, n,   sorted, i, j, t) {
            for (i = 1; i <= n; i++) sorted[i] = values[i]
            for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (sorted[j] < sorted[i]) { t = sorted[i]; sorted[i] = sorted[j]; sorted[j] = t }
            return n % 2 ? sorted[(n + 1) / 2] : (sorted[n / 2] + sorted[n / 2 + 1]) / 2
        }
        function range(values, n,   low, high, i) {
            low = high = values[1]
            for (i = 2; i <= n; i++) { if (values[i] < low) low = values[i]; if (values[i] > high) high = values[i] }
            return sprintf("%.2f-%.2f", low, high)
        }
        { n++; z[n] = $1; p[n] = $2; t[n] = $3; f[n] = $4; zf[n] = $1 / $4; zt[n] = $1 / $3; pz[n] = ($2 - $1) / $1
          zm = $5; pm = $6; tm = $7; ff[n] = $8; bound[n] = ($4 + $8) / $4; beyond[n] = $1 / ($4 + $8) }
        END {
            printf "threads %d: zarr run %.3f s (peak %d MB), with pyramid %.3f s (peak %d MB), tile-grid LZW run %.3f s (peak %d MB), floor %.3f s\n",
                threads, median(z, n), zm, median(p, n), pm, median(t, n), tm, median(f, n)
            printf "  zarr run / floor %.2f (%s), zarr run / tile-grid run %.2f (%s), pyramid adds %.2f (%s) of the run\n",
                median(zf, n), range(zf, n), median(zt, n), range(zt, n), median(pz, n), range(pz, n)
            printf "  filter floor %.3f s: arithmetic bound (floor + filter floor) / floor %.2f (%s), zarr run / (floor + filter floor) %.2f (%s)\n",
                median(ff, n), median(bound, n), range(bound, n), median(beyond, n), range(beyond, n)
        }'
done
