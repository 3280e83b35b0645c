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
    head.unitTiles = [&input, passes](int pass, long long unit) { return unitTileNames(input, passes, pass, unit); };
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

// A resumed run trusts the units of its journal whose tiles are as recorded
// and does the others again; gives how many of the journal's it does again.
// On the two-pass path, once every cross-slice unit stands, the in-slice
// units are not needed: their scratch tiles may be gone already.
long long checkJournaledUnits(Journal& journal, bool onePass)
{
    if (onePass)
        return journal.checkDoneUnits(streamPass);
    long long redone = journal.checkDoneUnits(crossSlicePass);
    const std::vector<char>& crossSlice = journal.done(crossSlicePass);
    if (std::count(crossSlice.begin(), crossSlice.end(), 1) == static_cast<long long>(crossSlice.size()))
        journal.takeEveryUnitAsDone(inSlicePass);
    else
        redone += journal.checkDoneUnits(inSlicePass);
    return redone;
}

// The slice folders of `--subDirs`, made before the processes of a job
// share the slices, so that no two of them try to make one.
void makeSliceFolders(const ImageTileGrid3D& input, const TileNaming& naming, bool scratchTiles)
{
    if (scratchTiles)
        makeSliceFolders(naming, PassTiles::scratch, 0, input.depth);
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

// With --resume each unit is recorded once its tiles are on disk: in the
// journal on the first process, through the first process on the others.
std::unique_ptr<DurableUnits> durableUnitsOf(const RunConfiguration& configuration,
                                             const std::shared_ptr<Journal>& journal)
{
    if (!configuration.resume)
        return nullptr;
    const TileNaming& naming = configuration.filter.naming;
    const std::string scratchFolder = syncFolderOf(scratchTileName(naming, 0, 0, 0), naming.subDirs);
    const std::string outputFolder = configuration.zarr.output
                                         ? configuration.outputDescription
                                         : syncFolderOf(outputTileName(naming, 0, 0, 0), naming.subDirs);
    const std::string folders[passCount] = {scratchFolder, outputFolder, outputFolder};
    if (journal)
        return std::make_unique<DurableUnits>(folders,
                                              [journal](int pass, long long unit) { journal->record(pass, unit); });
    return std::make_unique<DurableUnits>(folders, reportJobUnitDone);
}

// Under MPI, or to be resumed, the units come from the job; a plain run
// does every unit in order.
void takeUnitsFromTheJob(PassSettings& passes, DurableUnits* durable)
{
    if (!jobIsDistributed() && !durable)
        return;
    const auto unitsOf = [durable](int pass) {
        if (!durable)
            return jobPassUnits(pass, nullptr);
        return jobPassUnits(pass, [durable, pass](long long unit) { durable->written(pass, unit); });
    };
    passes.inSliceUnits = unitsOf(inSlicePass);
    passes.crossSliceUnits = unitsOf(crossSlicePass);
    passes.streamUnits = unitsOf(streamPass);
}

// Every unit of the path is recorded, by every process, before the run
// goes on to the description and the clean-up: so a run stopped after this
// leaves a journal that a resume finishes at once.
void recordEveryUnit(DurableUnits* durable, Journal* journal, bool onePass)
{
    if (durable)
        durable->finish();
    if (journal)
        for (const int pass : onePass ? std::vector<int>{streamPass} : std::vector<int>{inSlicePass, crossSlicePass})
            journal->waitForEveryUnit(pass);
}

// The in-slice pass, then the cross-slice pass, then the clean-up of the
// scratch tiles unless --noCleanUp. `unitsDone` runs once every tile is
// written, before the description.
void runTwoPasses(const ImageTileGrid3D& input, const RunConfiguration& configuration, const PassSettings& passes,
                  bool gray, double runStart, const std::function<void()>& unitsDone)
{
    const bool verbose = passes.verbose;
    std::unique_ptr<ImageTileGrid3D> scratch = gray ? smoothXYGray(input, passes) : smoothXYColor(input, passes);
    // The cross-slice pass reads the scratch tiles of every process.
    waitForEveryJobProcess();
    double passStart = runStart;
    if (verbose) {
        std::printf("\tXY Time: %.2f(s)\n", wallClockSeconds() - runStart);
        passStart = wallClockSeconds();
        printPeakMemory("\t");
    }

    if (gray)
        smoothZGray(*scratch, passes);
    else
        smoothZColor(*scratch, passes);
    unitsDone();
    waitForEveryJobProcess();
    writeDescriptionWhenAsked(configuration, input);
    if (verbose) {
        std::printf("\t Z Time: %.2f(s)\n", wallClockSeconds() - passStart);
        printPeakMemory("");
    }

    if (!configuration.keepScratch)
        removeScratchTiles(*scratch, passes.workers);
    scratch->clear();
    scratch.reset();
}

// Both filters in one pass. "XY Time" is the time until the in-slice filter
// of the last band slice was done (the cross-slice work ran beside it until
// then), " Z Time" the rest: the last averages and the description.
void runOnePass(const ImageTileGrid3D& input, const RunConfiguration& configuration, const PassSettings& passes,
                bool gray, double runStart, const std::function<void()>& unitsDone)
{
    const StreamTimes times = gray ? smoothStreamGray(input, passes) : smoothStreamColor(input, passes);
    unitsDone();
    waitForEveryJobProcess();
    writeDescriptionWhenAsked(configuration, input);
    if (passes.verbose) {
        const double seconds = wallClockSeconds() - runStart;
        const double inSlice = std::min(times.inSliceSeconds, seconds);
        std::printf("\tXY Time: %.2f(s)\n", inSlice);
        printPeakMemory("\t");
        std::printf("\t Z Time: %.2f(s)\n", seconds - inSlice);
        printPeakMemory("");
    }
}

// The path chosen, the units, the path itself and the end, on every process
// of the run; the first one reports.
int runPath(ImageTileGrid3D& input, const RunConfiguration& configuration, bool onePass,
            const std::shared_ptr<Journal>& journal)
{
    const bool gray = grayProcessing(configuration, input);
    PassSettings passes = passSettingsOf(configuration, input);
    if (zarrOutput)
        passes.outputSink = zarrOutput->sink();
    // The TIFF writers' codec, for every tile this process writes.
    setTiffCompression(configuration.filter.compression);
    const std::unique_ptr<DurableUnits> durable = durableUnitsOf(configuration, journal);
    takeUnitsFromTheJob(passes, durable.get());
    const auto unitsDone = [&] { recordEveryUnit(durable.get(), journal.get(), onePass); };

    const double runStart = wallClockSeconds();
    RunProgress state(configuration.work.progressEvery, tilesTheRunWrites(input, onePass, passes.keepScratch),
                      tilesOnDiskBefore(journal.get(), input, onePass, passes.keepScratch));
    if (onePass)
        runOnePass(input, configuration, passes, gray, runStart, unitsDone);
    else
        runTwoPasses(input, configuration, passes, gray, runStart, unitsDone);
    state.finish();
    if (journal)
        journal->remove();
    // The run's files are unlocked once every process is done with them.
    waitForEveryJobProcess();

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
        zarrOutput = std::make_shared<ZarrOutput>(configuration, input, grayProcessing(configuration, input), false);
    return runPath(input, configuration, onePass, nullptr);
}

}  // namespace

int runTilesmooth(int argc, char** argv)
{
    if (!firstJobProcess())
        return runBesideTheFirst(argc, argv);
    const std::string parseReport = readCommandLine(argc - 1, argv + 1);
    std::fputs(parseReport.c_str(), stderr);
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
    std::string warnings;
    const RunConfiguration configuration = configurationFromOptions(&warnings);
    sendTheJobCommand(configuration, parseReport, warnings);
    const RunWork& work = configuration.work;
    if (configuration.resume && !journalBesideDescription(configuration))
        fatalError("[ERROR] --resume needs --out to name a file: the journal is kept beside it\n");

    const MemoryBudget budget = memoryBudget();
    // Before any tile is read: a run that writes the same files is running.
    lockWrittenFileSets(configuration);
    ImageTileGrid3D input;
    if (configuration.zarr.input) {
        int tileWidth = 0, tileHeight = 0;
        zarrInputTileSize(configuration, tileWidth, tileHeight);
        input.readZarr(configuration.input, tileWidth, tileHeight);
    } else {
        input.read(configuration.input, work.workers, work.progress);
    }
    checkZarrOutputIsSafe(configuration, input);
    checkRunIsSafe(input, configuration);
    checkFoldersAreWritable(input, configuration);
    const PassSettings passes = passSettingsOf(configuration, input);
    if (journalBesideDescription(configuration))
        checkJournalPlaceIsOurs(journalPathOf(configuration.outputDescription));

    // Figures stay 0 when the counters cannot be read.
    std::uint64_t currentMemory = 0, peakMemory = 0;
    if (passes.verbose) {
        WorkingSetInfo(currentMemory, peakMemory);
        std::printf("Current/Peak Memory (MB): %d %d\n", megabytes(currentMemory), megabytes(peakMemory));
        if (jobIsDistributed())
            std::printf("Processes: %d\n", jobSize());
    }

    const bool gray = grayProcessing(configuration, input);

    // One pass when its memory fits the budget, else the two passes; the
    // processes of a job on one machine share its memory. A resumed run
    // takes the path of the run it continues.
    std::uint64_t estimate = streamMemoryEstimate(input, gray, passes);
    if (configuration.zarr.output)
        estimate += zarrOutputMemory(zarrLayoutOf(configuration, input, gray), input, passes);
    estimate += keepZarrInputChunks(configuration, input, passes);
    bool onePass = estimate * static_cast<std::uint64_t>(jobProcessesOnThisMachine()) <= budget.bytes;
    const std::shared_ptr<Journal> journal = startJournal(configuration, input, onePass);
    const bool resumed = journal && journal->resumed();
    if (resumed)
        onePass = journal->onePassPath();
    const long long redone = resumed ? checkJournaledUnits(*journal, onePass) : 0;
    removeEarlierDescription(configuration);
    if (passes.verbose && resumed) {
        std::printf("Path: %s (that of the journal %s)\n", onePass ? "one pass" : "two passes",
                    journalPathOf(configuration.outputDescription).c_str());
        const auto doneOf = [&](int pass) {
            const std::vector<char>& done = journal->done(pass);
            return static_cast<long long>(std::count(done.begin(), done.end(), 1));
        };
        if (onePass)
            std::printf("Resumed: %lld of %zu one-pass units were done\n", doneOf(streamPass),
                        journal->done(streamPass).size());
        else
            std::printf("Resumed: %lld of %zu in-slice and %lld of %zu cross-slice units were done\n",
                        doneOf(inSlicePass), journal->done(inSlicePass).size(), doneOf(crossSlicePass),
                        journal->done(crossSlicePass).size());
        std::printf("Redone: %lld units of the journal, as a tile of theirs is missing or changed\n", redone);
    } else if (passes.verbose) {
        std::printf("Path: %s (one-pass memory estimate %.1f MB, budget %.1f MB: %s)\n",
                    onePass ? "one pass" : "two passes", mebibytes(estimate), mebibytes(budget.bytes),
                    budget.fromEnvironment ? memoryBudgetVariable : "half the available memory");
    }

    static const std::vector<char> noneDone;
    const auto doneOf = [&](int pass) -> const std::vector<char>& { return journal ? journal->done(pass) : noneDone; };
    offerJobUnits(inSlicePass, inSliceUnitCount(input, passes.bandRows), doneOf(inSlicePass));
    offerJobUnits(crossSlicePass, crossSliceUnitCount(input), doneOf(crossSlicePass));
    offerJobUnits(streamPass, streamUnitCount(input, passes), doneOf(streamPass));
    if (journal)
        onJobUnitDone([journal](int pass, long long unit) { journal->recordLater(pass, unit); });

    if (!onePass || passes.keepScratch)
        lockScratchTiles(configuration);
    if (jobIsDistributed() && jobSize() > 1 && passes.naming.subDirs)
        makeSliceFolders(input, passes.naming, !onePass || passes.keepScratch);
    if (configuration.zarr.output)
        zarrOutput = std::make_shared<ZarrOutput>(configuration, input, gray, true);
    listenForJobTileCounts();
    startOtherJobProcesses(input, onePass);
    return runPath(input, configuration, onePass, journal);
}
