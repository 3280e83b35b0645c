#!/bin/sh
# One tilesmooth run over several nodes as one Slurm job: one task per node
# with all its cores, the tasks joined into one MPI job by PMIx. Submitted
# from the folder of the volume:
#
#   mkdir -p smoothed && sbatch tilesmooth.sbatch
#
# A job that died (a node lost, the time limit) is submitted again as it is:
# --resume continues from the journal smoothed.txt.journal, redoing only the
# units it does not name, and the output is that of an uninterrupted run.
# Options given to sbatch override the lines below (sbatch --nodes=8 ...).
#
# The log, tilesmooth-<job>.log, gets one line a minute from the first task:
#   Progress: 37.5% (1125000 of 3000000 tiles written), 1:02:42 elapsed, about 1:44:30 left
# and at the end
#   Progress: 100.0% (3000000 of 3000000 tiles written), 2:47:03 elapsed, done
# An error is one line beginning "[ERROR] "; the job then ends non-zero.
#
#SBATCH --job-name=tilesmooth
#SBATCH --nodes=4
#SBATCH --ntasks-per-node=1
#SBATCH --cpus-per-task=32
#SBATCH --time=12:00:00
#SBATCH --output=tilesmooth-%j.log

set -eu

# --mpi=pmix: without it (Slurm's default is none) every task would run the
# whole job alone, and tilesmooth refuses to start. --kill-on-bad-exit: a
# task killed by a signal ends the job. --threads: the cores Slurm gave each
# task.
srun --mpi=pmix --kill-on-bad-exit=1 \
    tilesmooth --in volume.txt --out smoothed.txt --header smoothed/out \
    --xySigma 2 --zSigma 1 \
    --threads "${SLURM_CPUS_PER_TASK:-0}" --resume --progressEvery 60
