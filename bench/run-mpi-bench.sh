#!/bin/sh
# The run shared over processes on this machine: mpirun -np 3 with a third
# of the processors as threads each, against one process with every
# processor, on the whole-run benchmark's gray volume (2048 x 2048 x 64,
# 512 x 512 tiles, xySigma 2, zSigma 1), in turn and several times, on the
# one pass and on the two passes. It reports the median times -- whole
# processes (mpirun's start and end included) and the run's own "Time:"
# line -- and the median and range of the ratios. Figures only; nothing here
# asserts anything about time.
#
#   sh bench/run-mpi-bench.sh                 (BENCH_SIZE=2048 BENCH_SLICES=64 by default)
#   BENCH_SLICES=256 sh bench/run-mpi-bench.sh  a deeper volume, where mpirun's start counts less
#   BENCH_PROCESSES=5 sh bench/run-mpi-bench.sh five processes of a fifth of the processors
#   BENCH_REPEAT=7 sh bench/run-mpi-bench.sh    seven rounds (5 by default)
set -eu
cd "$(dirname "$0")/.."
size=${BENCH_SIZE:-2048}
slices=${BENCH_SLICES:-64}
processes=${BENCH_PROCESSES:-3}
repeat=${BENCH_REPEAT:-5}
build=${BENCH_BUILD:-build}
all=$(nproc)
each=$((all / processes))
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j "$all" --target tilesmooth tilesmooth_makevolume >/dev/null
case $build in /*) bin=$build ;; *) bin=$(pwd)/$build ;; esac
work=$(mktemp -d "${TMPDIR:-/tmp}/tilesmooth-mpi-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
root=""
[ "$(id -u)" -eq 0 ] && root="--allow-run-as-root"
# More processes than cores only when asked for; no process bound to a core,
# so that each one's threads spread.
mpirun="mpirun $root --bind-to none -np $processes"

"$bin/tilesmooth_makevolume" --dir "$work" --width "$size" --height "$size" --slices "$slices" --tile 512 >/dev/null
cd "$work"

# timed <budget> <command...>: runs the command, prints the whole time and
# the run's "Time:" figure.
timed() {
    budget=$1; shift
    start=$(date +%s.%N)
    TILESMOOTH_MEMORY_BUDGET=$budget "$@" --in volume.txt --header out --xySigma 2 --zSigma 1 --verbose >report.txt
    end=$(date +%s.%N)
    rm -f out_z* _xyscratch_z*
    awk -v start="$start" -v end="$end" '/^Time:/ { sub(/\(s\)/, "", $2); run = $2 }
        END { printf "%.4f %s\n", end - start, run }' report.txt
}

for path in "one pass:1G" "two passes:1"; do
    name=${path%%:*}; budget=${path##*:}
    : >rounds.txt
    round=0
    while [ "$round" -lt "$repeat" ]; do
        set -- $(timed "$budget" "$bin/tilesmooth" --threads "$all"); alone=$1; aloneRun=$2
        set -- $(timed "$budget" $mpirun "$bin/tilesmooth" --threads "$each"); shared=$1; sharedRun=$2
        echo "$alone $aloneRun $shared $sharedRun" >>rounds.txt
        round=$((round + 1))
    done
    awk -v name="$name" -v all="$all" -v processes="$processes" -v each="$each" '
        { for (i = 1; i <= NF; i++) v[i, NR] = $i; r[1, NR] = $3 / $1; r[2, NR] = $4 / $2 }
        function sorted(a, c, s,    i, j, t) {
            for (i = 1; i <= NR; i++) s[i] = a[c, i]
            for (i = 1; i <= NR; i++) for (j = i + 1; j <= NR; j++) if (s[j] < s[i]) { t = s[i]; s[i] = s[j]; s[j] = t }
        }
        function median(a, c,    s) { sorted(a, c, s); return NR % 2 ? s[(NR + 1) / 2] : (s[NR / 2] + s[NR / 2 + 1]) / 2 }
        function range(a, c,    s) { sorted(a, c, s); return sprintf("%.2f-%.2f", s[1], s[NR]) }
        END {
            printf "%-10s 1 x %d threads: %6.2f s whole, %6.2f s run\n", name, all, median(v, 1), median(v, 2)
            printf "%-10s %d x %d threads: %6.2f s whole, %6.2f s run\n", "", processes, each, median(v, 3), median(v, 4)
            printf "%-10s shared / alone: whole %.2f (%s), run %.2f (%s) of %d rounds\n", "", median(r, 1), range(r, 1),
                   median(r, 2), range(r, 2), NR
        }' rounds.txt
done
