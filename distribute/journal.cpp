// The journal's text: a first line "tilesmooth journal 1", then
// "setting <option> <value>" lines, "listing <digest>", "units <in-slice>
// <cross-slice> <one-pass>", "path one pass" or "path two passes", and one
// "done xy <unit>", "done z <unit>" or "done one <unit>" line per unit.
// Values are written with "\\" and "\n" escaped. A last line cut short (a
// run killed while appending) is dropped when the journal is taken over.
#include "distribute/journal.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "base/report.h"
#include "base/temporaries.h"

namespace {

const char* const firstLine = "tilesmooth journal 1";
// Indexed by pass number. takeOver reads these words into an eight-byte buffer, so a new one may
// have at most seven characters.
const char* const passWords[passCount] = {"xy", "z", "one"};
// Indexed by onePass: 0 for two passes, 1 for one.
const char* const pathWords[2] = {"path two passes", "path one pass"};

// Used both to write the line and to check it on a resume, so the two cannot drift apart.
std::string unitsLine(const JournalHead& head)
{
    return "units " + std::to_string(head.units[inSlicePass]) + " " + std::to_string(head.units[crossSlicePass]) + " " +
           std::to_string(head.units[streamPass]);
}

// Keeps a value on one line, since the journal is read line by line. The backslash is escaped too,
// so that a real backslash followed by an 'n' is not read back as a line end.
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
        // Pairs are taken from left to right: two backslashes and an 'n' become one backslash and
        // an 'n'. A lone backslash at the very end is kept as it is.
        if (text[i] == '\\' && i + 1 < text.size()) {
            value += text[i + 1] == 'n' ? '\n' : text[i + 1];
            ++i;
        } else {
            value += text[i];
        }
    }
    return value;
}

std::string headText(const JournalHead& head)
{
    // takeOver reads the head in exactly this order; a line added or moved here must be added or
    // moved there as well.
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
            state ^= bytes[i];
            state *= 1099511628211ULL;
        }
    }
    // Each number goes in as eight bytes in the machine's own byte order, so digests agree only
    // between machines that share that order.
    void add(std::int64_t number) { add(&number, sizeof number); }
};

bool readWholeFile(const std::string& path, std::string& text)
{
    std::FILE* file = std::fopen(path.c_str(), "rb");
    // A journal that cannot be opened is no error here: the constructor then starts a new one,
    // even with `resume`.
    if (!file)
        return false;
    char buffer[65536];
    for (std::size_t count; (count = std::fread(buffer, 1, sizeof buffer, file)) > 0;)
        text.append(buffer, count);
    // The error state has to be read before fclose, after which the stream may not be touched.
    const bool failed = std::ferror(file) != 0;
    std::fclose(file);
    if (failed)
        fatalError("[ERROR] Failed to read the journal %s\n", path.c_str());
    return true;
}

}  // namespace

std::string journalPathOf(const std::string& outputDescription) { return outputDescription + ".journal"; }

// Covers the layout, sample sizes and tile names in their order, not the contents of the tiles:
// reordering slices or renaming a tile changes the digest, but new pixels under the same names do
// not.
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
            // The length goes in first so that the borders between names count: "ab", "c" and "a",
            // "bc" would otherwise add the same bytes.
            digest.add(std::int64_t(name.size()));
            digest.add(name.data(), name.size());
        }
    }
    // Sixteen hexadecimal digits, zero-padded, and the terminating NUL.
    char text[17];
    std::snprintf(text, sizeof text, "%016" PRIx64, digest.state);
    return text;
}

Journal::Journal(const std::string& journalPath, const JournalHead& head, bool resume,
                 const std::string& inputDescription)
    : path(journalPath)
{
    // One mark per unit, sized before takeOver, which writes into these vectors by unit number.
    for (int pass = 0; pass < passCount; ++pass)
        doneUnits[pass].assign(static_cast<std::size_t>(head.units[pass]), 0);
    std::string earlier;
    if (resume && readWholeFile(path, earlier)) {
        takeOver(earlier, head, inputDescription);
        return;
    }
    onePass = head.onePass;
    // The head is written to a temporary and renamed into place, so a run killed in the middle
    // does not leave half a head under the journal's name.
    std::FILE* const file = createTemporaryStreamOf(path);
    const std::string text = headText(head);
    if (!file)
        fatalError("[ERROR] Failed to create the journal %s: %s\n", path.c_str(), std::strerror(errno));
    const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
    // fclose comes first in the condition so that the stream is closed even after a short write.
    // It also flushes, so a full disk may show up only here. errno is saved because the removal
    // can change it.
    if (std::fclose(file) != 0 || !written) {
        const int error = errno;
        removeTemporaryOf(path);
        fatalError("[ERROR] Failed to write the journal %s: %s\n", path.c_str(), std::strerror(error));
    }
    if (!renameTemporaryOver(path))
        fatalError("[ERROR] Failed to write the journal %s: %s\n", path.c_str(), std::strerror(errno));
    // Opened again by its final name for the records to come; O_APPEND puts each write at the end
    // of the file.
    descriptor = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (descriptor < 0)
        fatalError("[ERROR] Failed to open the journal %s: %s\n", path.c_str(), std::strerror(errno));
}

Journal::~Journal()
{
    if (descriptor >= 0)
        ::close(descriptor);
}

void Journal::takeOver(const std::string& text, const JournalHead& head, const std::string& inputDescription)
{
    // The whole lines only: a line cut short by a kill is no record.
    const std::size_t whole = text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1;
    // The cut matters because part of a number still reads as a number: "done z 12" cut to "done z
    // 1" would mark the wrong unit as done.
    std::istringstream lines(text.substr(0, whole));
    std::string line;
    if (!std::getline(lines, line) || line != firstLine)
        fatalError("[ERROR] --resume refused: %s is no journal of this tool\n", path.c_str());

    // The head: its settings, each against this run's, then the listing and
    // the unit counts, which follow from the input and the settings.
    std::vector<std::pair<std::string, std::string>> settings;
    // The first letter tells where the settings end, since the listing line that follows starts
    // with 'l'.
    while (lines.peek() == 's' && std::getline(lines, line)) {
        // The name starts at 8, the length of "setting ". In "setting --xySigma 2" the space is
        // found at 17, giving the name "--xySigma" and the value "2". A line shorter than that
        // prefix finds no space and is refused.
        const std::size_t space = line.find(' ', 8);
        if (line.rfind("setting ", 0) != 0 || space == std::string::npos)
            fatalError("[ERROR] --resume refused: the journal %s is damaged at line %zu\n", path.c_str(),
                       settings.size() + 2);
        settings.emplace_back(line.substr(8, space - 8), unescaped(line.substr(space + 1)));
    }
    // Equal counts are required first, so that the loop below can index both lists. Settings are
    // compared by position, so their order must match too.
    if (settings.size() != head.settings.size())
        fatalError("[ERROR] --resume refused: the journal %s was written with other settings than this run's\n",
                   path.c_str());
    for (std::size_t i = 0; i < settings.size(); ++i) {
        if (settings[i].first != head.settings[i].first)
            fatalError("[ERROR] --resume refused: the journal %s was written with other settings than this run's\n",
                       path.c_str());
        if (settings[i].second != head.settings[i].second)
            fatalError("[ERROR] --resume refused: the journal %s was written with %s, this run has %s\n",
                       path.c_str(), shown(settings[i]).c_str(), shown(head.settings[i]).c_str());
    }
    std::string listingLine, countsLine, pathLine;
    std::getline(lines, listingLine);
    std::getline(lines, countsLine);
    std::getline(lines, pathLine);
    // A missing line reads as empty text and fails the comparison, so a journal that ends inside
    // its head is refused as well.
    if (listingLine != "listing " + head.listing || countsLine != unitsLine(head))
        fatalError("[ERROR] --resume refused: the input listing %s is not the one the journal %s was written for\n",
                   inputDescription.c_str(), path.c_str());
    if (pathLine != pathWords[0] && pathLine != pathWords[1])
        fatalError("[ERROR] --resume refused: the journal %s is damaged at line %zu\n", path.c_str(),
                   settings.size() + 4);
    // The path comes from the journal and not from this run's head, so a resumed run can differ
    // from `head.onePass`.
    onePass = pathLine == pathWords[1];

    int lineNumber = 4 + static_cast<int>(head.settings.size());
    while (std::getline(lines, line)) {
        ++lineNumber;
        char word[8] = {0};
        long long unit = -1;
        char end = 0;
        int pass = -1;
        // The %c catches anything after the number: "done xy 5x" converts three items, not two,
        // and leaves pass at -1.
        if (std::sscanf(line.c_str(), "done %7s %lld%c", word, &unit, &end) == 2)
            for (int p = 0; p < passCount; ++p)
                if (std::strcmp(word, passWords[p]) == 0)
                    pass = p;
        // The test of pass comes first because it guards the index into head.units. Building the
        // line anew refuses looser spellings that sscanf accepts, such as "done xy 007" or doubled
        // spaces. A unit recorded twice is accepted and simply marked again.
        if (pass < 0 || unit < 0 || unit >= head.units[pass] || line != std::string("done ") + word + " " +
                                                                        std::to_string(unit))
            fatalError("[ERROR] --resume refused: the journal %s is damaged at line %d\n", path.c_str(), lineNumber);
        doneUnits[pass][static_cast<std::size_t>(unit)] = 1;
    }

    descriptor = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (descriptor < 0)
        fatalError("[ERROR] Failed to open the journal %s: %s\n", path.c_str(), std::strerror(errno));
    // The partial line must go before anything is appended, or the next record would be joined to
    // it. With O_APPEND the next write lands at the new, shorter end.
    if (whole != text.size() && ftruncate(descriptor, static_cast<off_t>(whole)) != 0)
        fatalError("[ERROR] Failed to write the journal %s: %s\n", path.c_str(), std::strerror(errno));
    tookOver = true;
}

void Journal::record(int pass, long long unit)
{
    const std::string line = std::string("done ") + passWords[pass] + " " + std::to_string(unit) + "\n";
    // Held over the whole loop, so that a line written in several pieces is not split by another
    // thread's line.
    const std::lock_guard<std::mutex> held(lock);
    // After remove() the descriptor is -1, and late records are dropped without an error.
    if (descriptor < 0)
        return;
    std::size_t written = 0;
    while (written < line.size()) {
        const ssize_t count = ::write(descriptor, line.data() + written, line.size() - written);
        if (count < 0 && errno == EINTR)
            continue;
        // A write of 0 bytes sets no errno, so it is reported as a full disk instead of looping
        // forever.
        if (count <= 0)
            fatalError("[ERROR] Failed to write the journal %s: %s\n", path.c_str(),
                       std::strerror(count < 0 ? errno : ENOSPC));
        written += static_cast<std::size_t>(count);
    }
}

void Journal::remove()
{
    const std::lock_guard<std::mutex> held(lock);
    if (descriptor >= 0)
        ::close(descriptor);
    // Marks the journal as closed for record() and keeps the destructor from closing the
    // descriptor a second time.
    descriptor = -1;
    ::unlink(path.c_str());
}

DurableUnits::DurableUnits(const std::string folders[passCount], std::function<void(int, long long)> recordUnit)
    : record(std::move(recordUnit))
{
    for (int pass = 0; pass < passCount; ++pass)
        folderDescriptors[pass] = ::open(folders[pass].c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // Started last, because the thread reads the folder descriptors as soon as units arrive. A
    // folder that failed to open stays at -1 and is handled there.
    syncer = std::thread([this] { recordInTurn(); });
}

DurableUnits::~DurableUnits()
{
    // The thread has to end first, since it may still be syncing through the descriptors closed
    // below.
    finish();
    for (const int folder : folderDescriptors)
        if (folder >= 0)
            ::close(folder);
}

void DurableUnits::written(int pass, long long unit)
{
    const std::lock_guard<std::mutex> held(lock);
    // Only queues the unit, so a worker does not wait for the disk.
    pending.emplace_back(pass, unit);
    changed.notify_one();
}

void DurableUnits::finish()
{
    {
        const std::lock_guard<std::mutex> held(lock);
        // Set under the lock, so the change cannot slip in between the thread's test and its
        // sleep, which would lose the wake-up.
        finishing = true;
        changed.notify_one();
    }
    // Makes a second call harmless: the destructor calls finish() again after an explicit call.
    if (syncer.joinable())
        syncer.join();
}

void DurableUnits::recordInTurn()
{
    std::unique_lock<std::mutex> held(lock);
    for (;;) {
        changed.wait(held, [this] { return finishing || !pending.empty(); });
        // Tests the queue and not `finishing`, so units still waiting when the end is asked for
        // are synced and recorded before the thread returns.
        if (pending.empty())
            return;
        std::vector<std::pair<int, long long>> units;
        // Takes the whole batch at once, so that one sync can serve many units while workers go on
        // queueing without the lock being held.
        units.swap(pending);
        held.unlock();
        // Every tile of these units was renamed into place before they came
        // here; one sync of each file system they are on puts them on disk.
        bool synced[passCount] = {false, false, false};
        for (const auto& unit : units) {
            const int pass = unit.first;
            if (synced[pass])
                continue;
            // syncfs flushes the file system the folder is on; without a usable descriptor, or if
            // it fails, sync() covers all of them.
            if (folderDescriptors[pass] < 0 || syncfs(folderDescriptors[pass]) != 0)
                sync();
            synced[pass] = true;
        }
        // Recording comes strictly after the sync. A "done" line written earlier could outlive a
        // crash that lost its tiles, and a resumed run would then skip them.
        for (const auto& [pass, unit] : units)
            record(pass, unit);
        held.lock();
    }
}
