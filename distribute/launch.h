// Whether this process was started as one process of an MPI job, and the
// refusal of a Slurm launch that would run every task as a job of its own.
#pragma once

// True when a launcher that starts MPI jobs started this process: mpirun or
// mpiexec of Open MPI or MPICH, or srun through PMI or PMIx. They say so in
// the environment of each process they start; a process started by hand,
// or in a batch script without srun, has none of their variables.
bool startedByMpiLauncher();

// The tasks of the Slurm job step this process is one of, as srun says in
// SLURM_STEP_NUM_TASKS; 0 when no srun started it. A batch script's own
// commands have SLURM_NTASKS (the tasks of the allocation) but no step.
int slurmStepTasks();

// The processes the launcher says it started together with this one: the
// size that mpirun or mpiexec announce, else the step's tasks when srun
// started it, else 1.
int launchedProcesses();

// Ends the process with one "[ERROR] " line and status 1 when it was
// launched as one of several processes (launchedProcesses) but runs in a job
// of fewer, `jobProcesses`: the process-management interface of MPI did not
// reach it (srun --mpi=none, Slurm's default, or a plugin the MPI library
// cannot talk to), so every task would run the whole job alone and all but
// one would stop on the locks of the output. `mpiBuild` says whether this
// build could have joined them. Returns at once when the launch is sound.
void refuseTasksRunningAlone(int jobProcesses, bool mpiBuild);
