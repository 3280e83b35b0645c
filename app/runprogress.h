// The lines of the run's overall state that `--progressEvery SECONDS`
// prints on standard output, for people and for logs: at most once every
// SECONDS while the passes run, and once when every tile is written,
//   Progress: 37.5% (1125 of 3000 tiles written), 0:00:42 elapsed, about 0:01:10 left
// They count the scratch and the output tiles of the whole run. In a job of
// several processes the first prints them for the job: the others send it
// their counts now and then through the job's messages.
#pragma once

#include <condition_variable>
#include <mutex>
#include <thread>

#include "grid/tilegrid.h"

// The tiles a run over `volume` writes: its output tiles, and as many
// scratch tiles on the two passes or when the one pass keeps them.
long long tilesTheRunWrites(const ImageTileGrid3D& volume, bool onePass, bool keepScratch);

// Of those, the tiles of the units that a resumed run's journal names as
// done (in proportion to the units of each pass); 0 without a journal.
class Journal;
long long tilesOnDiskBefore(const Journal* journal, const ImageTileGrid3D& volume, bool onePass, bool keepScratch);

// On the first process of a job, before the others start: takes the counts
// they send. Alone it does nothing.
void listenForJobTileCounts();

class RunProgress {
public:
    // Starts the lines (the first process) or the sending of this process's
    // count (the others) when `seconds` is above 0; else it does nothing.
    // `doneBefore` of the `total` tiles were on disk before this run started
    // (a resumed run's).
    RunProgress(double seconds, long long total, long long doneBefore);
    ~RunProgress();
    RunProgress(const RunProgress&) = delete;
    RunProgress& operator=(const RunProgress&) = delete;

    // Once every process has written its tiles: the last line (all of them
    // written), or the rest of this process's count; then the thread ends.
    void finish();

private:
    // `finished`: the run is over, not only its tiles written.
    void printLine(long long written, bool finished) const;
    void stop();

    const long long total, doneBefore;
    const bool printing;
    const std::chrono::steady_clock::time_point start;
    std::mutex lock;
    std::condition_variable wake;
    bool over = false;
    long long sent = 0;
    std::thread ticker;
};
