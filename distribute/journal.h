// The journal of a resumable run (`--resume`): "<out>.journal" beside the
// output description. Its head names what the output depends on -- the
// settings and the input listing -- and every further line one unit of a
// pass whose tiles are written and on disk, with a stamp of their sizes and
// modification times. A run that resumes takes the units it names as done,
// once their tiles are found as recorded, and redoes the others; one whose
// settings, input listing or input tiles differ from the head is refused.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "grid/tilegrid.h"
#include "smooth/passes.h"

struct JournalHead {
    // What the output depends on, each as an option and its value as the
    // user would write it ("--xySigma", "2").
    std::vector<std::pair<std::string, std::string>> settings;
    std::string listing;           // inputListingFingerprint
    long long units[passCount] = {0, 0, 0};
    // The path the run takes: the one pass or the two passes. A run that
    // resumes takes the path of the journal it continues.
    bool onePass = false;
    // The input tiles, whose sizes and modification times the journal keeps
    // and a resume compares with theirs then; none when null.
    const ImageTileGrid3D* inputs = nullptr;
    // The tiles each unit writes (unitTileNames), whose sizes and
    // modification times each record keeps; none when empty.
    std::function<std::vector<std::string>(int pass, long long unit)> unitTiles;
    int workers = 1;  // that look at the files side by side
};

// "<out>.journal"
std::string journalPathOf(const std::string& outputDescription);

// Ends the run, naming the file, when a file at the journal's name or at
// its temporary's is not a regular file or holds something else than a
// journal of this tool (or the start of one): such a file is never
// removed or written over. Opens nothing that could block (a FIFO).
void checkJournalPlaceIsOurs(const std::string& journalPath);

// A digest of the input listing: the grid's counts and sample depth and,
// slice by slice, its kind, sample depth, row heights, column widths and
// tile names. Two listings that differ
// in any of them differ here (but for a chance of 2^-64); a tile rewritten
// under the same name with the same size does not (the journal keeps each
// tile's size and modification time besides).
std::string inputListingFingerprint(const ImageTileGrid3D& volume);

class Journal {
public:
    // With `resume`, takes over the journal at `path` when there is one: its
    // head must be `head`, else the run ends with an error that names the
    // first difference (of the inputs, the first tile whose size or
    // modification time changed); its units are done. Otherwise, or when there is none,
    // writes a new journal of `head` with no unit done (whole or not at all:
    // its temporary is renamed into place). `inputDescription` names the
    // input in the messages.
    Journal(const std::string& path, const JournalHead& head, bool resume, const std::string& inputDescription);
    ~Journal();
    Journal(const Journal&) = delete;
    Journal& operator=(const Journal&) = delete;

    // The units of the pass found done, one flag per unit.
    const std::vector<char>& done(int pass) const { return doneUnits[pass]; }
    bool resumed() const { return tookOver; }
    // The path of the run that started the journal.
    bool onePassPath() const { return onePass; }

    // Of the units of the pass taken as done, those whose tiles are not all
    // as their record says (there, regular files, of the recorded size and
    // modification time) are done no longer; gives how many.
    long long checkDoneUnits(int pass);
    // Takes every unit of the pass as done (their work is not needed).
    void takeEveryUnitAsDone(int pass);

    // Appends the unit's line, with a stamp of the sizes and times of its
    // tiles as they are now, in one write; safe from any thread. A failed
    // write ends the run.
    void record(int pass, long long unit);
    // The same on a thread of the journal's own: returns at once (for a
    // thread that must not wait on the file system).
    void recordLater(int pass, long long unit);
    // Returns once every unit of the pass is recorded (or was done).
    void waitForEveryUnit(int pass);

    // At the end of a finished run: the journal goes; later records are
    // dropped.
    void remove();

private:
    void takeOver(int file, const JournalHead& head, const std::string& inputDescription);
    void writeInTurn();
    std::uint64_t unitStamp(int pass, long long unit) const;
    std::string recordLines(const std::vector<std::pair<int, long long>>& units) const;
    // With `lock` held.
    void append(const std::string& lines, const std::vector<std::pair<int, long long>>& units);

    const std::string path;
    std::function<std::vector<std::string>(int, long long)> unitTiles;
    const int workers;
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::pair<int, long long>> queued;
    bool ending = false;
    bool writing = false;
    std::thread writer;
    int descriptor = -1;
    bool tookOver = false;
    bool onePass = false;
    std::vector<char> doneUnits[passCount];
    long long doneCount[passCount] = {0, 0, 0};
    std::vector<std::uint64_t> stamps[passCount];  // of the units recorded, by unit
};

// Hands the units this process has written on to `record` once their tiles
// are on disk: a thread of its own syncs the file system of the pass's
// tiles (syncfs on their folder) and then records every unit written before
// the sync began, so that the passes never wait for the disk. Without the
// sync a lost node could leave a unit recorded whose tiles never reached
// the disk.
class DurableUnits {
public:
    // `folders[pass]`: a folder on the file system of the tiles of that kind
    // of unit.
    DurableUnits(const std::string folders[passCount], std::function<void(int pass, long long unit)> record);
    ~DurableUnits();
    DurableUnits(const DurableUnits&) = delete;
    DurableUnits& operator=(const DurableUnits&) = delete;

    // From the passes, when every tile of the unit is written.
    void written(int pass, long long unit);
    // Records every unit written so far and ends the thread.
    void finish();

private:
    void recordInTurn();

    std::function<void(int, long long)> record;
    int folderDescriptors[passCount] = {-1, -1, -1};
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::pair<int, long long>> pending;
    bool finishing = false;
    std::thread syncer;
};
