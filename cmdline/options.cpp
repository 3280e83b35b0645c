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

int cmdLineReadable::readArgs(char* const*, int)
{
    set = true;
    return 0;
}

std::string cmdLineReadable::printValue() const { return std::string(); }

cmdLineInt::cmdLineInt(const char* optionName, int defaultValue)
    : cmdLineReadable(optionName), value(defaultValue) {}

int cmdLineInt::readArgs(char* const* words, int remaining)
{
    if (remaining <= 0)
        return 0;
    value = std::atoi(words[0]);
    word = words[0];
    set = true;
    return 1;
}

std::string cmdLineInt::printValue() const { return std::to_string(value); }

cmdLineFloat::cmdLineFloat(const char* optionName, float defaultValue)
    : cmdLineReadable(optionName), value(defaultValue) {}

int cmdLineFloat::readArgs(char* const* words, int remaining)
{
    if (remaining <= 0)
        return 0;
    value = static_cast<float>(std::atof(words[0]));
    word = words[0];
    set = true;
    return 1;
}

std::string cmdLineFloat::printValue() const
{
    const int length = std::snprintf(nullptr, 0, "%f", value);
    std::string text(static_cast<size_t>(length) + 1, '\0');
    std::snprintf(&text[0], text.size(), "%f", value);
    text.resize(static_cast<size_t>(length));
    return text;
}

cmdLineString::cmdLineString(const char* optionName) : cmdLineReadable(optionName) {}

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

cmdLineString in("in");
cmdLineString out("out");
cmdLineFloat xySigma("xySigma", 0.0f);
cmdLineFloat zSigma("zSigma", 0.0f);
cmdLineString header("header");
cmdLineString scratchHeader("scratchHeader");
cmdLineString ext("ext");
cmdLineInt channels("channels", 1);
cmdLineInt threads("threads", 1);
cmdLineReadable verbose("verbose");
cmdLineReadable noCleanUp("noCleanUp");
cmdLineReadable progress("progress");
cmdLineFloat zReject("zReject", 2.0f);
cmdLineReadable noBlack("noBlack");
cmdLineReadable subDirs("subDirs");
cmdLineInt xyBlocks("xyBlocks", 4);
cmdLineReadable help("help");
cmdLineReadable version("version");
cmdLineReadable resume("resume");
cmdLineString chunks("chunks");
cmdLineInt levels("levels", 0);

cmdLineReadable* const optionTable[optionCount] = {
    &in,       &out,     &xySigma,  &zSigma,   &header,   &scratchHeader,
    &ext,      &channels, &threads, &verbose,  &noCleanUp, &progress,
    &zReject,  &noBlack, &subDirs,  &xyBlocks,
};

void resetToDefaults()
{
    for (cmdLineReadable* option : optionTable)
        option->set = false;
    help.set = false;
    version.set = false;
    resume.set = false;
    chunks.set = false;
    chunks.value.clear();
    levels.set = false;
    levels.value = 0;
    levels.word.clear();
    for (cmdLineInt* option : {&channels, &threads, &xyBlocks})
        option->word.clear();
    for (cmdLineFloat* option : {&xySigma, &zSigma, &zReject})
        option->word.clear();
    in.value.clear();
    out.value.clear();
    header.value.clear();
    scratchHeader.value.clear();
    ext.value.clear();
    xySigma.value = 0.0f;
    zSigma.value = 0.0f;
    channels.value = 1;
    threads.value = 1;
    zReject.value = 2.0f;
    xyBlocks.value = 4;
}

}  // namespace options

namespace {

// The option a word beginning with "--" names: one of the table, in table
// order, then the two request flags and `--resume`; none when the rest of
// the word is no option's whole name.
cmdLineReadable* optionNamed(const char* name)
{
    for (cmdLineReadable* option : options::optionTable)
        if (std::strcmp(name, option->name.c_str()) == 0)
            return option;
    cmdLineReadable* const besides[] = {&options::help, &options::version, &options::resume, &options::chunks,
                                        &options::levels};
    for (cmdLineReadable* request : besides)
        if (std::strcmp(name, request->name.c_str()) == 0)
            return request;
    return nullptr;
}

}  // namespace

void parseCommandLine(int count, char* const* words)
{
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
                i += match->readArgs(words + i, count - i);
            } else {
                std::fprintf(stderr, "invalid option: %s\n", word);
                std::fprintf(stderr, "possible options are:\n");
                for (const cmdLineReadable* option : options::optionTable)
                    std::fprintf(stderr, "  %s\n", option->name.c_str());
            }
        } else {
            std::fprintf(stderr, "invalid option: %s\n", word);
            std::fprintf(stderr, "  options must start with a '--'\n");
            ++i;
        }
    }
}

void printUsage(const char* programName)
{
    using namespace options;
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
    return processors >= 256 ? 1024 : 4 * processors;
}

namespace {

// Whether the word starts as a number may (so that strtol and strtod do not
// skip white space before it).
bool startsLikeANumber(const std::string& word)
{
    return !word.empty() && !std::isspace(static_cast<unsigned char>(word[0]));
}

}  // namespace

IntegerWord readIntegerWord(const std::string& word)
{
    if (!startsLikeANumber(word))
        return IntegerWord::notAnInteger;
    char* end = nullptr;
    errno = 0;
    const long long number = std::strtoll(word.c_str(), &end, 10);
    if (end == word.c_str() || *end != '\0')
        return IntegerWord::notAnInteger;
    return errno == 0 && number >= INT_MIN && number <= INT_MAX ? IntegerWord::whole : IntegerWord::outOfRange;
}

bool isWholeNumber(const std::string& word)
{
    if (!startsLikeANumber(word))
        return false;
    char* end = nullptr;
    std::strtod(word.c_str(), &end);
    return *end == '\0';
}
