// The journal's text: a first line "tilesmooth journal 2", then
// "setting <option> <value>" lines, "listing <digest>", "units <in-slice>
// <cross-slice> <one-pass>", "path one pass" or "path two passes", one
// "inputs <stamps>" line per slice (8 hex digits a tile, row-major, of its
// size and modification time), and one "done xy <unit> <stamp>", "done z
// <unit> <stamp>" or "done one <unit> <stamp>" line per unit (16 hex
// digits, of the sizes and modification times of the unit's tiles).
// Values are written with "\\" and "\n" escaped. A last line cut short (a
// run killed while appending) is dropped when the journal is taken over.
#include "distribute/journal.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/report.h"
#include "base/workers.h"
#include "base/temporaries.h"

namespace {

// Keeps a text record of which units of each pass are done, so that a resumed run can leave them
// out. A Journal either writes a fresh head through a temporary file or takes over an earlier file
// after comparing it with this run; both ways end with a descriptor open for appending.
// DurableUnits queues units as their tiles are written, and its thread syncs the file systems
// before passing each unit to its callback. The done flags, counts and queue are shared between
// threads under the lock, while stamps are filled only during construction, so checkDoneUnits
// belongs before this run's own records.
const char* const firstLine = "tilesmooth journal 2";
// The start of the first line of every version.
const char* const firstLineStart = "tilesmooth journal ";
// Indexed by pass number, both for writing "done" lines and for finding the pass when they are
// read. The reader takes at most 7 characters of a word, so a longer one would not be recognised.
const char* const passWords[passCount] = {"xy", "z", "one"};
// Indexed by onePass: 0 for two passes, 1 for one.
const char* const pathWords[2] = {"path two passes", "path one pass"};

// Used both to write the line and to check it on resume, where the whole text is compared: counts
// 12, 5 and 0 give "units 12 5 0".
std::string unitsLine(const JournalHead& head)
{
    return "units " + std::to_string(head.units[inSlicePass]) + " " + std::to_string(head.units[crossSlicePass]) + " " +
           std::to_string(head.units[streamPass]);
}

// Keeps a value on one line, since the reader splits the journal at line ends. The backslash is
// doubled as well, or a value holding a backslash and an n would come back as a line end.
std::string escaped(const std::string& value)
{
    std::string text;
    for (const char c : value) {
        if (c == '\\')
            text += "\\\\";
        else if (c == '\n')
            text += "\\n";
        else
            text += c;
    }
    return text;
}

std::string unescaped(const std::string& text)
{
    std::string value;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Working left to right and skipping both characters of a pair makes a doubled backslash
        // followed by n come back as a backslash and an n. A lone backslash at the very end is
        // kept as it is.
        if (text[i] == '\\' && i + 1 < text.size()) {
            value += text[i + 1] == 'n' ? '\n' : text[i + 1];
            ++i;
        } else {
            value += text[i];
        }
    }
    return value;
}

// The order here is the order takeOver reads. Option names are not escaped, and the reader ends a
// name at its first space, so they must hold neither spaces nor line ends.
std::string headText(const JournalHead& head)
{
    std::string text = std::string(firstLine) + "\n";
    for (const auto& [option, value] : head.settings)
        text += "setting " + option + " " + escaped(value) + "\n";
    text += "listing " + head.listing + "\n";
    text += unitsLine(head) + "\n";
    text += std::string(pathWords[head.onePass ? 1 : 0]) + "\n";
    return text;
}

// A setting as the messages show it: "--noBlack on", "--xySigma 2".
std::string shown(const std::pair<std::string, std::string>& setting)
{
    return setting.first + " " + setting.second;
}

// FNV-1a, 64 bits.
struct Digest {
    std::uint64_t state = 14695981039346656037ULL;
    void add(const void* data, std::size_t length)
    {
        const unsigned char* bytes = static_cast<const unsigned char*>(data);
        for (std::size_t i = 0; i < length; ++i) {
            // XOR before the multiplication is what makes it the 1a variant. Any change to this
            // arithmetic would make the stamps and listings of existing journals disagree.
            state ^= bytes[i];
            state *= 1099511628211ULL;
        }
    }
    // Adds the eight bytes in the machine's own byte order; callers cast to this width so that a
    // value digests alike whatever its original type.
    void add(std::int64_t number) { add(&number, sizeof number); }
};

// Pads with zeros on the left, so columns have a fixed width: 42 in 8 digits is "0000002a". The
// buffer holds 16 digits and the terminator, so `digits` may be at most 16.
std::string hex(std::uint64_t value, int digits)
{
    char text[17];
    std::snprintf(text, sizeof text, "%0*" PRIx64, digits, value);
    return text;
}

// A file's size and modification time, folded into the digest; a name that
// is no regular file, or none, as -1.
void addFileStamp(Digest& digest, const char* name)
{
    struct stat status;
    // An absent file still adds a number, so a tile that disappears or turns up later changes the
    // stamp instead of going unnoticed.
    if (stat(name, &status) != 0 || !S_ISREG(status.st_mode)) {
        digest.add(std::int64_t(-1));
        return;
    }
    digest.add(std::int64_t(status.st_size));
    digest.add(std::int64_t(status.st_mtim.tv_sec));
    digest.add(std::int64_t(status.st_mtim.tv_nsec));
}

// The stamps of the tiles of one slice, 32 bits each, side by side.
std::vector<std::uint32_t> sliceStamps(const ImageTileGrid2D& slice, int workers)
{
    std::vector<std::uint32_t> stamps(slice.tileNames.size());
    // Up to 64 tiles are handled by one worker. With more, each call writes only its own element,
    // so no lock is needed.
    runOnWorkers(stamps.size() > 64 ? workers : 1, stamps.size(), [&](std::size_t i) {
        Digest digest;
        addFileStamp(digest, slice.tileNames.c_str(i));
        // Folds the upper half into the lower so that all 64 bits count: a state of
        // 0x0000000500000003 gives 3 XOR 5, which is 6.
        stamps[i] = std::uint32_t(digest.state ^ (digest.state >> 32));
    });
    return stamps;
}

// The stamps stand without separators after a 7-character prefix, so tile i begins at 7 + 8 * i
// and three tiles make a line of 31 characters. takeOver relies on these offsets.
std::string inputsLine(const ImageTileGrid2D& slice, int workers)
{
    std::string line = "inputs ";
    for (const std::uint32_t stamp : sliceStamps(slice, workers))
        line += hex(stamp, 8);
    return line;
}

// Reads a journal line by line from its descriptor, keeping count of the
// bytes of the whole lines read.
class LineReader {
public:
    // Once opened, the stream owns the descriptor and the destructor closes both, so the caller
    // must not close it too.
    explicit LineReader(int descriptor) : file(fdopen(descriptor, "rb")) {}
    ~LineReader()
    {
        std::free(buffer);
        if (file)
            std::fclose(file);
    }
    bool opened() const { return file != nullptr; }
    // The next whole line, without its end; false at the end or before a
    // last line cut short.
    bool next(std::string& line)
    {
        // getline allocates the buffer and enlarges it as needed; it is reused for each line and
        // released with free in the destructor.
        const ssize_t length = getline(&buffer, &capacity, file);
        // A last line without its end is neither returned nor counted: the bytes "ab", line end,
        // "cd" give "ab" with 3 whole bytes, then false.
        if (length <= 0 || buffer[length - 1] != '\n')
            return false;
        wholeBytes += length;
        line.assign(buffer, std::size_t(length - 1));
        return true;
    }
    // next() returns false for a read error as well as for the end, so this must be asked after
    // the last line.
    bool failed() const { return std::ferror(file) != 0; }
    long long whole() const { return wholeBytes; }

private:
    std::FILE* file;
    char* buffer = nullptr;
    std::size_t capacity = 0;
    long long wholeBytes = 0;
};

// Whether the bytes begin a journal of this tool, of any version: its first
// line, or the start of it (a head cut short).
bool startsLikeAJournal(const char* bytes, std::size_t count)
{
    const std::size_t start = std::strlen(firstLineStart);
    // Compares at most the bytes that were read, which need no terminator. An empty file compares
    // nothing and so counts as a journal's start.
    return std::strncmp(bytes, firstLineStart, std::min(count, start)) == 0;
}

}  // namespace

std::string journalPathOf(const std::string& outputDescription) { return outputDescription + ".journal"; }

// Looks at the temporary name too, because a fresh journal is written there first and then renamed
// over the journal's own name. A file of another kind at either place stops the run before it is
// overwritten.
void checkJournalPlaceIsOurs(const std::string& journalPath)
{
    for (const std::string& path : {journalPath, temporaryPathOf(journalPath)}) {
        struct stat status;
        // A name that stat does not find needs no check.
        if (stat(path.c_str(), &status) != 0)
            continue;
        if (!S_ISREG(status.st_mode))
            fatalError("[ERROR] %s is not a regular file, and the journal of the run is kept under that name: "
                       "remove it or give another --out\n",
                       path.c_str());
        const int file = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        // Longer than the 19 characters that startsLikeAJournal compares.
        char head[32];
        ssize_t count = 0;
        if (file >= 0) {
            count = ::read(file, head, sizeof head);
            ::close(file);
        }
        if (file < 0 || count < 0)
            fatalError("[ERROR] Failed to read %s, where the journal of the run is kept: %s\n", path.c_str(),
                       std::strerror(errno));
        if (!startsLikeAJournal(head, std::size_t(count)))
            fatalError("[ERROR] %s is no journal of this tool, and the journal of the run is kept under that name: "
                       "it is left as it is; remove it or give another --out\n",
                       path.c_str());
    }
}

// Digests the shape of the volume and the names of its tiles, but not their sizes or times: those
// go into the "inputs" lines, so that a changed tile can be reported by name.
std::string inputListingFingerprint(const ImageTileGrid3D& volume)
{
    Digest digest;
    digest.add(std::int64_t(volume.depth));
    digest.add(std::int64_t(volume.sampleBits));
    for (const ImageTileGrid2D& slice : volume.slices) {
        digest.add(std::int64_t(slice.gray ? 1 : 0));
        digest.add(std::int64_t(slice.sampleBits));
        digest.add(std::int64_t(slice.rows));
        digest.add(std::int64_t(slice.columns));
        for (const int height : slice.rowHeights)
            digest.add(std::int64_t(height));
        for (const int width : slice.columnWidths)
            digest.add(std::int64_t(width));
        for (std::size_t i = 0; i < slice.tileNames.size(); ++i) {
            const std::string_view name = slice.tileNames.view(i);
            // The length goes in first to mark where a name ends: without it the names "ab", "c"
            // and "a", "bc" would add the same bytes.
            digest.add(std::int64_t(name.size()));
            digest.add(name.data(), name.size());
        }
    }
    // A Zarr input's metadata says how its chunk files decode (sample type
    // and byte order, fill value of the absent chunks, compressor): changed,
    // every sample may be another although no chunk file is.
    const std::string metadata = volume.zarrMetadataFile();
    if (!metadata.empty()) {
        const int file = ::open(metadata.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (file < 0)
            fatalError("[ERROR] Failed to read %s: %s\n", metadata.c_str(), std::strerror(errno));
        char bytes[4096];
        // The digest works byte by byte, so how the reads divide the file makes no difference to
        // the result.
        for (;;) {
            const ssize_t count = ::read(file, bytes, sizeof bytes);
            if (count < 0 && errno == EINTR)
                continue;
            if (count < 0) {
                // Kept before close, which may set errno itself.
                const int error = errno;
                ::close(file);
                fatalError("[ERROR] Failed to read %s: %s\n", metadata.c_str(), std::strerror(error));
            }
            if (count == 0)
                break;
            digest.add(bytes, static_cast<std::size_t>(count));
        }
        ::close(file);
    }
    return hex(digest.state, 16);
}

// With `resume`, an existing journal is taken over and a missing one is simply started afresh.
// Without it, a new journal replaces whatever stands at the path.
Journal::Journal(const std::string& journalPath, const JournalHead& head, bool resume,
                 const std::string& inputDescription)
    : path(journalPath), unitTiles(head.unitTiles), workers(std::max(1, head.workers))
{
    for (int pass = 0; pass < passCount; ++pass) {
        // Sized before the journal is read, since takeOver uses unit numbers directly as indexes,
        // from 0 to the count less one.
        doneUnits[pass].assign(static_cast<std::size_t>(head.units[pass]), 0);
        stamps[pass].assign(static_cast<std::size_t>(head.units[pass]), 0);
    }
    if (resume) {
        // Opened without waiting on what may be no regular file (a FIFO).
        const int file = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        // ENOENT alone is let through: there is nothing to resume, and the code below creates the
        // journal.
        if (file < 0 && errno != ENOENT)
            fatalError("[ERROR] --resume refused: the journal %s cannot be read: %s\n", path.c_str(),
                       std::strerror(errno));
        if (file >= 0) {
            takeOver(file, head, inputDescription);
            return;
        }
    }
    onePass = head.onePass;
    // The whole head is written under the temporary name and renamed only when complete, so a run
    // killed on the way leaves no half-written head at the journal's path.
    std::FILE* const file = createTemporaryStreamOf(path);
    if (!file)
        fatalError("[ERROR] Failed to create the journal %s: %s\n", path.c_str(), std::strerror(errno));
    std::string text = headText(head);
    bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
    // Without inputs the head has no "inputs" lines.
    if (head.inputs)
        for (const ImageTileGrid2D& slice : head.inputs->slices) {
            text = inputsLine(slice, workers) + "\n";
            written = written && std::fwrite(text.data(), 1, text.size(), file) == text.size();
        }
    // Buffered text may fail to reach the file only at fclose, so its result counts as a write
    // too. It stands first in the condition so that the file is closed even after an earlier
    // failure.
    if (std::fclose(file) != 0 || !written) {
        const int error = errno;
        removeTemporaryOf(path);
        fatalError("[ERROR] Failed to write the journal %s: %s\n", path.c_str(), std::strerror(error));
    }
    if (!renameTemporaryOver(path))
        fatalError("[ERROR] Failed to write the journal %s: %s\n", path.c_str(), std::strerror(errno));
    // Opened after the rename, so the descriptor belongs to the file now at the path; O_APPEND
    // puts every record at its end.
    descriptor = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (descriptor < 0)
        fatalError("[ERROR] Failed to open the journal %s: %s\n", path.c_str(), std::strerror(errno));
}

Journal::~Journal()
{
    {
        // Held only for this block: the writer needs the lock to finish its queue, so joining it
        // with the lock held would wait forever.
        const std::lock_guard<std::mutex> held(lock);
        ending = true;
        changed.notify_all();
    }
    // The writer exists only if recordLater was called. It returns once its queue is empty, so
    // records asked for earlier still reach the file.
    if (writer.joinable())
        writer.join();
    if (descriptor >= 0)
        ::close(descriptor);
}

// Checks the journal from top to bottom against this run and fills the done flags and stamps on
// the way. The file is changed only at the end, after every check has passed, so a refused journal
// stays as it was.
void Journal::takeOver(int file, const JournalHead& head, const std::string& inputDescription)
{
    struct stat status;
    // Asks the open descriptor rather than the path, so the answer is about the very file that is
    // read.
    if (fstat(file, &status) != 0 || !S_ISREG(status.st_mode)) {
        ::close(file);
        fatalError("[ERROR] --resume refused: %s is not a regular file\n", path.c_str());
    }
    LineReader lines(file);
    if (!lines.opened())
        fatalError("[ERROR] Failed to read the journal %s: %s\n", path.c_str(), std::strerror(errno));
    std::string line;
    // The whole lines only: a line cut short by a kill is no record.
    const bool first = lines.next(line);
    // Tested before the general mismatch below, so that another version gets its own message.
    if (first && line != firstLine && line.rfind(firstLineStart, 0) == 0)
        fatalError("[ERROR] --resume refused: the journal %s was written by another version of this tool; remove it "
                   "to start afresh\n",
                   path.c_str());
    if (!first || line != firstLine)
        fatalError("[ERROR] --resume refused: %s is no journal of this tool\n", path.c_str());
    // The number of the line now held in `line`, counted from 1; it moves on with every call of
    // next().
    int lineNumber = 1;
    const auto damaged = [&] {
        fatalError("[ERROR] --resume refused: the journal %s is damaged at line %d\n", path.c_str(), lineNumber);
    };
    bool more = lines.next(line);
    ++lineNumber;

    // The head: its settings, each against this run's, then the listing and
    // the unit counts, which follow from the input and the settings.
    std::vector<std::pair<std::string, std::string>> settings;
    while (more && line.rfind("setting ", 0) == 0) {
        // 8 is the length of "setting ". In "setting --xySigma 2" the space is found at 17, so the
        // option is the 9 characters from 8 and the value starts at 18. Later spaces belong to the
        // value.
        const std::size_t space = line.find(' ', 8);
        if (space == std::string::npos)
            damaged();
        settings.emplace_back(line.substr(8, space - 8), unescaped(line.substr(space + 1)));
        more = lines.next(line);
        ++lineNumber;
    }
    if (settings.size() != head.settings.size())
        fatalError("[ERROR] --resume refused: the journal %s was written with other settings than this run's\n",
                   path.c_str());
    // Compared position by position, so the options must also come in the same order as when the
    // journal was written.
    for (std::size_t i = 0; i < settings.size(); ++i) {
        if (settings[i].first != head.settings[i].first)
            fatalError("[ERROR] --resume refused: the journal %s was written with other settings than this run's\n",
                       path.c_str());
        if (settings[i].second != head.settings[i].second)
            fatalError("[ERROR] --resume refused: the journal %s was written with %s, this run has %s\n",
                       path.c_str(), shown(settings[i]).c_str(), shown(head.settings[i]).c_str());
    }
    // Lines the file does not have stay empty and fail the comparisons below.
    std::string headLines[3];
    for (std::string& headLine : headLines) {
        if (more) {
            headLine = line;
            more = lines.next(line);
            ++lineNumber;
        }
    }
    if (headLines[0] != "listing " + head.listing || headLines[1] != unitsLine(head))
        fatalError("[ERROR] --resume refused: the input listing %s is not the one the journal %s was written for\n",
                   inputDescription.c_str(), path.c_str());
    if (headLines[2] != pathWords[0] && headLines[2] != pathWords[1]) {
        lineNumber -= more ? 1 : 0;
        damaged();
    }
    // The path comes from the journal, not from this run's head, and the two are not compared: a
    // resumed run goes on the way the journal records.
    onePass = headLines[2] == pathWords[1];

    // The input tiles, slice by slice: the first whose size or modification
    // time is not the recorded one.
    std::size_t slice = 0;
    while (more && line.rfind("inputs ", 0) == 0) {
        // Without inputs in the head, these lines are passed over unchecked.
        if (head.inputs) {
            if (slice >= head.inputs->slices.size())
                damaged();
            const ImageTileGrid2D& tiles = head.inputs->slices[slice];
            const std::vector<std::uint32_t> now = sliceStamps(tiles, workers);
            // The length is checked first, so the comparisons below stay inside the line and every
            // tile has its 8 digits.
            if (line.size() != 7 + 8 * now.size())
                damaged();
            for (std::size_t i = 0; i < now.size(); ++i)
                if (line.compare(7 + 8 * i, 8, hex(now[i], 8)) != 0)
                    fatalError("[ERROR] --resume refused: the input tile %s has changed (its size or modification "
                               "time) since the journal %s was written\n",
                               tiles.tileNames.c_str(i), path.c_str());
        }
        ++slice;
        more = lines.next(line);
        ++lineNumber;
    }
    // Fewer "inputs" lines than slices: the journal does not cover the whole input.
    if (head.inputs && slice != head.inputs->slices.size())
        damaged();

    for (; more; more = lines.next(line), ++lineNumber) {
        char word[8] = {0};
        long long unit = -1;
        char stamp[17] = {0};
        char end = 0;
        int pass = -1;
        // The result is 3 only if nothing follows the stamp, because the final %c would otherwise
        // match and make it 4. The widths 7 and 16 leave room for the terminators.
        if (std::sscanf(line.c_str(), "done %7s %lld %16s%c", word, &unit, stamp, &end) == 3)
            for (int p = 0; p < passCount; ++p)
                if (std::strcmp(word, passWords[p]) == 0)
                    pass = p;
        // Rebuilding the line and comparing it refuses spellings that sscanf tolerates: "done z
        // 07" is read as unit 7, but the rebuilt text says "done z 7". The range check keeps the
        // indexes below inside their arrays.
        if (pass < 0 || unit < 0 || unit >= head.units[pass] || std::strlen(stamp) != 16 ||
            line != std::string("done ") + word + " " + std::to_string(unit) + " " + stamp)
            damaged();
        char* stampEnd = nullptr;
        const std::uint64_t value = std::strtoull(stamp, &stampEnd, 16);
        if (*stampEnd != '\0')
            damaged();
        const std::size_t at = static_cast<std::size_t>(unit);
        // A unit can have several lines, for instance when it was done again after its tiles had
        // changed. It is counted once, and its last stamp holds.
        if (!doneUnits[pass][at])
            ++doneCount[pass];
        doneUnits[pass][at] = 1;
        stamps[pass][at] = value;
    }
    if (lines.failed())
        fatalError("[ERROR] Failed to read the journal %s\n", path.c_str());

    descriptor = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (descriptor < 0)
        fatalError("[ERROR] Failed to open the journal %s: %s\n", path.c_str(), std::strerror(errno));
    // Cuts off a last line without an end, so that the next record starts on a line of its own:
    // with 500 whole bytes in a file of 512, the last 12 go.
    if (lines.whole() != status.st_size && ftruncate(descriptor, static_cast<off_t>(lines.whole())) != 0)
        fatalError("[ERROR] Failed to write the journal %s: %s\n", path.c_str(), std::strerror(errno));
    tookOver = true;
}

// Takes the stamp from the files as they are now, so the unit's tiles must already be in place.
// Without unitTiles every unit gets the same stamp. Runs on several workers at once and without
// the lock, so unitTiles must allow that.
std::uint64_t Journal::unitStamp(int pass, long long unit) const
{
    Digest digest;
    if (unitTiles)
        for (const std::string& name : unitTiles(pass, unit))
            addFileStamp(digest, name.c_str());
    return digest.state;
}

// Takes back the done mark of each unit whose tiles are gone or differ from their recorded stamp,
// and returns how many: of 10 done units with 2 changed, 8 stay done and 2 is returned.
long long Journal::checkDoneUnits(int pass)
{
    std::vector<long long> done;
    for (std::size_t unit = 0; unit < doneUnits[pass].size(); ++unit)
        if (doneUnits[pass][unit])
            done.push_back(static_cast<long long>(unit));
    // One char per unit, not vector<bool>, whose packed bits would have several workers writing to
    // the same byte.
    std::vector<char> changedUnits(done.size(), 0);
    runOnWorkers(done.size() > 1 ? workers : 1, done.size(), [&](std::size_t i) {
        changedUnits[i] = unitStamp(pass, done[i]) != stamps[pass][static_cast<std::size_t>(done[i])];
    });
    long long redone = 0;
    const std::lock_guard<std::mutex> held(lock);
    for (std::size_t i = 0; i < done.size(); ++i)
        if (changedUnits[i]) {
            doneUnits[pass][static_cast<std::size_t>(done[i])] = 0;
            --doneCount[pass];
            ++redone;
        }
    return redone;
}

// Marks the units in memory only; no lines are added to the file. A later waitForEveryUnit for
// this pass returns at once.
void Journal::takeEveryUnitAsDone(int pass)
{
    const std::lock_guard<std::mutex> held(lock);
    doneUnits[pass].assign(doneUnits[pass].size(), 1);
    doneCount[pass] = static_cast<long long>(doneUnits[pass].size());
}

// Reads the state of each tile file, so the callers run it before taking the lock or with the lock
// released.
std::string Journal::recordLines(const std::vector<std::pair<int, long long>>& units) const
{
    std::string lines;
    for (const auto& [pass, unit] : units)
        lines += std::string("done ") + passWords[pass] + " " + std::to_string(unit) + " " +
                 hex(unitStamp(pass, unit), 16) + "\n";
    return lines;
}

// The caller holds the lock, which keeps the lines of different threads apart and guards the
// counts.
void Journal::append(const std::string& lines, const std::vector<std::pair<int, long long>>& units)
{
    // After remove() there is no file, and further records are dropped.
    if (descriptor < 0)
        return;
    std::size_t written = 0;
    while (written < lines.size()) {
        // write may take only part of the text, so the loop goes on from what is already written.
        const ssize_t count = ::write(descriptor, lines.data() + written, lines.size() - written);
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            fatalError("[ERROR] Failed to write the journal %s: %s\n", path.c_str(),
                       std::strerror(count < 0 ? errno : ENOSPC));
        written += static_cast<std::size_t>(count);
    }
    // Marked only after the lines are written, so a thread woken from waitForEveryUnit finds them
    // in the file. A unit recorded twice is counted once.
    for (const auto& [pass, unit] : units) {
        const std::size_t at = static_cast<std::size_t>(unit);
        if (!doneUnits[pass][at])
            ++doneCount[pass];
        doneUnits[pass][at] = 1;
    }
    changed.notify_all();
}

void Journal::record(int pass, long long unit)
{
    const std::vector<std::pair<int, long long>> units = {{pass, unit}};
    const std::string lines = recordLines(units);
    const std::lock_guard<std::mutex> held(lock);
    append(lines, units);
}

// Only queues the unit, so the caller waits for no file access.
void Journal::recordLater(int pass, long long unit)
{
    const std::lock_guard<std::mutex> held(lock);
    queued.emplace_back(pass, unit);
    // Started at the first call and under the lock, so two callers cannot both start a writer.
    if (!writer.joinable())
        writer = std::thread([this] { writeInTurn(); });
    changed.notify_all();
}

void Journal::waitForEveryUnit(int pass)
{
    std::unique_lock<std::mutex> held(lock);
    changed.wait(held, [&] {
        // A removed journal also ends the wait, since no more records will be counted.
        return descriptor < 0 || doneCount[pass] == static_cast<long long>(doneUnits[pass].size());
    });
}

void Journal::writeInTurn()
{
    std::unique_lock<std::mutex> held(lock);
    for (;;) {
        changed.wait(held, [this] { return ending || !queued.empty(); });
        // Reached with an empty queue only when `ending` is set, so whatever is still queued at
        // the end is written first.
        if (queued.empty())
            return;
        std::vector<std::pair<int, long long>> units;
        // Takes the whole queue at once, so that others can go on queueing while the stamps are
        // read without the lock.
        units.swap(queued);
        // Tells remove() that a batch has left the queue but is not in the file yet.
        writing = true;
        held.unlock();
        const std::string lines = recordLines(units);
        held.lock();
        writing = false;
        append(lines, units);
    }
}

void Journal::remove()
{
    std::unique_lock<std::mutex> held(lock);
    // The records asked for before are written first.
    changed.wait(held, [this] { return queued.empty() && !writing; });
    if (descriptor >= 0)
        ::close(descriptor);
    // Turns later appends into no-ops, releases those in waitForEveryUnit and keeps the destructor
    // from closing the descriptor again.
    descriptor = -1;
    changed.notify_all();
    ::unlink(path.c_str());
}

DurableUnits::DurableUnits(const std::string folders[passCount], std::function<void(int, long long)> recordUnit)
    : record(std::move(recordUnit))
{
    // A folder that cannot be opened leaves -1 here, and recordInTurn then syncs every file system
    // instead.
    for (int pass = 0; pass < passCount; ++pass)
        folderDescriptors[pass] = ::open(folders[pass].c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // Started last, because the thread reads the descriptors without a lock.
    syncer = std::thread([this] { recordInTurn(); });
}

DurableUnits::~DurableUnits()
{
    // The thread still uses the folder descriptors, so it must end before they are closed.
    finish();
    for (const int folder : folderDescriptors)
        if (folder >= 0)
            ::close(folder);
}

// Only queues the unit. Its tiles must already have their final names, and the call must come
// before finish(), after which no thread empties the queue.
void DurableUnits::written(int pass, long long unit)
{
    const std::lock_guard<std::mutex> held(lock);
    pending.emplace_back(pass, unit);
    changed.notify_one();
}

// Returns once every queued unit has been synced and recorded. A second call, such as the
// destructor's, finds the thread already joined and does nothing more.
void DurableUnits::finish()
{
    {
        const std::lock_guard<std::mutex> held(lock);
        finishing = true;
        changed.notify_one();
    }
    if (syncer.joinable())
        syncer.join();
}

void DurableUnits::recordInTurn()
{
    std::unique_lock<std::mutex> held(lock);
    for (;;) {
        changed.wait(held, [this] { return finishing || !pending.empty(); });
        if (pending.empty())
            return;
        std::vector<std::pair<int, long long>> units;
        // Units that arrive during a sync gather for the next round, so a slow disk leads to
        // larger batches rather than more syncs.
        units.swap(pending);
        held.unlock();
        // Every tile of these units was renamed into place before they came
        // here; one sync of each file system they are on puts them on disk.
        bool synced[passCount] = {false, false, false};
        for (const auto& unit : units) {
            const int pass = unit.first;
            // One sync per pass and batch is enough: with five units of one pass, the first syncs
            // and the other four are skipped.
            if (synced[pass])
                continue;
            if (folderDescriptors[pass] < 0 || syncfs(folderDescriptors[pass]) != 0)
                sync();
            synced[pass] = true;
        }
        // Only after the syncs: a record made earlier could survive a power failure that its tiles
        // did not. The lock is free here, so written() does not wait for the callback.
        for (const auto& [pass, unit] : units)
            record(pass, unit);
        held.lock();
    }
}
