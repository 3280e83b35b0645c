#include "distribute/launch.h"

#include <cstdlib>
#include <initializer_list>

bool startedByMpiLauncher()
{
    // Open MPI's mpirun; MPICH's Hydra and srun --mpi=pmi2; srun --mpi=pmix
    // and other PMIx launchers. SLURM_NTASKS alone is no sign: a batch
    // script's own commands have it too.
    for (const char* variable : {"OMPI_COMM_WORLD_SIZE", "PMI_SIZE", "PMI_RANK", "PMIX_RANK"})
        if (std::getenv(variable))
            return true;
    return false;
}
