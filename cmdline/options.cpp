/*
 * Turns the words of a command line into values held by global option objects, and answers
 * questions derived from them. One table of rows drives the defaults, the name search and the list
 * shown for an unknown option, so the three agree. Defaults are in place before main; the parser
 * then matches a word to a row and hands the following words to that object, which tells how many
 * it took. A bad word does not stop parsing but adds to a report. Numbers are converted leniently,
 * so the strict checks at the end judge the kept word instead.
 */
#include "cmdline/options.h"

#include "base/workers.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

cmdLineReadable::cmdLineReadable(const char* optionName) : name(optionName) {}
cmdLineReadable::~cmdLineReadable() = default;

// A flag holds no value, so the default word is ignored.
void cmdLineReadable::reset(const char*) { set = false; }

// Returning 0 leaves the word after a flag to be read as an option of its own.
int cmdLineReadable::readArgs(char* const*, int)
{
    set = true;
    return 0;
}

std::string cmdLineReadable::printValue() const { return std::string(); }

cmdLineInt::cmdLineInt(const char* optionName) : cmdLineReadable(optionName), value(0) {}

// The word is emptied even when a default is given, so it holds text only from a command line, not
// from the table.
void cmdLineInt::reset(const char* defaultWord)
{
    set = false;
    value = defaultWord ? std::atoi(defaultWord) : 0;
    word.clear();
}

int cmdLineInt::readArgs(char* const* words, int remaining)
{
    if (remaining <= 0)
        return 0;
    // atoi stops at the first character that does not fit: "3x" gives 3, while the word keeps "3x"
    // for readIntegerWord to refuse.
    value = std::atoi(words[0]);
    word = words[0];
    set = true;
    return 1;
}

std::string cmdLineInt::printValue() const { return std::to_string(value); }

cmdLineFloat::cmdLineFloat(const char* optionName) : cmdLineReadable(optionName), value(0.0f) {}

void cmdLineFloat::reset(const char* defaultWord)
{
    set = false;
    value = defaultWord ? static_cast<float>(std::atof(defaultWord)) : 0.0f;
    word.clear();
}

int cmdLineFloat::readArgs(char* const* words, int remaining)
{
    // With no word left nothing changes: the default, or the value of an earlier use of the
    // option, stays.
    if (remaining <= 0)
        return 0;
    value = static_cast<float>(std::atof(words[0]));
    word = words[0];
    set = true;
    return 1;
}

std::string cmdLineFloat::printValue() const
{
    // The first call only measures. For 2 it returns 8, the length of "2.000000"; the buffer gets
    // 9 characters because snprintf also writes a closing null, and the resize drops that again.
    const int length = std::snprintf(nullptr, 0, "%f", value);
    std::string text(static_cast<size_t>(length) + 1, '\0');
    std::snprintf(&text[0], text.size(), "%f", value);
    text.resize(static_cast<size_t>(length));
    return text;
}

cmdLineString::cmdLineString(const char* optionName) : cmdLineReadable(optionName) {}

void cmdLineString::reset(const char* defaultWord)
{
    set = false;
    value = defaultWord ? defaultWord : "";
}

int cmdLineString::readArgs(char* const* words, int remaining)
{
    if (remaining <= 0)
        return 0;
    value = words[0];
    set = true;
    return 1;
}

std::string cmdLineString::printValue() const { return value; }

namespace options {

// Globals of one source file are initialised in order of definition, so these objects must stay
// above defaultsTaken, which calls reset on them before main.
cmdLineString in("in");
cmdLineString out("out");
cmdLineFloat xySigma("xySigma");
cmdLineFloat zSigma("zSigma");
cmdLineString header("header");
cmdLineString scratchHeader("scratchHeader");
cmdLineString ext("ext");
cmdLineInt channels("channels");
cmdLineInt threads("threads");
cmdLineReadable verbose("verbose");
cmdLineReadable noCleanUp("noCleanUp");
cmdLineReadable progress("progress");
cmdLineFloat zReject("zReject");
cmdLineReadable noBlack("noBlack");
cmdLineReadable subDirs("subDirs");
cmdLineInt xyBlocks("xyBlocks");
cmdLineReadable resume("resume");
cmdLineString compression("compression");
cmdLineFloat progressEvery("progressEvery");
cmdLineString chunks("chunks");
cmdLineInt levels("levels");
cmdLineReadable help("help");
cmdLineReadable version("version");

const std::vector<OptionRow>& optionRows()
{
    // An option object without a row here is neither found by the parser nor given its default.
    static const std::vector<OptionRow> rows = {
        {&in, nullptr},
        {&out, nullptr},
        {&xySigma, "0"},
        {&zSigma, "0"},
        {&header, nullptr},
        {&scratchHeader, nullptr},
        {&ext, nullptr},
        {&channels, "1"},
        {&threads, "1"},
        {&verbose, nullptr},
        {&noCleanUp, nullptr},
        {&progress, nullptr},
        {&zReject, "2"},
        {&noBlack, nullptr},
        {&subDirs, nullptr},
        {&xyBlocks, "4"},
        // The later run options.
        {&resume, nullptr},
        {&compression, nullptr},
        {&progressEvery, "0"},
        {&chunks, nullptr},
        {&levels, "0"},
        // The requests.
        {&help, nullptr},
        {&version, nullptr},
    };
    return rows;
}

void resetToDefaults()
{
    for (const OptionRow& row : optionRows())
        row.option->reset(row.defaultWord);
}

namespace {

// The options hold their defaults before main runs.
const bool defaultsTaken = (resetToDefaults(), true);

}  // namespace

}  // namespace options

namespace {

// The option a word beginning with "--" names, searched in row order; none
// when the rest of the word is no option's whole name.
cmdLineReadable* optionNamed(const char* name)
{
    // The comparison is exact, so case matters and abbreviations do not match.
    for (const options::OptionRow& row : options::optionRows())
        if (std::strcmp(name, row.option->name.c_str()) == 0)
            return row.option;
    return nullptr;
}

}  // namespace

// Parsing does not reset anything first, so a second command line adds to the first unless
// resetToDefaults runs between them. When an option is repeated, the last value wins.
std::string readCommandLine(int count, char* const* words)
{
    std::string report;
    int i = 0;
    while (i < count) {
        const char* word = words[i];
        if (std::strcmp(word, "-h") == 0) {
            options::help.set = true;
            ++i;
        } else if (word[0] == '-' && word[1] == '-') {
            cmdLineReadable* const match = optionNamed(word + 2);
            ++i;
            if (match) {
                // The index already points past the option name, so reaching the count means that
                // no value follows. readArgs is still called below, but with 0 words remaining it
                // takes none.
                if (match->takesValue() && i == count)
                    report += std::string("missing value: ") + word + "\n";
                // The value is taken whatever it looks like: in "--out --resume" the second word
                // becomes the value of the first and resume stays unset.
                i += match->readArgs(words + i, count - i);
            } else {
                // Only the name is skipped. In "--foo 3" the 3 is read next as an option and
                // reported as well.
                report += std::string("invalid option: ") + word + "\n";
                report += "possible options are:\n";
                for (const options::OptionRow& row : options::optionRows())
                    report += "  " + row.option->name + "\n";
            }
        } else {
            report += std::string("invalid option: ") + word + "\n";
            report += "  options must start with a '--'\n";
            ++i;
        }
    }
    return report;
}

void parseCommandLine(int count, char* const* words)
{
    const std::string report = readCommandLine(count, words);
    std::fputs(report.c_str(), stderr);
}

void printUsage(const char* programName)
{
    using namespace options;
    // The numbers shown are the current values, so they are the defaults only while parsing has
    // not changed them.
    std::printf("Usage %s:\n", programName);
    std::printf("\t --%s <input image file>\n", in.name.c_str());
    std::printf("\t[--%s <output file list>]\n", out.name.c_str());
    std::printf("\t[--%s <output file header>]\n", header.name.c_str());
    std::printf("\t[--%s <output file extension>=%s]\n", ext.name.c_str(), "tiff");
    std::printf("\t[--%s <temporary file header>]\n", scratchHeader.name.c_str());
    std::printf("\t[--%s <in-slice gaussian standard deviation>=%f]\n", xySigma.name.c_str(), xySigma.value);
    std::printf("\t[--%s <cross-slice gaussian standard deviation>=%f]\n", zSigma.name.c_str(), zSigma.value);
    std::printf("\t[--%s <parallelization threads>=%d]\n", threads.name.c_str(), threads.value);
    std::printf("\t[--%s <output channels>=%d]\n", channels.name.c_str(), channels.value);
    std::printf("\t[--%s <z-rejection standard deviation>]\n", zReject.name.c_str());
    std::printf("\t[--%s <number of blocks for xy-smoothing>=%d]\n", xyBlocks.name.c_str(), xyBlocks.value);
    std::printf("\t[--%s]\n", subDirs.name.c_str());
    std::printf("\t[--%s]\n", noBlack.name.c_str());
    std::printf("\t[--%s]\n", noCleanUp.name.c_str());
    std::printf("\t[--%s]\n", progress.name.c_str());
    std::printf("\t[--%s]\n", verbose.name.c_str());
    std::printf("\t[--%s]\n", resume.name.c_str());
    std::printf("\t[--%s <TIFF compression: lzw, zstd, deflate or none>=lzw]\n", compression.name.c_str());
    std::printf("\t[--%s <seconds between lines of the run's state>]\n", progressEvery.name.c_str());
    std::printf("\t[--%s <Zarr chunk shape Z,Y,X>]\n", chunks.name.c_str());
    std::printf("\t[--%s <Zarr pyramid levels>]\n", levels.name.c_str());
    std::printf("\t[--%s]\n", help.name.c_str());
    std::printf("\t[--%s]\n", version.name.c_str());
}

std::string versionText() { return std::string("tilesmooth ") + TILESMOOTH_VERSION; }

std::string tileExtension() { return options::ext.set ? options::ext.value : std::string("tiff"); }

int workerCount()
{
    if (options::threads.value >= 1)
        return options::threads.value;
    return processorCount();
}

int mostWorkers()
{
    const int processors = processorCount();
    // The two branches meet without a jump: 255 processors give 1020, and 256 or more give 1024.
    return processors >= 256 ? 1024 : 4 * processors;
}

namespace {

// Whether the word starts as a number may (so that strtol and strtod do not
// skip white space before it).
bool startsLikeANumber(const std::string& word)
{
    // The cast is needed because isspace is undefined for negative values, which a plain char may
    // hold.
    return !word.empty() && !std::isspace(static_cast<unsigned char>(word[0]));
}

}  // namespace

IntegerWord readIntegerWord(const std::string& word)
{
    if (!startsLikeANumber(word))
        return IntegerWord::notAnInteger;
    char* end = nullptr;
    // strtoll sets errno on overflow but does not clear it on success, so an old error would
    // otherwise count against this word.
    errno = 0;
    const long long number = std::strtoll(word.c_str(), &end, 10);
    // Form is judged before range, so a word with trailing text, such as "99999999999x", is not an
    // integer rather than out of range.
    if (end == word.c_str() || *end != '\0')
        return IntegerWord::notAnInteger;
    // The wider type lets values just past 32 bits be seen: 2147483648 converts without error yet
    // exceeds INT_MAX. Words too long even for long long are caught by errno.
    return errno == 0 && number >= INT_MIN && number <= INT_MAX ? IntegerWord::whole : IntegerWord::outOfRange;
}

bool isWholeNumber(const std::string& word)
{
    if (!startsLikeANumber(word))
        return false;
    char* end = nullptr;
    std::strtod(word.c_str(), &end);
    // If strtod converts nothing, end stays on the first character, which is not null because
    // empty words were refused above. So "abc" and "1.5x" fail, while "1e3" passes.
    return *end == '\0';
}
