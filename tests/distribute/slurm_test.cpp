// The tool under a real Slurm of this machine (Debian's slurm-wlm): a
// controller and a node daemon of its own, in a temporary folder, on free
// ports of the loopback, stopped at the end. srun's tasks that no MPI
// process management joins (--mpi=none, Slurm's default) are refused before
// any work; joined by PMIx they give the files of one process; a batch
// script's own command is one process and runs. Skipped, saying why, where
// Slurm is absent or cannot start.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "jobsupport.h"
#include "reliability/reliability_support.h"

namespace {

// The most seconds runWithin waits for one command. For sbatch -W this covers the job's time in
// the queue as well as its run.
constexpr double commandSeconds = 120;

// A TCP port of the loopback that nothing listens on just now.
int freePort()
{
    // The port in the address stays 0, so bind lets the kernel pick a free one and getsockname
    // reads back which. Any failure leaves 0 as the result, which start() takes as no port found.
    const int probe = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = 0;
    if (probe >= 0 && bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    // The probe is closed before the number is returned, so that a daemon can bind the port
    // itself.
    if (probe >= 0)
        close(probe);
    return port;
}

bool executable(const std::string& path) { return access(path.c_str(), X_OK) == 0; }

std::string hostName()
{
    // One byte less than the array is offered, so the last stays zero and the name is terminated
    // even when it is cut short.
    char name[256] = {};
    gethostname(name, sizeof name - 1);
    return name;
}

// One controller and one node, "tsnode", with as many processors as this
// machine, in a folder of their own.
class LocalSlurm {
public:
    // Empty when it runs; otherwise why not.
    std::string start()
    {
        // The checks come before any daemon is started: a return from here leaves both pointers
        // null, and the destructor then has nothing to stop.
        for (const char* program : {"/usr/sbin/slurmctld", "/usr/sbin/slurmd", "/usr/bin/srun", "/usr/bin/sbatch",
                                    "/usr/bin/sinfo"})
            if (!executable(program))
                return std::string(program) + " is not installed (Debian package slurm-wlm)";
        if (geteuid() != 0)
            return "slurmd runs jobs as other users only as root";
        // The first probe is closed before the second opens, so the kernel may hand out the same
        // number twice. The daemons need one each, hence the comparison.
        const int controllerPort = freePort(), nodePort = freePort();
        if (controllerPort == 0 || nodePort == 0 || controllerPort == nodePort)
            return "no free port on the loopback";
        // hardware_concurrency() may return 0 when the count is unknown. With at least 2, the node
        // can hold the batch job that asks for two processors per task: 0 or 1 gives 2, 8 stays 8.
        const unsigned processors = std::max(2u, std::thread::hardware_concurrency());
        const std::string dir = folder.path();
        // Every state, spool, pid and log path lies in the temporary folder, and both addresses
        // are the loopback. The job number comes from this process's id, for example 1000 + 4321 =
        // 5321 for process 4321. NodeName is invented, so NodeHostname carries the machine's real
        // name.
        writeFileText(dir + "/slurm.conf",
                      "ClusterName=tilesmoothtest\n"
                      // Job numbers of their own: PMIx names a job's processes by
                      // its number, in folders that clusters on one machine share.
                      "FirstJobId=" + std::to_string(1000 + getpid() % 60000000) + "\n"
                      "SlurmctldHost=localhost(127.0.0.1)\n"
                      "SlurmctldPort=" + std::to_string(controllerPort) + "\n"
                      "SlurmdPort=" + std::to_string(nodePort) + "\n"
                      "AuthType=auth/none\nCredType=cred/none\n"
                      "SlurmUser=root\nSlurmdUser=root\n"
                      "StateSaveLocation=" + dir + "/state\n"
                      "SlurmdSpoolDir=" + dir + "/spool\n"
                      "SlurmctldPidFile=" + dir + "/slurmctld.pid\n"
                      "SlurmdPidFile=" + dir + "/slurmd.pid\n"
                      "SlurmctldLogFile=" + dir + "/slurmctld.log\n"
                      "SlurmdLogFile=" + dir + "/slurmd.log\n"
                      "ProctrackType=proctrack/pgid\nTaskPlugin=task/none\nSwitchType=switch/none\n"
                      "MpiDefault=none\n"
                      "SchedulerType=sched/builtin\nSelectType=select/cons_tres\nSelectTypeParameters=CR_Core\n"
                      "ReturnToService=2\nJobCompType=jobcomp/none\nAccountingStorageType=accounting_storage/none\n"
                      "NodeName=tsnode NodeAddr=127.0.0.1 NodeHostname=" + hostName() +
                          " CPUs=" + std::to_string(processors) + " State=UNKNOWN\n"
                      "PartitionName=tspart Nodes=tsnode Default=YES MaxTime=INFINITE State=UP\n");
        // The configuration names these two folders, so they are made before the daemons start.
        runShell("mkdir -p state spool", dir);
        const std::string conf = dir + "/slurm.conf";
        // -D keeps the daemon in the foreground: the started process is the daemon itself, so
        // running() and pid() speak of it and not of a parent that has already left.
        controller = std::make_unique<StartedCommand>(
            std::vector<std::string>{"/usr/sbin/slurmctld", "-D", "-f", conf}, dir, environment());
        // -N tells slurmd which node of the configuration it is, as "tsnode" is not taken from the
        // host's name.
        node = std::make_unique<StartedCommand>(
            std::vector<std::string>{"/usr/sbin/slurmd", "-D", "-f", conf, "-N", "tsnode"}, dir, environment());
        // The limit is tested only between polls. A sinfo begun at 59 s may still take its 20 s,
        // so the wait can last somewhat beyond 60 s.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < deadline) {
            // A daemon that has ended will not come back, so its logs are returned at once instead
            // of after the whole wait.
            if (!controller->running() || !node->running())
                return "a Slurm daemon ended at its start: " + logs();
            // -h drops the heading, so the output begins with the node's state. The match at
            // position 0 ignores what follows the word, such as the newline. A sinfo that fails or
            // hangs just leads to the next poll.
            StartedCommand state({"sinfo", "-h", "-n", "tsnode", "-o", "%t"}, dir, environment());
            if (state.waitAtMost(20) && state.standardOutput().rfind("idle", 0) == 0)
                return "";
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        return "the node did not become idle within 60 s: " + logs();
    }

    // Stops both daemons by their process ids.
    ~LocalSlurm()
    {
        // The node goes before its controller. Either pointer is null when start() returned early.
        for (StartedCommand* daemon : {node.get(), controller.get()})
            if (daemon && daemon->running()) {
                // The negative number signals the process group with the daemon's id, so children
                // still in that group get the signal too.
                kill(-daemon->pid(), SIGTERM);
                daemon->waitAtMost(30);
            }
    }

    std::vector<std::string> environment(std::vector<std::string> more = {}) const
    {
        // srun, sbatch and sinfo find their controller through this variable. Without it they
        // would look for the machine's own configuration instead of this folder's.
        more.push_back("SLURM_CONF=" + folder.file("slurm.conf"));
        return more;
    }

    std::string logs() const
    {
        return readFileText(folder.file("slurmctld.log")) + readFileText(folder.file("slurmd.log"));
    }

    const std::string& path() const { return folder.path(); }

private:
    TempDir folder;
    // Null until start() gets as far as the daemons. They are declared after the folder, so they
    // are destroyed before it, while their files are still there.
    std::unique_ptr<StartedCommand> controller, node;
};

// How a command ended. With `ended` false the time limit ran out, so the tests assert it before
// they look at the status of a Slurm command.
struct Finished {
    bool ended = false;
    int status = -1;
    std::string standardOutput, standardError;
};

Finished runWithin(const std::vector<std::string>& command, const std::string& directory,
                   const std::vector<std::string>& environment)
{
    StartedCommand started(command, directory, environment);
    Finished result;
    // The wait comes first: status and output are read once the command has ended or its time is
    // up.
    result.ended = started.waitAtMost(commandSeconds);
    result.status = started.shellStatus();
    result.standardOutput = started.standardOutput();
    result.standardError = started.standardError();
    return result;
}

// The output names are relative, so the same arguments write into whichever folder a run is
// started in, and the folders can be compared file by file.
std::vector<std::string> toolArguments(const std::string& volume)
{
    return {TILESMOOTH_BINARY, "--in", volume + "/in.txt", "--out", "out.txt", "--header", "o", "--scratchHeader",
            "s", "--xySigma", "1", "--zSigma", "1", "--threads", "2"};
}

// What MPI processes need here: the leak check off (Open MPI keeps blocks
// to the end), no copies between processes through ptrace.
std::vector<std::string> jobEnvironment(const LocalSlurm& slurm)
{
    return slurm.environment(
        {"ASAN_OPTIONS=detect_leaks=0", "OMPI_MCA_btl_vader_single_copy_mechanism=none", "TILESMOOTH_MEMORY_BUDGET=1G"});
}

std::vector<std::string> srun(const std::string& mpi, int tasks, const std::vector<std::string>& command)
{
    // --overcommit lets three tasks start on a node of two processors. --kill-on-bad-exit=1 ends
    // the whole step when one task fails, so the others do not wait for it until the time limit.
    std::vector<std::string> words = {"srun", "--mpi=" + mpi, "-n", std::to_string(tasks), "--overcommit",
                                      "--kill-on-bad-exit=1"};
    // The command follows srun's own options, so the options of the tool are left to the tool.
    words.insert(words.end(), command.begin(), command.end());
    return words;
}

// Empty when srun has the pmix plugin, else what it has.
std::string pmixMissing(const LocalSlurm& slurm)
{
    const Finished list = runWithin({"srun", "--mpi=list"}, slurm.path(), slurm.environment());
    // Both streams are searched, so it does not matter which one srun prints its list to. A
    // versioned name that contains "pmix" counts as well.
    const std::string text = list.standardOutput + list.standardError;
    return text.find("pmix") != std::string::npos ? "" : "this Slurm has no pmix plugin (srun --mpi=list: " + text + ")";
}

TEST(Slurm, TasksWithoutMpiAreRefusedAndPmixGivesTheFilesOfOneProcess)
{
    LocalSlurm slurm;
    const std::string why = slurm.start();
    // GTEST_SKIP returns from the test, and the destructor of `slurm` stops whatever was started.
    if (!why.empty())
        GTEST_SKIP() << "no Slurm on this machine: " << why;
    TempDir volume, reference;
    writeTestVolume(volume.path(), TestVolume{6, 3, 3, 16, 12, 9, 5, false, true, "tif"});
    // The reference is run directly, outside any Slurm job but with the same environment. Each
    // later run is compared with its files.
    const Finished plain = runWithin(toolArguments(volume.path()), reference.path(), jobEnvironment(slurm));
    ASSERT_EQ(plain.status, 0) << plain.standardError;
    const std::map<std::string, std::string> expected = snapshotFiles(reference.path());

    {
        SCOPED_TRACE("srun --mpi=none -n 2");
        TempDir run;
        const Finished refused = runWithin(srun("none", 2, toolArguments(volume.path())), run.path(),
                                           jobEnvironment(slurm));
        ASSERT_TRUE(refused.ended) << "srun did not end";
        EXPECT_NE(refused.status, 0);
        // Both tasks may print the refusal, or the first failure may end the other before it does.
        // So at least one line is required and all must be equal, but they are not counted.
        const std::vector<std::string> errors = errorLines(refused.standardError);
        ASSERT_FALSE(errors.empty()) << refused.standardError;
        for (const std::string& line : errors) {
            EXPECT_EQ(line, errors[0]);
            EXPECT_NE(line.find("one of 2 tasks"), std::string::npos) << line;
            EXPECT_NE(line.find("srun --mpi=pmix"), std::string::npos) << line;
        }
        // Refused before any work: nothing written, nothing locked.
        EXPECT_TRUE(snapshotFiles(run.path()).empty());
        EXPECT_TRUE(filesEndingIn(run.path(), ".lock").empty());
    }
    {
        SCOPED_TRACE("srun --mpi=none -n 1");
        TempDir run;
        // A single task has no others to be joined with, so the lack of MPI is no reason to refuse
        // it.
        const Finished alone = runWithin(srun("none", 1, toolArguments(volume.path())), run.path(),
                                         jobEnvironment(slurm));
        ASSERT_TRUE(alone.ended) << "srun did not end";
        EXPECT_EQ(alone.status, 0) << alone.standardError;
        EXPECT_EQ(firstFileDifference(snapshotFiles(run.path()), expected), "");
    }
    {
        SCOPED_TRACE("a batch script of two tasks running the tool itself");
        TempDir run;
        // exec puts the tool in the shell's place, so its exit status is the script's. Each word
        // is put in single quotes, which holds as long as no word contains one itself.
        std::string script = "#!/bin/sh\nexec";
        for (const std::string& word : toolArguments(volume.path()))
            script += " '" + word + "'";
        writeFileText(slurm.path() + "/job.sh", script + "\n");
        // -n 2 reserves two tasks, yet the script runs once. -W waits for the job and passes on
        // its exit status. The job's output goes to Slurm's folder, so the run's folder holds only
        // the tool's files for the comparison.
        const Finished batch =
            runWithin({"sbatch", "-W", "-n", "2", "--overcommit", "-o", slurm.path() + "/job.out", "-D", run.path(),
                       slurm.path() + "/job.sh"},
                      run.path(), jobEnvironment(slurm));
        ASSERT_TRUE(batch.ended) << "sbatch -W did not end";
        EXPECT_EQ(batch.status, 0) << batch.standardError << readFileText(slurm.path() + "/job.out");
        EXPECT_EQ(firstFileDifference(snapshotFiles(run.path()), expected), "");
    }

    // Asked only now, so that the checks above, which need no PMIx, are made on a Slurm without
    // the plugin too.
    const std::string plugins = pmixMissing(slurm);
    if (!plugins.empty())
        GTEST_SKIP() << plugins << ", so the joined runs are not tried";
    for (const int tasks : {2, 3}) {
        SCOPED_TRACE("srun --mpi=pmix -n " + std::to_string(tasks));
        TempDir run;
        const Finished joined = runWithin(srun("pmix", tasks, toolArguments(volume.path())), run.path(),
                                          jobEnvironment(slurm));
        ASSERT_TRUE(joined.ended) << "srun did not end";
        EXPECT_EQ(joined.status, 0) << joined.standardError;
        // A status of 0 is not enough here: no task may print an error line either.
        EXPECT_TRUE(errorLines(joined.standardError).empty()) << joined.standardError;
        EXPECT_EQ(firstFileDifference(snapshotFiles(run.path()), expected), "");
    }
}

// The batch script of the documentation, on one node of two processors: it
// runs, writes the files of one process, and its log ends in the last line
// of the run's state.
TEST(Slurm, TheBatchTemplateRuns)
{
    LocalSlurm slurm;
    const std::string why = slurm.start();
    if (!why.empty())
        GTEST_SKIP() << "no Slurm on this machine: " << why;
    const std::string plugins = pmixMissing(slurm);
    if (!plugins.empty())
        GTEST_SKIP() << plugins << ", which the template asks for";
    TempDir volume, reference, run;
    writeTestVolume(volume.path(), TestVolume{7, 3, 2, 16, 12, 9, 12, true, false, "tif"});
    // The header "smoothed/out" puts the tiles into a subfolder, which is made beforehand in both
    // folders.
    runShell("mkdir smoothed", reference.path());
    runShell("mkdir smoothed && cp '" + volume.path() + "/in.txt' volume.txt", run.path());
    // The template's files are compared with these at the end, so a change of the names or sigmas
    // here needs the same change in the template, and the other way round.
    const Finished plain = runWithin({TILESMOOTH_BINARY, "--in", volume.path() + "/in.txt", "--out", "smoothed.txt",
                                      "--header", "smoothed/out", "--xySigma", "2", "--zSigma", "1"},
                                     reference.path(), jobEnvironment(slurm));
    ASSERT_EQ(plain.status, 0) << plain.standardError;

    const std::string binary = TILESMOOTH_BINARY;
    std::vector<std::string> environment = jobEnvironment(slurm);
    // The folder of the binary under test goes first: from "/a/b/tool" the part "/a/b" is kept. A
    // tool called by its bare name is then found there before any installed one.
    environment.push_back("PATH=" + binary.substr(0, binary.find_last_of('/')) + ":" + std::getenv("PATH"));
    const Finished batch = runWithin({"sbatch", "-W", "--nodes=1", "--cpus-per-task=2", "-D", run.path(),
                                      std::string(TILESMOOTH_SOURCE_DIR) + "/docs/tilesmooth.sbatch"},
                                     run.path(), environment);
    ASSERT_TRUE(batch.ended) << "sbatch -W did not end";
    // The log is found by its ending, so its full name is not fixed here. Exactly one is expected,
    // as logs[0] is read and later removed.
    const std::vector<std::string> logs = filesEndingIn(run.path(), ".log");
    ASSERT_EQ(logs.size(), 1u);
    // Read before the status is checked, so that a failure shows what the job printed.
    const std::string log = readFileText(run.file(logs[0]));
    EXPECT_EQ(batch.status, 0) << batch.standardError << log;
    EXPECT_NE(log.find("Progress: 100.0% ("), std::string::npos) << log;
    EXPECT_EQ(log.find("[ERROR]"), std::string::npos) << log;
    // The log and the copied description have no counterpart in the reference folder and would
    // count as differences.
    runShell("rm -f '" + logs[0] + "' volume.txt", run.path());
    EXPECT_EQ(firstFileDifference(snapshotFiles(run.path()), snapshotFiles(reference.path())), "");
}

}  // namespace
