/*
 * Settles the parsed options into one checked RunConfiguration and carries that value between the
 * processes of a job. configurationFromOptions checks the words of the numeric options first, then
 * fills the settings one by one and ends the run on a value it refuses. visitSettings is the one
 * list of settings: writing the message, reading it back and comparing two configurations all walk
 * it, so they agree on the fields and their order. The work settings are outside that list and
 * stay each process's own. passSettingsOf and journalSettingsOf join the settled value with the
 * input grid, since band rows, processing and Zarr layout depend on it.
 */
#include "app/configuration.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/report.h"
#include "cmdline/options.h"
#include "app/zarroutput.h"
#include "distribute/volumemessage.h"
#include "zarr/image.h"

namespace {

// A kernel radius beyond this needs more weights than any volume has
// slices or any tile has pixels across, and would overflow the radius.
constexpr float largestRadius = 1 << 20;

// The parser converts as the C library does ("4x" gives 4, "abc" 0); the
// run takes a value only when its whole word is a number.
void checkNumberWords()
{
    using namespace options;
    // Only form and integer range are checked here; limits such as the allowed channels come
    // later. An option that was not given is skipped, as its value is then the default and no word
    // was typed.
    for (const cmdLineInt* option : {&threads, &channels, &xyBlocks}) {
        if (!option->set)
            continue;
        const IntegerWord word = readIntegerWord(option->word);
        if (word == IntegerWord::notAnInteger)
            fatalError("[ERROR] --%s must be a whole number: \"%s\"\n", option->name.c_str(), option->word.c_str());
        if (word == IntegerWord::outOfRange)
            fatalError("[ERROR] --%s is out of range: \"%s\"\n", option->name.c_str(), option->word.c_str());
    }
    // A sigma's sign and size are left to checkedSigma, and the limits of --progressEvery to
    // configurationFromOptions.
    for (const cmdLineFloat* option : {&xySigma, &zSigma, &zReject, &progressEvery})
        if (option->set && !isWholeNumber(option->word))
            fatalError("[ERROR] --%s must be a number: \"%s\"\n", option->name.c_str(), option->word.c_str());
}

// The warnings of the settling, written or kept.
class Warnings {
public:
    // The string is not owned and must outlive this object; null means that nothing is kept.
    Warnings(std::string* kept, bool written) : into(kept), write(written) {}

    // Keeping and writing are independent: a process that takes its configuration from another
    // keeps its lines without writing them, to compare them first. The line passes through "%s",
    // so a percent sign in it is not read as a format.
    void add(const std::string& line)
    {
        if (into)
            *into += line;
        if (write)
            warningMessage("%s", line.c_str());
    }

private:
    std::string* into;
    bool write;
};

// More workers than this only wait for each other, and very many do not
// start at all.
int checkedWorkerCount(Warnings& warnings)
{
    const int workers = workerCount();
    if (workers <= mostWorkers())
        return workers;
    // The fixed text is about 100 characters and two ints add at most 22, so the line fits.
    char line[200];
    std::snprintf(line, sizeof line,
                  "[WARNING] --threads %d is more than this machine can use: using %d (4 per processor, at most "
                  "1024)\n",
                  workers, mostWorkers());
    warnings.add(line);
    return mostWorkers();
}

// Gives back a sigma whose kernel radius, 3 sigma rounded up, is at most 1048576. A sigma of
// 349525 gives 1048575 and passes; 349526 gives 1048578 and ends the run.
float checkedSigma(const cmdLineFloat& sigma)
{
    // NaN needs a test of its own: it compares false with everything and would pass both limits.
    if (std::isnan(sigma.value) || sigma.value < 0.0f)
        fatalError("[ERROR] --%s must be a non-negative number: %f\n", sigma.name.c_str(), sigma.value);
    // Infinity is stopped here as well, being larger than any radius.
    if (std::ceil(3.0f * sigma.value) > largestRadius)
        fatalError("[ERROR] --%s is too large: %f\n", sigma.name.c_str(), sigma.value);
    return sigma.value;
}

// The text as it can stand in one line of a message: control characters
// and bytes beyond ASCII as \xNN.
std::string printable(const std::string& text)
{
    // A tab becomes \x09 and a two-byte UTF-8 letter becomes two escapes, such as \xc3\xa9. A
    // backslash is kept as it is, so the result is for reading and not for turning back into the
    // text.
    std::string shown;
    for (const char c : text) {
        // Where char is signed, a byte from 0x80 up would be negative, and %02x would print it
        // widened to eight digits, too long for the buffer.
        const unsigned char byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte >= 0x7f) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\x%02x", byte);
            shown += escape;
        } else {
            shown += c;
        }
    }
    return shown;
}

// A name prefix goes into every tile name the description lists, one word
// a name: white space or a control character in it would cut the names
// when the description is read back.
std::string checkedPrefix(const cmdLineString& option)
{
    // Without the option the prefix is empty, whatever value the option object holds.
    if (!option.set)
        return std::string();
    for (const char c : option.value) {
        // isspace and iscntrl are defined only for values of unsigned char and EOF, so a negative
        // char must not reach them.
        const unsigned char byte = static_cast<unsigned char>(c);
        if (std::isspace(byte) || std::iscntrl(byte) || byte == 0x7f)
            fatalError("[ERROR] --%s must not contain white space or control characters: \"%s\"\n",
                       option.name.c_str(), printable(option.value).c_str());
    }
    return option.value;
}

// Every setting of the configuration but its work, each under the option
// that gives it, in one list that the message and the comparison walk.
template <typename Configuration, typename Visit>
void visitSettings(Configuration& configuration, Visit&& visit)
{
    using namespace options;
    // Configuration is deduced as const when the values are only read, and as non-const when the
    // message reader assigns through the same references. A visitor needs an overload for the type
    // of every field listed.
    const auto named = [](const cmdLineReadable& option) { return "--" + option.name; };
    // The order of these calls is the layout of the message, which carries no names. A field that
    // is added, removed or moved changes the bytes, so the processes of a job must share the same
    // list.
    visit(named(in), configuration.input);
    visit(named(out), configuration.writeDescription);
    visit(named(out), configuration.outputDescription);
    visit(named(channels), configuration.channels);
    visit(named(noCleanUp), configuration.keepScratch);
    visit(named(resume), configuration.resume);
    auto& filter = configuration.filter;
    visit(named(xySigma), filter.xySigma);
    visit(named(zSigma), filter.zSigma);
    visit(named(xyBlocks), filter.bandRows);
    // One option may stand for several fields: a difference in either of these two is reported as
    // --zReject.
    visit(named(zReject), filter.window.reject);
    visit(named(zReject), filter.window.zReject);
    visit(named(noBlack), filter.window.noBlack);
    visit(named(header), filter.naming.outputHeader);
    visit(named(scratchHeader), filter.naming.scratchHeader);
    visit(named(ext), filter.naming.extension);
    visit(named(subDirs), filter.naming.subDirs);
    visit(named(compression), filter.compression);
    auto& zarr = configuration.zarr;
    visit(named(in), zarr.input);
    visit(named(out), zarr.output);
    visit(named(chunks), zarr.chunkDepth);
    visit(named(chunks), zarr.chunkHeight);
    visit(named(chunks), zarr.chunkWidth);
    visit(named(levels), zarr.levels);
    visit(named(compression), zarr.coding);
}

// The Zarr options: `--chunks` three whole numbers above 0 joined by
// commas, `--levels` a whole number from 1 to 32; both only with a Zarr
// `--out`.
void settleZarr(RunConfiguration& configuration)
{
    using namespace options;
    // Relies on the output description and the filter's compression being filled in already, and
    // leaves the configuration without Zarr output when the name does not end in .zarr.
    ZarrSettings& zarr = configuration.zarr;
    zarr.input = isZarrFolder(in.value);
    std::string out = configuration.outputDescription;
    // "result.zarr/" is to count as "result.zarr", so trailing slashes go before the ending is
    // tested; a lone "/" is kept.
    while (out.size() > 1 && out.back() == '/')
        out.pop_back();
    // More than five characters are required, so a bare ".zarr" names no Zarr output.
    zarr.output = configuration.writeDescription && out.size() > 5 && out.compare(out.size() - 5, 5, ".zarr") == 0;
    // The trimmed name is stored because the lock path is made by appending ".lock": with the
    // slash left on, the lock file would land inside the folder instead of beside it.
    if (zarr.output)
        configuration.outputDescription = out;
    if ((chunks.set || levels.set) && !zarr.output)
        fatalError("[ERROR] --%s needs --out to name a Zarr folder (ending in .zarr)\n",
                   chunks.set ? "chunks" : "levels");
    if (chunks.set) {
        // For "64,256,128" the commas are found at 2 and 6, which gives the words "64", "256" and
        // "128".
        int sizes[3] = {0, 0, 0};
        std::size_t at = 0;
        for (int k = 0; k < 3; ++k) {
            // The last word runs to the end of the text, so a fourth number is not dropped
            // silently: "1,2,3,4" gives "3,4" as its third word, which is no whole number.
            const std::size_t end = k < 2 ? chunks.value.find(',', at) : chunks.value.size();
            const std::string word = end == std::string::npos ? std::string() : chunks.value.substr(at, end - at);
            // The form is tested before std::stol, which throws on a word that does not start with
            // a number.
            if (readIntegerWord(word) != IntegerWord::whole || std::stol(word) < 1)
                fatalError("[ERROR] --chunks must be three whole numbers above 0, Z,Y,X: \"%s\"\n",
                           chunks.value.c_str());
            sizes[k] = std::stoi(word);
            // After "64,256," this is the size of the text, where substr still works and returns
            // an empty word.
            at = end + 1;
        }
        zarr.chunkDepth = sizes[0], zarr.chunkHeight = sizes[1], zarr.chunkWidth = sizes[2];
    }
    // Only a compression that was asked for changes the coding. Without the option the filter
    // holds lzw, the TIFF default, which must neither be refused here nor replace the Zarr default
    // of blosc with zstd.
    if (zarr.output && compression.set) {
        const TiffCompression asked = configuration.filter.compression;
        if (asked == TiffCompression::lzw)
            fatalError("[ERROR] --compression lzw: a Zarr output holds zstd, deflate or none\n");
        zarr.coding = asked == TiffCompression::zstd      ? ZarrSettings::bloscZstd
                      : asked == TiffCompression::deflate ? ZarrSettings::zlib
                                                          : ZarrSettings::raw;
    }
    if (levels.set) {
        // The word is tested as well as the value, because the parser would turn "3x" into 3.
        if (readIntegerWord(levels.word) != IntegerWord::whole || levels.value < 1 || levels.value > 32)
            fatalError("[ERROR] --levels must be a whole number from 1 to 32: \"%s\"\n", levels.word.c_str());
        zarr.levels = levels.value;
    }
}

// The TIFF compression asked for; a choice that no tile of the `--ext`
// format can hold (PNG and JPEG have codecs of their own) ends the run.
TiffCompression checkedCompression(const std::string& extension)
{
    const cmdLineString& option = options::compression;
    // LZW is what TIFF tiles get without the option; journalSettingsOf relies on the same default
    // when it leaves its line out.
    TiffCompression compression = TiffCompression::lzw;
    if (!option.set)
        return compression;
    if (!tiffCompressionNamed(option.value, compression))
        fatalError("[ERROR] --compression must be lzw, zstd, deflate or none: \"%s\"\n", option.value.c_str());
    std::string formatName;
    // The format is judged from a made-up tile name with the extension, which also yields the
    // format's name for the message. This holds for a Zarr output too, so --compression with a PNG
    // extension ends the run there as well.
    if (!formatIsTiff("tile." + extension, &formatName))
        fatalError("[ERROR] --compression %s: %s tiles cannot hold it; it is for TIFF tiles (--ext tif or tiff)\n",
                   option.value.c_str(), formatName.c_str());
    return compression;
}

// The bits travel instead of a decimal text, so the value arrives exactly: 1.0 is sent as
// 0x3f800000. memcpy reads them without breaking the aliasing rules.
std::uint64_t floatBits(float value)
{
    std::uint32_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

// The shortest of the two forms that reads back as the same value.
std::string numberText(float value)
{
    // 0.1 reads back from six digits and stays "0.1", while a third gives "0.333333", another
    // float, and so becomes "0.333333343". Nine significant digits are enough to tell any two
    // floats apart, which the journal and firstDifference need.
    char text[32];
    std::snprintf(text, sizeof text, "%.6g", value);
    if (std::strtof(text, nullptr) != value)
        std::snprintf(text, sizeof text, "%.9g", value);
    return text;
}

std::string flagText(bool on) { return on ? "on" : "off"; }

// These overloads give the texts that firstDifference both compares and shows; the type of the
// field picks one.
std::string valueText(const std::string& value) { return "\"" + printable(value) + "\""; }
// A plain character pointer would choose this overload over the std::string one, since pointer to
// bool is a built-in conversion; pass strings as std::string.
std::string valueText(bool value) { return flagText(value); }
std::string valueText(int value) { return std::to_string(value); }
std::string valueText(float value) { return numberText(value); }
std::string valueText(TiffCompression value) { return tiffCompressionName(value); }

}  // namespace

// The word check comes first because what follows uses the parsed values, where "4x" already looks
// like 4. Warnings are added in a fixed order, channels before threads, since the processes of a
// job compare them as one text.
RunConfiguration configurationFromOptions(std::string* warningsKept, bool writeWarnings)
{
    using namespace options;
    checkNumberWords();
    Warnings warnings(warningsKept, writeWarnings);
    RunConfiguration configuration;
    configuration.input = in.value;
    configuration.writeDescription = out.set;
    configuration.outputDescription = out.value;
    // With --channels 2 the setting keeps its 0, which means as the input is.
    if (channels.set && channels.value != 1 && channels.value != 3)
        warnings.add("[WARNING] Only 1 and 3 channels supported. Defaulting to input type.\n");
    else if (channels.set)
        configuration.channels = channels.value;
    configuration.keepScratch = noCleanUp.set;
    configuration.resume = resume.set;
    if (resume.set && !out.set)
        fatalError("[ERROR] --resume needs --out: the journal is kept beside the output description\n");

    FilterSettings& filter = configuration.filter;
    filter.xySigma = checkedSigma(xySigma);
    filter.zSigma = checkedSigma(zSigma);
    filter.bandRows = xyBlocks.value < 1 ? 1 : xyBlocks.value;
    // Rejection needs the option on the command line; its default never acts.
    filter.window.reject = zReject.set && zReject.value > 0.0f;
    // Stored as 0 when rejection is off, so that a negative --zReject and none at all give equal
    // configurations.
    filter.window.zReject = filter.window.reject ? zReject.value : 0.0f;
    filter.window.noBlack = noBlack.set;
    filter.naming.outputHeader = checkedPrefix(header);
    filter.naming.scratchHeader = checkedPrefix(scratchHeader);
    filter.naming.extension = tileExtension();
    filter.naming.subDirs = subDirs.set;
    // The extension must be settled before this call, which tests the compression against it.
    filter.compression = checkedCompression(filter.naming.extension);

    configuration.work.progress = progress.set;
    configuration.work.verbose = verbose.set;
    configuration.work.workers = checkedWorkerCount(warnings);
    // The range test is written as a negated "inside", so that NaN, which fails both comparisons,
    // is refused too. Without the option the interval stays 0, no such lines.
    if (progressEvery.set) {
        // Below a millisecond the lines would only repeat each other; a day
        // and more is as good as none.
        if (!(progressEvery.value >= 0.001f && progressEvery.value <= 1e6f))
            fatalError("[ERROR] --progressEvery must be a number of seconds from 0.001 to 1000000: \"%s\"\n",
                       progressEvery.word.c_str());
        configuration.work.progressEvery = progressEvery.value;
    }
    // Runs last: it reads the output description and the compression settled above, and may
    // shorten the former.
    settleZarr(configuration);
    return configuration;
}

bool grayProcessing(const RunConfiguration& configuration, const ImageTileGrid3D& input)
{
    return configuration.channels != 0 ? configuration.channels == 1 : input.gray;
}

PassSettings passSettingsOf(const RunConfiguration& configuration, const ImageTileGrid3D& input)
{
    // An empty grid has no first slice to take tile rows from, so the asked band rows stand.
    // Otherwise the smaller count wins: 4 rows asked of a slice with 3 give 3.
    const FilterSettings& filter = configuration.filter;
    PassSettings passes;
    passes.xySigma = filter.xySigma;
    passes.zSigma = filter.zSigma;
    // A band of more tile rows than a slice has is the whole slice.
    passes.bandRows = input.slices.empty() ? filter.bandRows : std::min(filter.bandRows, input.slices[0].rows);
    passes.window = filter.window;
    passes.naming = filter.naming;
    passes.keepScratch = configuration.keepScratch;
    passes.progress = configuration.work.progress;
    passes.verbose = configuration.work.verbose;
    passes.workers = configuration.work.workers;
    // The depth comes from the layout and not from the configuration, where it is 0 when --chunks
    // was not given. The layout is asked for only when the input has slices.
    if (configuration.zarr.output && !input.slices.empty())
        passes.outputSliceGroup = zarrLayoutOf(configuration, input, grayProcessing(configuration, input)).chunkDepth;
    return passes;
}

// Records what takes effect and not what was typed: on slices of 3 tile rows, --xyBlocks 4 and
// --xyBlocks 8 both give "3", so changing between them leaves the journal's settings equal.
std::vector<std::pair<std::string, std::string>> journalSettingsOf(const RunConfiguration& configuration,
                                                                   const ImageTileGrid3D& input)
{
    using namespace options;
    const FilterSettings& filter = configuration.filter;
    const auto named = [](const cmdLineReadable& option) { return "--" + option.name; };
    std::vector<std::pair<std::string, std::string>> settings = {
        {named(xySigma), numberText(filter.xySigma)},
        {named(zSigma), numberText(filter.zSigma)},
        {named(zReject), filter.window.reject ? numberText(filter.window.zReject) : "off"},
        {named(noBlack), flagText(filter.window.noBlack)},
        {named(channels), grayProcessing(configuration, input) ? "1" : "3"},
        {named(xyBlocks), std::to_string(passSettingsOf(configuration, input).bandRows)},
        {named(ext), filter.naming.extension},
        {named(header), filter.naming.outputHeader},
        {named(scratchHeader), filter.naming.scratchHeader},
        {named(subDirs), flagText(filter.naming.subDirs)},
    };
    // Tiles of another compression are other bytes; LZW, the default, adds
    // no line, so the journals of runs without the option stay as they were.
    if (filter.compression != TiffCompression::lzw)
        settings.push_back({named(compression), tiffCompressionName(filter.compression)});
    if (configuration.zarr.output) {
        // The layout's own sizes and levels are written, in place of the zeros that stand for
        // options not given.
        const ZarrImageLayout layout = zarrLayoutOf(configuration, input, grayProcessing(configuration, input));
        settings.push_back({named(chunks), std::to_string(layout.chunkDepth) + "," +
                                               std::to_string(layout.chunkHeight) + "," +
                                               std::to_string(layout.chunkWidth)});
        settings.push_back({named(levels), std::to_string(layout.levels)});
    }
    return settings;
}

std::string configurationMessage(const RunConfiguration& configuration)
{
    MessageWriter message;
    // The option names are ignored and the values go out untagged, so Take must mirror each
    // overload and its width.
    struct Put {
        MessageWriter& to;
        void operator()(const std::string&, const std::string& value) { to.text(value); }
        void operator()(const std::string&, bool value) { to.number(value ? 1 : 0); }
        // A negative int goes out as its 32-bit pattern, -1 as 4294967295, and Take turns it back.
        void operator()(const std::string&, int value) { to.number(static_cast<std::uint32_t>(value)); }
        void operator()(const std::string&, float value) { to.number(floatBits(value)); }
        void operator()(const std::string&, TiffCompression value) { to.number(static_cast<std::uint32_t>(value)); }
    };
    visitSettings(configuration, Put{message});
    return message.bytes;
}

RunConfiguration configurationFromMessage(const std::string& bytes)
{
    MessageReader message(bytes, "configuration message");
    // Each number arrives in 64 bits and is checked against the range of its field before it is
    // narrowed, so that a damaged message cannot pass as another valid setting by losing its high
    // bits.
    struct Take {
        MessageReader& from;
        void operator()(const std::string&, std::string& value) { value = std::string(from.text()); }
        void operator()(const std::string&, bool& value)
        {
            const std::uint64_t word = from.number();
            if (word > 1)
                from.damaged();
            value = word == 1;
        }
        void operator()(const std::string&, int& value)
        {
            const std::uint64_t word = from.number();
            if (word > 0xffffffffu)
                from.damaged();
            value = static_cast<int>(static_cast<std::uint32_t>(word));
        }
        void operator()(const std::string&, float& value)
        {
            const std::uint64_t word = from.number();
            if (word > 0xffffffffu)
                from.damaged();
            const std::uint32_t bits = static_cast<std::uint32_t>(word);
            std::memcpy(&value, &bits, sizeof value);
        }
        void operator()(const std::string&, TiffCompression& value)
        {
            const std::uint64_t word = from.number();
            // The check takes none as the highest value of the enumeration; a choice numbered
            // above it would be refused here.
            if (word > static_cast<std::uint64_t>(TiffCompression::none))
                from.damaged();
            value = static_cast<TiffCompression>(word);
        }
    };
    // The work is not in the message and keeps its defaults; the caller puts its own in.
    RunConfiguration configuration;
    visitSettings(configuration, Take{message});
    message.finish();
    return configuration;
}

// Values are compared by their texts, so a difference can be shown just as it was found: sigmas of
// 2 and 3 give "--xySigma", "2" and "3".
SettingDifference firstDifference(const RunConfiguration& mine, const RunConfiguration& theirs)
{
    // Both walked in the same order: the values of `theirs` first, then
    // those of `mine` compared with them.
    std::vector<std::string> theirTexts;
    visitSettings(theirs, [&theirTexts](const std::string&, const auto& value) {
        theirTexts.push_back(valueText(value));
    });
    SettingDifference difference;
    std::size_t at = 0;
    visitSettings(mine, [&](const std::string& option, const auto& value) {
        const std::string text = valueText(value);
        // The walk cannot stop early, so the empty option name marks that nothing was found yet
        // and keeps later differences from replacing the first.
        if (difference.option.empty() && text != theirTexts[at])
            difference = {option, text, theirTexts[at]};
        // Counts on after a difference too, in step with the other walk; both visit the same
        // number of fields, so the index stays in range.
        ++at;
    });
    return difference;
}
