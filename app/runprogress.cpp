/*
 * Reports how far the run has come in tiles written, from a ticker thread that the constructor
 * starts and that wakes once per period. On the first process a tick prints a line from its own
 * count plus what the other processes sent; on the others it sends only the increase since the
 * last send. The handler that adds up those increases must be registered before the other
 * processes start. Stopping joins the thread, and finishing then prints the closing line or sends
 * the remainder.
 */
#include "app/runprogress.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>

#include "base/tilecount.h"
#include "distribute/job.h"
#include "distribute/journal.h"

namespace {

// The tiles the other processes of the job have reported, on the first.
std::atomic<long long> othersWritten{0};

// "h:mm:ss"
void formatDuration(double seconds, char* text, std::size_t size)
{
    // Rounds to the nearest second and lifts negatives to 0: 3725.6 becomes 3726, shown as
    // 1:02:06.
    const long long whole = static_cast<long long>(std::max(0.0, std::floor(seconds + 0.5)));
    std::snprintf(text, size, "%lld:%02lld:%02lld", whole / 3600, whole / 60 % 60, whole % 60);
}

}  // namespace

long long tilesTheRunWrites(const ImageTileGrid3D& volume, bool onePass, bool keepScratch)
{
    const long long tiles = static_cast<long long>(volume.depth) * volume.slices[0].rows * volume.slices[0].columns;
    // Two passes write a scratch and an output tile per position, one pass a scratch tile only
    // when kept: 200 positions give 200 or 400.
    return onePass && !keepScratch ? tiles : 2 * tiles;
}

long long tilesOnDiskBefore(const Journal* journal, const ImageTileGrid3D& volume, bool onePass, bool keepScratch)
{
    if (!journal)
        return 0;
    const long long tiles = tilesTheRunWrites(volume, true, false);
    const auto part = [&](int pass, long long passTiles) {
        const std::vector<char>& done = journal->done(pass);
        // Also keeps the division below from dividing by zero.
        if (done.empty())
            return 0LL;
        const long long units = static_cast<long long>(done.size());
        const long long doneUnits = std::count(done.begin(), done.end(), 1);
        // An estimate that gives each unit an equal share, rounded down: 3 of 7 units of 200 tiles
        // count as 85.
        return passTiles * doneUnits / units;
    };
    if (onePass)
        return part(streamPass, keepScratch ? 2 * tiles : tiles);
    return part(inSlicePass, tiles) + part(crossSlicePass, tiles);
}

void listenForJobTileCounts()
{
    onJobTilesWritten([](long long tiles) { othersWritten.fetch_add(tiles, std::memory_order_relaxed); });
}

RunProgress::RunProgress(double seconds, long long allTiles, long long tilesBefore)
    : total(std::max(1LL, allTiles)), doneBefore(tilesBefore), printing(firstJobProcess()),
      start(std::chrono::steady_clock::now())
{
    // Without a thread, stop() and finish() return at once.
    if (seconds <= 0.0)
        return;
    // The others send their counts often enough that the first one's lines
    // lag by half a period at most (and by a second at most).
    const double period = printing ? seconds : std::min(seconds / 2.0, 1.0);
    ticker = std::thread([this, period] {
        std::unique_lock<std::mutex> held(lock);
        const auto gap = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(period));
        for (;;) {
            // A period from the last line, not from a schedule: a thread
            // that woke late does not catch up with lines in a burst.
            if (wake.wait_for(held, gap, [this] { return over; }))
                return;
            const long long mine = writtenTiles();
            if (printing) {
                printLine(mine + othersWritten.load(std::memory_order_relaxed), false);
            } else if (mine > sent) {
                reportJobTilesWritten(mine - sent);
                sent = mine;
            }
        }
    });
}

RunProgress::~RunProgress() { stop(); }

void RunProgress::stop()
{
    if (!ticker.joinable())
        return;
    {
        // Set under the lock, so the ticker cannot miss the wake-up between testing `over` and
        // going to sleep.
        const std::lock_guard<std::mutex> held(lock);
        over = true;
    }
    wake.notify_one();
    ticker.join();
}

void RunProgress::finish()
{
    if (!ticker.joinable())
        return;
    stop();
    if (printing) {
        // Makes the sum in printLine equal `total`, whatever counts are still on their way.
        printLine(total - doneBefore, true);
        return;
    }
    // Tiles written since the last tick; `sent` can be read without the lock as the thread has
    // been joined.
    const long long mine = writtenTiles();
    if (mine > sent)
        reportJobTilesWritten(mine - sent);
}

void RunProgress::printLine(long long writtenNow, bool finished) const
{
    const long long written = std::min(total, doneBefore + writtenNow);
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    char elapsedText[32], leftText[64];
    formatDuration(elapsed, elapsedText, sizeof elapsedText);
    if (finished) {
        std::snprintf(leftText, sizeof leftText, "done");
    } else if (written >= total) {
        std::snprintf(leftText, sizeof leftText, "the last steps under way");
    } else if (writtenNow > 0) {
        char left[32];
        // The rate comes from this run's tiles alone: with 400 in total, 100 from before and 50
        // written in 60 s, 250 remain, about 0:05:00.
        formatDuration(elapsed * static_cast<double>(total - written) / static_cast<double>(writtenNow), left,
                       sizeof left);
        std::snprintf(leftText, sizeof leftText, "about %s left", left);
    } else {
        std::snprintf(leftText, sizeof leftText, "time left not known yet");
    }
    // Tenths of a percent, rounded down: 100.0% only when every tile is written.
    const long long tenths = written * 1000 / total;
    std::printf("Progress: %lld.%lld%% (%lld of %lld tiles written), %s elapsed, %s\n", tenths / 10, tenths % 10,
                written, total, elapsedText, leftText);
    std::fflush(stdout);
}
