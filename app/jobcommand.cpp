/*
 * Makes the processes of a job run with one configuration. The first process sends its
 * configuration, working folder, parse report and warnings as four texts, and the others read them
 * in that order. Each of these settles its own command line too, ends the run if its folder or a
 * setting differs, and then takes the first one's configuration with its own work. Both sides end
 * in waitForEveryJobProcess, so the two calls must stay paired.
 */
#include "app/jobcommand.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "base/report.h"
#include "cmdline/options.h"
#include "distribute/job.h"
#include "distribute/volumemessage.h"

namespace {

std::string workingFolder()
{
    // getcwd fails with ERANGE when the buffer is too small; it then doubles, 4096 to 8192, until
    // the name fits.
    std::string folder(4096, '\0');
    while (!getcwd(&folder[0], folder.size())) {
        if (errno != ERANGE)
            fatalError("[ERROR] Cannot name the working folder: %s\n", std::strerror(errno));
        folder.resize(folder.size() * 2);
    }
    folder.resize(std::strlen(folder.c_str()));
    return folder;
}

// The first process's folder is this one's when it has the same name, or
// when that name here is this folder (by device and inode).
bool sameFolder(const std::string& mine, const std::string& first)
{
    if (mine == first)
        return true;
    struct stat here, there;
    // A folder that cannot be examined counts as another one.
    return stat(".", &here) == 0 && stat(first.c_str(), &there) == 0 && here.st_dev == there.st_dev &&
           here.st_ino == there.st_ino;
}

}  // namespace

void sendTheJobCommand(const RunConfiguration& configuration, const std::string& parseReport,
                       const std::string& warnings)
{
    if (!jobIsDistributed() || jobSize() == 1)
        return;
    MessageWriter message;
    message.text(configurationMessage(configuration));
    message.text(workingFolder());
    message.text(parseReport);
    message.text(warnings);
    sendJobCommand(message.bytes);
    waitForEveryJobProcess();
}

int takeTheJobCommand(int argc, char** argv, RunConfiguration& configuration)
{
    std::string bytes;
    const int status = receiveJobCommand(bytes);
    // A status from 0 up is handed to the caller and the configuration stays untouched; -1 at the
    // end means that it was filled in.
    if (status >= 0)
        return status;
    MessageReader message(bytes, "command message");
    const RunConfiguration first = configurationFromMessage(std::string(message.text()));
    const std::string firstFolder(message.text());
    const std::string firstParseReport(message.text());
    const std::string firstWarnings(message.text());
    message.finish();

    // What this process's own command line gives, written when the first
    // process's said otherwise.
    const std::string parseReport = readCommandLine(argc - 1, argv + 1);
    if (parseReport != firstParseReport)
        std::fputs(parseReport.c_str(), stderr);
    std::string warnings;
    // Warnings are kept and not written, so those the first process also gave do not appear once
    // per process.
    const RunConfiguration mine = configurationFromOptions(&warnings, false);
    if (warnings != firstWarnings)
        warningMessage("%s", warnings.c_str());

    const std::string folder = workingFolder();
    if (!sameFolder(folder, firstFolder))
        fatalError("[ERROR] Process %d of the job works in another folder than the first process: %s, the first "
                   "process in %s\n",
                   jobRank(), folder.c_str(), firstFolder.c_str());
    const SettingDifference difference = firstDifference(mine, first);
    if (!difference.option.empty())
        fatalError("[ERROR] Process %d of the job was started with another %s than the first process: %s, the "
                   "first process has %s\n",
                   jobRank(), difference.option.c_str(), difference.mine.c_str(), difference.theirs.c_str());
    waitForEveryJobProcess();

    configuration = first;
    // The thread count may differ between machines, so it is this process's own.
    configuration.work = mine.work;
    configuration.work.progress = false;
    configuration.work.verbose = false;
    return -1;
}
