#include "app/run.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "app/configuration.h"
#include "app/jobcommand.h"
#include "app/filelocks.h"
#include "app/memorybudget.h"
#include "app/runprogress.h"
#include "app/safety.h"
#include "app/sysinfo.h"
#include "app/zarroutput.h"
#include "base/report.h"
#include "base/temporaries.h"
#include "base/workers.h"
#include "cmdline/options.h"
#include "distribute/job.h"
#include "distribute/journal.h"
#include "distribute/schedule.h"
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

// The Zarr output of the run, when `--out` names one.
std::shared_ptr<ZarrOutput> zarrOutput;

// The description is written last, after every output tile of every
// process: it exists only for a finished run. A Zarr output's pyramid is
// built first, every process its share of the slices, and its metadata
// written last in the same way.
void writeDescriptionWhenAsked(const RunConfiguration& configuration, const ImageTileGrid3D& input)
{
    if (zarrOutput) {
        const double start = wallClockSeconds();
        zarrOutput->buildPyramid(jobRank(), jobSize(), configuration.work.workers);
        waitForEveryJobProcess();
        if (firstJobProcess())
            zarrOutput->finish();
        if (configuration.work.verbose && zarrOutput->layout().levels > 1)
            std::printf("\tPyramid Time: %.2f(s) (%d levels)\n", wallClockSeconds() - start,
                        zarrOutput->layout().levels);
        return;
    }
    if (configuration.writeDescription && firstJobProcess())
        writeGridDescription(configuration.outputDescription, configuration.filter.naming,
                             input.slices[0].columns, input.slices[0].rows, input.depth);
}

double mebibytes(std::uint64_t bytes) { return static_cast<double>(bytes) / 1048576.0; }

// "<indent>Peak Memory (MB): <peak>"
void printPeakMemory(const char* indent)
{
    std::uint64_t currentMemory = 0, peakMemory = 0;
    WorkingSetInfo(currentMemory, peakMemory);
    std::printf("%sPeak Memory (MB): %d\n", indent, megabytes(peakMemory));
}

// What the output depends on, as the journal of a resumable run keeps it:
// the settings of the filter and of the names, as the user writes them.
JournalHead journalHeadOf(const RunConfiguration& configuration, const ImageTileGrid3D& input, bool onePass)
{
    const PassSettings passes = passSettingsOf(configuration, input);
    JournalHead head;
    head.settings = journalSettingsOf(configuration, input);
    head.listing = inputListingFingerprint(input);
    head.units[inSlicePass] = inSliceUnitCount(input, passes.bandRows);
    head.units[crossSlicePass] = crossSliceUnitCount(input);
    head.units[streamPass] = streamUnitCount(input, passes);
    head.onePass = onePass;
    head.inputs = &input;
    head.workers = passes.workers;
    // A Zarr output's units write its chunk files, named by its sink.
    head.unitTiles = [&input, passes](int pass, long long unit) {
        if (!zarrOutput)
            return unitTileNames(input, passes, pass, unit);
        PassSettings withSink = passes;
        withSink.outputSink = zarrOutput->sink();
        return unitTileNames(input, withSink, pass, unit);
    };
    return head;
}

// Whether the run keeps its journal beside `--out`, or would: `--out` names
// a regular file or nothing, or a Zarr output group.
bool journalBesideDescription(const RunConfiguration& configuration)
{
    return configuration.writeDescription &&
           (configuration.zarr.output || regularOrMissing(configuration.outputDescription));
}

// With `--resume` the journal of the run: an earlier attempt's, taken over,
// or a new one. Without, a journal left by an earlier attempt goes, as it no
// longer says what is on disk once this run writes.
std::shared_ptr<Journal> startJournal(const RunConfiguration& configuration, const ImageTileGrid3D& input,
                                      bool onePass)
{
    if (!journalBesideDescription(configuration))
        return nullptr;
    const std::string path = journalPathOf(configuration.outputDescription);
    if (!configuration.resume) {
        removeLeftover(path, "journal");
        return nullptr;
    }
    return std::make_shared<Journal>(path, journalHeadOf(configuration, input, onePass), true,
                                     configuration.input);
}

// The folder that a tile's file system can be synced through: the folder of
// its name, or with `--subDirs` the one that holds the slice folders.
std::string syncFolderOf(const std::string& tileName, bool subDirs)
{
    const auto folderOf = [](const std::string& path) {
        const std::size_t slash = path.find_last_of('/');
        return slash == std::string::npos ? std::string(".") : slash == 0 ? std::string("/") : path.substr(0, slash);
    };
    const std::string folder = folderOf(tileName);
    return subDirs ? folderOf(folder) : folder;
}

// The slice folders of `--subDirs`, made before the processes of a job
// share the slices, so that no two of them try to make one.
void makeSliceFolders(const ImageTileGrid3D& input, const TileNaming& naming, bool scratchTiles, bool outputTiles)
{
    if (scratchTiles)
        makeSliceFolders(naming, PassTiles::scratch, 0, input.depth);
    if (outputTiles)
        makeSliceFolders(naming, PassTiles::output, 0, input.depth);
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
        const NameList& names = scratch.slices[static_cast<std::size_t>(z)].tileNames;
        runOnWorkers(workers, names.size(), [&](std::size_t i) { std::remove(names.c_str(i)); });
    }
    scratch.clear();
}

// The schedule of the run on this process: its journal (the first
// process's, with --resume) and the folders whose file systems the
// recorded units' tiles are synced through.
std::unique_ptr<RunSchedule> scheduleOf(const RunConfiguration& configuration, std::shared_ptr<Journal> journal)
{
    const TileNaming& naming = configuration.filter.naming;
    const std::string scratchFolder = syncFolderOf(scratchTileName(naming, 0, 0, 0), naming.subDirs);
    const std::string outputFolder = configuration.zarr.output
                                         ? configuration.outputDescription
                                         : syncFolderOf(outputTileName(naming, 0, 0, 0), naming.subDirs);
    const std::string folders[passCount] = {scratchFolder, outputFolder, outputFolder};
    return std::make_unique<RunSchedule>(std::move(journal), configuration.resume, folders);
}

// What the path left for the steps after it: the scratch grid of the two
// passes, and the times that the verbose lines report.
struct PathRun {
    std::unique_ptr<ImageTileGrid3D> scratch;
    double crossSliceStart = 0.0;  // the two passes
    StreamTimes times;             // the one pass
};

// The in-slice pass, then the cross-slice pass; or both filters in one
// pass. Every tile is written when it returns.
PathRun runFilters(const ImageTileGrid3D& input, const PassSettings& passes, bool gray, bool onePass,
                   double runStart)
{
    PathRun run;
    if (onePass) {
        run.times = gray ? smoothStreamGray(input, passes) : smoothStreamColor(input, passes);
        return run;
    }
    run.scratch = gray ? smoothXYGray(input, passes) : smoothXYColor(input, passes);
    // The cross-slice pass reads the scratch tiles of every process.
    waitForEveryJobProcess();
    run.crossSliceStart = runStart;
    if (passes.verbose) {
        std::printf("\tXY Time: %.2f(s)\n", wallClockSeconds() - runStart);
        run.crossSliceStart = wallClockSeconds();
        printPeakMemory("\t");
    }
    if (gray)
        smoothZGray(*run.scratch, passes);
    else
        smoothZColor(*run.scratch, passes);
    return run;
}

// The times of the path, once the description is written. With the one
// pass "XY Time" is the time until the in-slice filter of the last band
// slice was done (the cross-slice work ran beside it until then), " Z Time"
// the rest: the last averages and the description.
void reportPathTimes(const PathRun& run, bool onePass, double runStart)
{
    if (!onePass) {
        std::printf("\t Z Time: %.2f(s)\n", wallClockSeconds() - run.crossSliceStart);
        printPeakMemory("");
        return;
    }
    const double seconds = wallClockSeconds() - runStart;
    const double inSlice = std::min(run.times.inSliceSeconds, seconds);
    std::printf("\tXY Time: %.2f(s)\n", inSlice);
    printPeakMemory("\t");
    std::printf("\t Z Time: %.2f(s)\n", seconds - inSlice);
    printPeakMemory("");
}

// The end of a finished run: the scratch tiles go unless --noCleanUp, then
// the journal; the run's files are unlocked once every process is done with
// them.
void cleanUp(const RunConfiguration& configuration, PathRun& run, RunProgress& progress, RunSchedule& schedule,
             int workers)
{
    if (run.scratch && !configuration.keepScratch)
        removeScratchTiles(*run.scratch, workers);
    run.scratch.reset();
    progress.finish();
    schedule.finish();
    waitForEveryJobProcess();
}

// The path on every process of the run, the first one reporting: the
// filters, every unit recorded, the description, the clean-up.
int runPath(ImageTileGrid3D& input, const RunConfiguration& configuration, bool onePass, RunSchedule& schedule)
{
    const bool gray = grayProcessing(configuration, input);
    PassSettings passes = passSettingsOf(configuration, input);
    if (zarrOutput)
        passes.outputSink = zarrOutput->sink();
    // The TIFF writers' codec, for every tile this process writes.
    setTiffCompression(configuration.filter.compression);
    schedule.handOut(passes);

    const double runStart = wallClockSeconds();
    RunProgress state(configuration.work.progressEvery, tilesTheRunWrites(input, onePass, passes.keepScratch),
                      tilesOnDiskBefore(schedule.journal(), input, onePass, passes.keepScratch));
    PathRun run = runFilters(input, passes, gray, onePass, runStart);
    schedule.recordEveryUnit(onePass);
    waitForEveryJobProcess();
    writeDescriptionWhenAsked(configuration, input);
    if (passes.verbose)
        reportPathTimes(run, onePass, runStart);
    cleanUp(configuration, run, state, schedule, passes.workers);

    if (passes.verbose) {
        std::printf("Time: %.2f(s)\n", wallClockSeconds() - runStart);
        printPeakMemory("");
    }
    input.clear();
    if (firstJobProcess())
        unlockWrittenFileSets();
    std::fflush(stdout);
    reportRepeatedLibraryWarnings();
    return 0;
}

// A process of a job other than the first: it takes the command the first
// one settled (comparing its own), then starts from the volume the first
// one loaded and checked and the path it chose.
int runBesideTheFirst(int argc, char** argv)
{
    RunConfiguration taken;
    const int status = takeTheJobCommand(argc, argv, taken);
    if (status >= 0)
        return status;
    const RunConfiguration configuration = taken;
    ImageTileGrid3D input;
    bool onePass = false;
    receiveJobStart(input, onePass);
    if (configuration.zarr.input) {
        input.attachZarr(configuration.input);
        keepZarrInputChunks(configuration, input, passSettingsOf(configuration, input));
    }
    if (configuration.zarr.output)
        zarrOutput =
            std::make_shared<ZarrOutput>(configuration, input, grayProcessing(configuration, input), false, onePass);
    const std::unique_ptr<RunSchedule> schedule = scheduleOf(configuration, nullptr);
    return runPath(input, configuration, onePass, *schedule);
}

// The command line read and settled into the run's configuration, sent to
// the other processes of a job; none, with the exit status, when the run
// ends here (`--help`, `--version`, no `--in`).
std::optional<RunConfiguration> settle(int argc, char** argv, int& status)
{
    const std::string parseReport = readCommandLine(argc - 1, argv + 1);
    std::fputs(parseReport.c_str(), stderr);
    // Asked for help or the version, the tool prints it and runs nothing.
    const bool ends = options::help.set || options::version.set || !options::in.set;
    status = options::help.set || options::version.set ? 0 : 1;
    if (options::version.set && !options::help.set)
        std::printf("%s\n", versionText().c_str());
    else if (ends)
        printUsage(argv[0]);
    if (ends) {
        stopOtherJobProcesses(status);
        return std::nullopt;
    }
    std::string warnings;
    RunConfiguration configuration = configurationFromOptions(&warnings);
    sendTheJobCommand(configuration, parseReport, warnings);
    if (configuration.resume && !journalBesideDescription(configuration))
        fatalError("[ERROR] --resume needs --out to name a file: the journal is kept beside it\n");
    return configuration;
}

// The input volume: a grid description and its tiles, or a Zarr array.
void load(const RunConfiguration& configuration, ImageTileGrid3D& input)
{
    if (configuration.zarr.input) {
        int tileWidth = 0, tileHeight = 0;
        zarrInputTileSize(configuration, tileWidth, tileHeight);
        input.readZarr(configuration.input, tileWidth, tileHeight);
    } else {
        input.read(configuration.input, configuration.work.workers, configuration.work.progress);
    }
}

// Before any tile is written: nothing the run writes or removes is an input
// or a file of another's, and every folder it writes into is writable.
void check(const RunConfiguration& configuration, const ImageTileGrid3D& input)
{
    checkZarrOutputIsSafe(configuration, input);
    checkRunIsSafe(input, configuration);
    checkFoldersAreWritable(input, configuration);
    if (journalBesideDescription(configuration))
        checkJournalPlaceIsOurs(journalPathOf(configuration.outputDescription));
}

// "Current/Peak Memory (MB): ..." (figures 0 when the counters cannot be
// read) and under MPI the number of processes.
void reportMemoryAfterTheLoad()
{
    std::uint64_t currentMemory = 0, peakMemory = 0;
    WorkingSetInfo(currentMemory, peakMemory);
    std::printf("Current/Peak Memory (MB): %d %d\n", megabytes(currentMemory), megabytes(peakMemory));
    if (jobIsDistributed())
        std::printf("Processes: %d\n", jobSize());
}

// One pass when its memory fits the budget, else the two passes; the
// processes of a job on one machine share its memory.
struct PathChoice {
    bool onePass = false;
    std::uint64_t estimate = 0;
    MemoryBudget budget;
};

PathChoice choosePath(const RunConfiguration& configuration, const ImageTileGrid3D& input,
                      const MemoryBudget& budget)
{
    const bool gray = grayProcessing(configuration, input);
    const PassSettings passes = passSettingsOf(configuration, input);
    PathChoice choice;
    choice.budget = budget;
    choice.estimate = streamMemoryEstimate(input, gray, passes);
    if (configuration.zarr.output)
        choice.estimate += zarrOutputMemory(zarrLayoutOf(configuration, input, gray), input, passes);
    choice.estimate += keepZarrInputChunks(configuration, input, passes);
    choice.onePass = choice.estimate * static_cast<std::uint64_t>(jobProcessesOnThisMachine()) <= budget.bytes;
    return choice;
}

// The path taken and, resumed, what the journal held.
void reportPath(const RunConfiguration& configuration, const PathChoice& choice, const Journal* journal,
                long long redone)
{
    if (!journal || !journal->resumed()) {
        std::printf("Path: %s (one-pass memory estimate %.1f MB, budget %.1f MB: %s)\n",
                    choice.onePass ? "one pass" : "two passes", mebibytes(choice.estimate),
                    mebibytes(choice.budget.bytes),
                    choice.budget.fromEnvironment ? memoryBudgetVariable : "half the available memory");
        return;
    }
    std::printf("Path: %s (that of the journal %s)\n", choice.onePass ? "one pass" : "two passes",
                journalPathOf(configuration.outputDescription).c_str());
    const auto doneOf = [&](int pass) {
        const std::vector<char>& done = journal->done(pass);
        return static_cast<long long>(std::count(done.begin(), done.end(), 1));
    };
    if (choice.onePass)
        std::printf("Resumed: %lld of %zu one-pass units were done\n", doneOf(streamPass),
                    journal->done(streamPass).size());
    else
        std::printf("Resumed: %lld of %zu in-slice and %lld of %zu cross-slice units were done\n",
                    doneOf(inSlicePass), journal->done(inSlicePass).size(), doneOf(crossSlicePass),
                    journal->done(crossSlicePass).size());
    std::printf("Redone: %lld units of the journal, as a tile of theirs is missing or changed\n", redone);
}

// With --resume the journal, taken over or new (a resumed run takes the
// path of the run it continues, and trusts only the units it can check);
// the earlier description goes; the units are offered.
std::unique_ptr<RunSchedule> scheduleTheUnits(const RunConfiguration& configuration, const ImageTileGrid3D& input,
                                              PathChoice& choice)
{
    std::unique_ptr<RunSchedule> schedule = scheduleOf(configuration, startJournal(configuration, input, choice.onePass));
    const Journal* const journal = schedule->journal();
    if (journal && journal->resumed())
        choice.onePass = journal->onePassPath();
    removeEarlierDescription(configuration);
    // Opened once the journal is taken over, and before its units are
    // checked: they are its chunk files.
    if (configuration.zarr.output)
        zarrOutput = std::make_shared<ZarrOutput>(configuration, input, grayProcessing(configuration, input), true,
                                                  choice.onePass);
    const long long redone = schedule->trustCheckedUnits(choice.onePass);
    if (configuration.work.verbose)
        reportPath(configuration, choice, journal, redone);
    const PassSettings passes = passSettingsOf(configuration, input);
    const long long counts[passCount] = {inSliceUnitCount(input, passes.bandRows), crossSliceUnitCount(input),
                                         streamUnitCount(input, passes)};
    schedule->offer(counts);
    return schedule;
}

// What the path needs before the others start: the scratch tiles locked,
// the slice folders of a job made; then the others go on with the volume
// and the path.
void startTheJob(const RunConfiguration& configuration, const ImageTileGrid3D& input, bool onePass)
{
    const PassSettings passes = passSettingsOf(configuration, input);
    if (!onePass || passes.keepScratch)
        lockScratchTiles(configuration);
    if (jobIsDistributed() && jobSize() > 1 && passes.naming.subDirs)
        makeSliceFolders(input, passes.naming, !onePass || passes.keepScratch, !configuration.zarr.output);
    listenForJobTileCounts();
    startOtherJobProcesses(input, onePass);
}

}  // namespace

int runTilesmooth(int argc, char** argv)
{
    if (!firstJobProcess())
        return runBesideTheFirst(argc, argv);
    int status = 0;
    const std::optional<RunConfiguration> settled = settle(argc, argv, status);
    if (!settled)
        return status;
    const RunConfiguration& configuration = *settled;
    const MemoryBudget budget = memoryBudget();
    // Before any tile is read: a run that writes the same files is running.
    lockWrittenFileSets(configuration);
    ImageTileGrid3D input;
    load(configuration, input);
    check(configuration, input);
    if (configuration.work.verbose)
        reportMemoryAfterTheLoad();
    PathChoice choice = choosePath(configuration, input, budget);
    const std::unique_ptr<RunSchedule> units = scheduleTheUnits(configuration, input, choice);
    startTheJob(configuration, input, choice.onePass);
    return runPath(input, configuration, choice.onePass, *units);
}
