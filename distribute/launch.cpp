#include "distribute/launch.h"

#include <cstdlib>
#include <initializer_list>

#include "base/report.h"

namespace {

// The value of a variable that holds a count, 0 when absent or not a count.
int countIn(const char* variable)
{
    const char* text = std::getenv(variable);
    if (!text || !*text)
        return 0;
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    return *end == '\0' && value > 0 && value < (1L << 30) ? static_cast<int>(value) : 0;
}

}  // namespace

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

int slurmStepTasks() { return countIn("SLURM_STEP_NUM_TASKS"); }

int launchedProcesses()
{
    // mpirun's processes under Slurm also carry the step of its daemons,
    // whose task count is that of the nodes, not of the job: the launcher's
    // own count comes first.
    for (const char* variable : {"OMPI_COMM_WORLD_SIZE", "PMI_SIZE"})
        if (const int count = countIn(variable))
            return count;
    if (const int tasks = slurmStepTasks())
        return tasks;
    return 1;
}

void refuseTasksRunningAlone(int jobProcesses, bool mpiBuild)
{
    const int launched = launchedProcesses();
    if (launched <= 1 || jobProcesses >= launched)
        return;
    if (mpiBuild)
        fatalError("[ERROR] Started as one of %d tasks, but MPI did not join them into one job (srun --mpi=none "
                   "is Slurm's default): every task would run the whole job alone; use srun --mpi=pmix, or one "
                   "task\n",
                   launched);
    fatalError("[ERROR] Started as one of %d tasks, and this build of tilesmooth has no MPI: every task would run "
               "the whole job alone; run one task\n",
               launched);
}
