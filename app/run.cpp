#include "app/run.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

#include "app/configuration.h"
#include "app/filelocks.h"
#include "app/safety.h"
#include "app/sysinfo.h"
#include "base/report.h"
#include "base/temporaries.h"
#include "base/workers.h"
#include "cmdline/options.h"
#include "distribute/job.h"
#include "distribute/journal.h"
#include "grid/tilegrid.h"
#include "smooth/passes.h"

namespace {

int megabytes(std::uint64_t bytes) { return static_cast<int>(bytes >> 20); }

// Whether `path` names a regular file, or nothing.
bool regularOrMissing(const std::string& path)
{
    struct stat status;
    return stat(path.c_str(), &status) != 0 || S_ISREG(status.st_mode);
}

// Removes a regular file of that name, and its temporary.
void removeLeftover(const std::string& path, const char* what)
{
    struct stat status;
    if (stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) && unlink(path.c_str()) != 0 && errno != ENOENT)
        fatalError("[ERROR] Failed to remove the earlier %s %s: %s\n", what, path.c_str(), std::strerror(errno));
    const std::string temporary = temporaryPathOf(path);
    if (lstat(temporary.c_str(), &status) == 0 && S_ISREG(status.st_mode))
        unlink(temporary.c_str());
}

// The `--out` description is the sign that the run that wrote it finished,
// so the one of an earlier run goes before the first tile is written, and
// with it a temporary left by a killed one. A device is left alone.
void removeEarlierDescription(const RunConfiguration& configuration)
{
    if (!configuration.writeDescription)
        return;
    removeLeftover(configuration.outputDescription, "output description");
}

// What the output depends on, as the journal of a resumable run keeps it:
// the settings of the filter and of the names, as the user writes them.
JournalHead journalHeadOf(const RunConfiguration& configuration, const ImageTileGrid3D& input, bool gray)
{
    const PassSettings& passes = configuration.passes;
    const auto number = [](float value) {
        char text[32];
        std::snprintf(text, sizeof text, "%.9g", value);
        return std::string(text);
    };
    const auto flag = [](bool on) { return std::string(on ? "on" : "off"); };
    JournalHead head;
    head.settings = {
        {"--xySigma", number(passes.xySigma)},
        {"--zSigma", number(passes.zSigma)},
        {"--zReject", passes.window.reject ? number(passes.window.zReject) : "off"},
        {"--noBlack", flag(passes.window.noBlack)},
        {"--channels", gray ? "1" : "3"},
        {"--xyBlocks", std::to_string(passes.bandRows)},
        {"--ext", passes.naming.extension},
        {"--header", passes.naming.outputHeader},
        {"--scratchHeader", passes.naming.scratchHeader},
        {"--subDirs", flag(passes.naming.subDirs)},
    };
    head.listing = inputListingFingerprint(input);
    head.units[inSlicePass] = inSliceUnitCount(input, passes.bandRows);
    head.units[crossSlicePass] = crossSliceUnitCount(input);
    return head;
}

// With `--resume` the journal of the run: an earlier attempt's, taken over,
// or a new one. Without, a journal left by an earlier attempt goes, as it no
// longer says what is on disk once this run writes.
std::shared_ptr<Journal> startJournal(const RunConfiguration& configuration, const ImageTileGrid3D& input, bool gray)
{
    if (!configuration.writeDescription)
        return nullptr;
    const std::string path = journalPathOf(configuration.outputDescription);
    if (!configuration.resume) {
        if (regularOrMissing(configuration.outputDescription))
            removeLeftover(path, "journal");
        return nullptr;
    }
    return std::make_shared<Journal>(path, journalHeadOf(configuration, input, gray), true, configuration.input);
}

// The folder that a tile's file system can be synced through: the folder of
// its name, or with `--subDirs` the one that holds the slice folders.
std::string syncFolderOf(const std::string& tileName, bool subDirs)
{
    std::string folder = tileName.substr(0, tileName.find_last_of('/') == std::string::npos
                                                ? 0
                                                : tileName.find_last_of('/'));
    if (subDirs)
        folder = folder.substr(0, folder.find_last_of('/') == std::string::npos ? 0 : folder.find_last_of('/'));
    return folder.empty() ? std::string(tileName[0] == '/' ? "/" : ".") : folder;
}

// The slice folders of `--subDirs`, made before the processes of a job
// share the slices, so that no two of them try to make one.
void makeSliceFolders(const ImageTileGrid3D& input, const TileNaming& naming)
{
    for (int z = 0; z < input.depth; ++z)
        sliceSubDirectory(slicePrefix(naming.scratchHeader, z, true), "smoothXY");
    for (int z = 0; z < input.depth; ++z)
        sliceSubDirectory(slicePrefix(naming.outputHeader, z, true), "smoothZ");
}

// The scratch tiles go: alone all of them; in a job each process removes
// the slices z with z mod processes = its rank.
void removeScratchTiles(ImageTileGrid3D& scratch, int workers)
{
    if (!jobIsDistributed()) {
        scratch.removeFiles(workers);
        return;
    }
    for (int z = jobRank(); z < scratch.depth; z += jobSize()) {
        const NameList& names = scratch.layers[static_cast<std::size_t>(z)].tileNames;
        runOnWorkers(workers, names.size(), [&](std::size_t i) { std::remove(names.c_str(i)); });
    }
    scratch.clear();
}

// Both passes, the description and the clean-up, on every process of the
// run; the first one reports.
int runPasses(ImageTileGrid3D& input, RunConfiguration& configuration, bool gray,
              const std::shared_ptr<Journal>& journal)
{
    PassSettings& passes = configuration.passes;
    const bool first = firstJobProcess();

    // Figures stay 0 when the counters cannot be read.
    std::uint64_t currentMemory = 0, peakMemory = 0;
    if (passes.verbose) {
        WorkingSetInfo(currentMemory, peakMemory);
        std::printf("Current/Peak Memory (MB): %d %d\n", megabytes(currentMemory), megabytes(peakMemory));
        if (jobIsDistributed())
            std::printf("Processes: %d\n", jobSize());
        if (journal && journal->resumed()) {
            long long done[passCount] = {0, 0};
            for (int pass = 0; pass < passCount; ++pass)
                done[pass] = static_cast<long long>(std::count(journal->done(pass).begin(), journal->done(pass).end(), 1));
            std::printf("Resumed: %lld of %zu in-slice and %lld of %zu cross-slice units were done\n",
                        done[inSlicePass], journal->done(inSlicePass).size(), done[crossSlicePass],
                        journal->done(crossSlicePass).size());
        }
    }

    // With --resume each unit is recorded once its tiles are on disk: in the
    // journal on the first process, through the first process on the others.
    std::unique_ptr<DurableUnits> durable;
    if (configuration.resume) {
        const TileNaming& naming = passes.naming;
        const std::string folders[passCount] = {syncFolderOf(scratchTileName(naming, 0, 0, 0), naming.subDirs),
                                                syncFolderOf(outputTileName(naming, 0, 0, 0), naming.subDirs)};
        if (first)
            durable = std::make_unique<DurableUnits>(
                folders, [journal](int pass, long long unit) { journal->record(pass, unit); });
        else
            durable = std::make_unique<DurableUnits>(folders, reportJobUnitDone);
    }
    const auto unitsOf = [&](int pass) {
        if (!durable)
            return jobPassUnits(pass, nullptr);
        DurableUnits* const units = durable.get();
        return jobPassUnits(pass, [units, pass](long long unit) { units->written(pass, unit); });
    };
    passes.inSliceUnits = unitsOf(inSlicePass);
    passes.crossSliceUnits = unitsOf(crossSlicePass);

    const double runStart = wallClockSeconds();
    std::unique_ptr<ImageTileGrid3D> scratch = gray ? smoothXYGray(input, passes) : smoothXYColor(input, passes);
    // The cross-slice pass reads scratch tiles of every process.
    waitForEveryJobProcess();
    double passStart = runStart;
    if (passes.verbose) {
        std::printf("\tXY Time: %.2f(s)\n", wallClockSeconds() - runStart);
        passStart = wallClockSeconds();
        WorkingSetInfo(currentMemory, peakMemory);
        std::printf("\tPeak Memory (MB): %d\n", megabytes(peakMemory));
    }

    if (gray)
        smoothZGray(*scratch, passes);
    else
        smoothZColor(*scratch, passes);
    if (durable)
        durable->finish();
    waitForEveryJobProcess();
    // The description is written last: it exists only for a finished run.
    if (first && configuration.writeDescription)
        writeGridDescription(configuration.outputDescription, passes.naming, scratch->layers[0].columns,
                             scratch->layers[0].rows, scratch->depth);
    if (journal)
        journal->remove();
    if (passes.verbose) {
        std::printf("\t Z Time: %.2f(s)\n", wallClockSeconds() - passStart);
        WorkingSetInfo(currentMemory, peakMemory);
        std::printf("Peak Memory (MB): %d\n", megabytes(peakMemory));
    }

    if (configuration.cleanUp)
        removeScratchTiles(*scratch, passes.workers);
    scratch->clear();
    scratch.reset();
    // The run's files are unlocked once every process is done with them.
    waitForEveryJobProcess();

    if (passes.verbose) {
        std::printf("Time: %.2f(s)\n", wallClockSeconds() - runStart);
        WorkingSetInfo(currentMemory, peakMemory);
        std::printf("Peak Memory (MB): %d\n", megabytes(peakMemory));
    }
    input.clear();
    if (first)
        unlockWrittenFileSets();
    std::fflush(stdout);
    reportRepeatedLibraryWarnings();
    return 0;
}

// Runs `settle` with standard error going nowhere.
template <typename Settle>
RunConfiguration withStandardErrorMuted(Settle settle)
{
    std::fflush(stderr);
    const int kept = dup(STDERR_FILENO);
    const int nowhere = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (kept >= 0 && nowhere >= 0)
        dup2(nowhere, STDERR_FILENO);
    if (nowhere >= 0)
        close(nowhere);
    RunConfiguration configuration = settle();
    std::fflush(stderr);
    if (kept >= 0) {
        dup2(kept, STDERR_FILENO);
        close(kept);
    }
    return configuration;
}

// A process of a job other than the first: it starts from the volume the
// first one loaded and checked, and settles the same command line without a
// word, as the first one has said what there was to say about it.
int runBesideTheFirst(int argc, char** argv)
{
    ImageTileGrid3D input;
    const int status = receiveJobStart(input);
    if (status >= 0)
        return status;
    RunConfiguration configuration = withStandardErrorMuted([&] {
        parseCommandLine(argc - 1, argv + 1);
        return configurationFromOptions();
    });
    PassSettings& passes = configuration.passes;
    passes.progress = false;
    passes.verbose = false;
    passes.bandRows = std::min(passes.bandRows, input.layers[0].rows);
    const bool gray = configuration.channels != 0 ? configuration.channels == 1 : input.gray;
    return runPasses(input, configuration, gray, nullptr);
}

}  // namespace

int runTilesmooth(int argc, char** argv)
{
    if (!firstJobProcess())
        return runBesideTheFirst(argc, argv);
    parseCommandLine(argc - 1, argv + 1);
    // Asked for help or the version, the tool prints it and runs nothing.
    if (options::help.set) {
        printUsage(argv[0]);
        stopOtherJobProcesses(0);
        return 0;
    }
    if (options::version.set) {
        std::printf("%s\n", versionText().c_str());
        stopOtherJobProcesses(0);
        return 0;
    }
    if (!options::in.set) {
        printUsage(argv[0]);
        stopOtherJobProcesses(1);
        return 1;
    }
    RunConfiguration configuration = configurationFromOptions();
    PassSettings& passes = configuration.passes;
    if (configuration.resume && !regularOrMissing(configuration.outputDescription))
        fatalError("[ERROR] --resume needs --out to name a file: the journal is kept beside it\n");

    // Before any tile is read: a run that writes the same files is running.
    lockWrittenFileSets(configuration);
    ImageTileGrid3D input;
    input.read(configuration.input, passes.workers, passes.progress);
    checkRunIsSafe(input, configuration);
    checkFoldersAreWritable(input, configuration);
    // A band of more tile rows than a slice has is the whole slice.
    passes.bandRows = std::min(passes.bandRows, input.layers[0].rows);
    removeEarlierDescription(configuration);

    const bool gray = configuration.channels != 0 ? configuration.channels == 1 : input.gray;
    const std::shared_ptr<Journal> journal = startJournal(configuration, input, gray);
    static const std::vector<char> noneDone;
    offerJobUnits(inSlicePass, inSliceUnitCount(input, passes.bandRows),
                  journal ? journal->done(inSlicePass) : noneDone);
    offerJobUnits(crossSlicePass, crossSliceUnitCount(input), journal ? journal->done(crossSlicePass) : noneDone);
    if (journal)
        onJobUnitDone([journal](int pass, long long unit) { journal->record(pass, unit); });
    if (jobIsDistributed() && jobSize() > 1 && passes.naming.subDirs)
        makeSliceFolders(input, passes.naming);
    startOtherJobProcesses(input);
    return runPasses(input, configuration, gray, journal);
}
