// Whether this process was started as one process of an MPI job.
#pragma once

// True when a launcher that starts MPI jobs started this process: mpirun or
// mpiexec of Open MPI or MPICH, or srun through PMI or PMIx. They say so in
// the environment of each process they start; a process started by hand,
// or in a batch script without srun, has none of their variables.
bool startedByMpiLauncher();
