// The parser against tables of command lines: option values, `set` flags and
// the exact text of every rejection; the usage text byte for byte.
#include <sched.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "cmdline/options.h"

namespace {

// What the parser prints after "invalid option" for an unknown word that starts with "--". It is
// compared byte for byte, so a new option changes this text as well, at its place in the order.
const char* const possibleOptions =
    "possible options are:\n"
    "  in\n  out\n  xySigma\n  zSigma\n  header\n  scratchHeader\n  ext\n  channels\n"
    "  threads\n  verbose\n  noCleanUp\n  progress\n  zReject\n  noBlack\n  subDirs\n  xyBlocks\n"
    "  resume\n  compression\n  progressEvery\n  chunks\n  levels\n  help\n  version\n";

// The sixteen options, which the first rows hold.
std::vector<const cmdLineReadable*> sixteen()
{
    // This relies on the order of the table: rows added after the first optionCount are not
    // returned, so the tests that use this list do not see them.
    std::vector<const cmdLineReadable*> table;
    for (int i = 0; i < options::optionCount; ++i)
        table.push_back(options::optionRows()[static_cast<std::size_t>(i)].option);
    return table;
}

// Parses the words from a clean start and returns what the parser wrote to standard error. The
// options are globals, so a test reads their values after the call, and the next call wipes them.
std::string parse(const std::vector<std::string>& words)
{
    options::resetToDefaults();
    // The parser takes char pointers that are not const, so it gets writable copies. The copies
    // must not be added to or moved once the pointers are taken, because a short string holds its
    // characters inside itself.
    std::vector<std::string> copies = words;
    std::vector<char*> pointers;
    for (std::string& word : copies)
        pointers.push_back(&word[0]);
    testing::internal::CaptureStderr();
    // The words start at the first argument; no program name stands before them.
    parseCommandLine(static_cast<int>(pointers.size()), pointers.data());
    return testing::internal::GetCapturedStderr();
}

TEST(ParseCommandLine, ReadsEveryKindOfOption)
{
    const std::string errors =
        parse({"--in", "volume.txt", "--out", "out.txt", "--xySigma", "2.5", "--zSigma", "1",
               "--header", "h", "--scratchHeader", "s", "--ext", "png", "--channels", "3",
               "--threads", "8", "--verbose", "--noCleanUp", "--progress", "--zReject", "1.5",
               "--noBlack", "--subDirs", "--xyBlocks", "7"});
    EXPECT_EQ(errors, "");
    // The command line above has to name each option of the list, flags included, for this to
    // hold.
    for (const cmdLineReadable* option : sixteen())
        EXPECT_TRUE(option->set) << option->name;
    EXPECT_EQ(options::in.value, "volume.txt");
    EXPECT_EQ(options::out.value, "out.txt");
    // 2.5, 1 and 1.5 have exact binary forms, so the floats can be compared for equality.
    EXPECT_EQ(options::xySigma.value, 2.5f);
    EXPECT_EQ(options::zSigma.value, 1.0f);
    EXPECT_EQ(options::header.value, "h");
    EXPECT_EQ(options::scratchHeader.value, "s");
    EXPECT_EQ(options::ext.value, "png");
    EXPECT_EQ(options::channels.value, 3);
    EXPECT_EQ(options::threads.value, 8);
    EXPECT_EQ(options::zReject.value, 1.5f);
    EXPECT_EQ(options::xyBlocks.value, 7);
}

TEST(ParseCommandLine, DefaultsWhenNothingIsGiven)
{
    EXPECT_EQ(parse({}), "");
    for (const cmdLineReadable* option : sixteen())
        EXPECT_FALSE(option->set) << option->name;
    EXPECT_EQ(options::xySigma.value, 0.0f);
    EXPECT_EQ(options::zSigma.value, 0.0f);
    EXPECT_EQ(options::channels.value, 1);
    EXPECT_EQ(options::threads.value, 1);
    EXPECT_EQ(options::zReject.value, 2.0f);
    EXPECT_EQ(options::xyBlocks.value, 4);
    // With --ext not given, the extension comes from tileExtension().
    EXPECT_EQ(tileExtension(), "tiff");
}

// A command line and the whole text it must bring on standard error. The label also becomes part
// of the test's name, so it must be unique and made of letters, digits or underscores.
struct RejectionCase {
    const char* label;
    std::vector<std::string> words;
    std::string expectedErrors;
};

// GoogleTest finds this by the type of its argument and prints the label in failure messages
// instead of the bytes of the struct.
void PrintTo(const RejectionCase& test, std::ostream* stream) { *stream << test.label; }

class ParserRejections : public testing::TestWithParam<RejectionCase> {};

TEST_P(ParserRejections, ReportsExactly)
{
    // The whole text is compared, so a further message or a missing line end fails as well.
    EXPECT_EQ(parse(GetParam().words), GetParam().expectedErrors);
}

// An unknown option does not take the word after it: for "--In x" both words are named, and only
// the one with dashes brings the list. "--verbose=1" is looked up as one name, and a bare "--"
// does not end the options but is rejected like an unknown one.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParserRejections,
    testing::Values(
        RejectionCase{"WrongCase", {"--In", "x"},
                      std::string("invalid option: --In\n") + possibleOptions +
                          "invalid option: x\n  options must start with a '--'\n"},
        RejectionCase{"FlagWithValue", {"--verbose=1"},
                      std::string("invalid option: --verbose=1\n") + possibleOptions},
        RejectionCase{"BareDashes", {"--"}, std::string("invalid option: --\n") + possibleOptions},
        RejectionCase{"NoDashes", {"in"}, "invalid option: in\n  options must start with a '--'\n"},
        RejectionCase{"SingleDash", {"-in"}, "invalid option: -in\n  options must start with a '--'\n"},
        RejectionCase{"WordAfterFlag", {"--verbose", "3"},
                      "invalid option: 3\n  options must start with a '--'\n"}),
    [](const testing::TestParamInfo<RejectionCase>& param) { return std::string(param.param.label); });

TEST(ParseCommandLine, RejectedWordsDoNotStopTheParse)
{
    // --threads follows directly on an unknown option and --in on a stray word, so the parser must
    // drop one word at a time to read both values.
    parse({"--bogus", "--threads", "3", "stray", "--in", "v.txt"});
    EXPECT_EQ(options::threads.value, 3);
    EXPECT_TRUE(options::in.set);
    EXPECT_EQ(options::in.value, "v.txt");
}

TEST(ParseCommandLine, NumbersConvertLikeTheCLibrary)
{
    // As with atoi, the leading digits count and the rest is ignored: "4x" gives 4 and "x" gives
    // 0. The option is marked set either way, so set says that it was given, not that its value
    // made sense.
    parse({"--threads", "4x"});
    EXPECT_TRUE(options::threads.set);
    EXPECT_EQ(options::threads.value, 4);
    parse({"--threads", "x"});
    EXPECT_TRUE(options::threads.set);
    EXPECT_EQ(options::threads.value, 0);
    parse({"--xySigma", "1.25e1junk"});
    EXPECT_EQ(options::xySigma.value, 12.5f);
    parse({"--zSigma", "0.1"});
    // 0.1 has no exact binary form; the expected value is the double rounded to float, not the
    // double itself.
    EXPECT_EQ(options::zSigma.value, static_cast<float>(0.1));
}

TEST(ParseCommandLine, NumericOptionsKeepTheirWord)
{
    // The converted value alone cannot tell "abc" from "0", so the word is kept beside it. An
    // empty word counts as given too: xyBlocks becomes 0 and not its default of 4.
    parse({"--threads", "4x", "--xySigma", "abc", "--xyBlocks", ""});
    EXPECT_EQ(options::threads.word, "4x");
    EXPECT_EQ(options::xySigma.word, "abc");
    EXPECT_EQ(options::xyBlocks.word, "");
    EXPECT_EQ(options::xyBlocks.value, 0);
    // The reset at the start of a parse must clear the words too, or a check of the word would see
    // that of an earlier command line.
    parse({});
    EXPECT_EQ(options::threads.word, "");
    EXPECT_EQ(options::xySigma.word, "");
}

// Two separate judgements of a word: whether it is an integer that fits, and whether all of it
// reads as a number. "2.5" is a number but no integer, and "2147483648" is an integer one past the
// largest 32-bit int, so it is out of range yet still a number.
TEST(NumberWords, IntegersAndNumbersReadWhole)
{
    struct Case {
        const char* word;
        IntegerWord integer;
        bool number;
    };
    // Spaces on either side are refused, although strtol would skip a leading one, and junk after
    // the digits fails both judgements. A sign or leading zeros are allowed. "nan" and "-inf"
    // count as numbers here, so a caller that needs a finite value must check for that itself.
    const Case cases[] = {
        {"4", IntegerWord::whole, true},
        {"-12", IntegerWord::whole, true},
        {"+3", IntegerWord::whole, true},
        {"007", IntegerWord::whole, true},
        {"2147483647", IntegerWord::whole, true},
        {"-2147483648", IntegerWord::whole, true},
        {"2147483648", IntegerWord::outOfRange, true},
        {"99999999999999999999999", IntegerWord::outOfRange, true},
        {"4x", IntegerWord::notAnInteger, false},
        {"x", IntegerWord::notAnInteger, false},
        {"", IntegerWord::notAnInteger, false},
        {" 4", IntegerWord::notAnInteger, false},
        {"4 ", IntegerWord::notAnInteger, false},
        {"-", IntegerWord::notAnInteger, false},
        {"2.5", IntegerWord::notAnInteger, true},
        {"1e3", IntegerWord::notAnInteger, true},
        {".5", IntegerWord::notAnInteger, true},
        {"nan", IntegerWord::notAnInteger, true},
        {"-inf", IntegerWord::notAnInteger, true},
        {"1.25e1junk", IntegerWord::notAnInteger, false},
    };
    for (const Case& entry : cases) {
        SCOPED_TRACE(std::string("\"") + entry.word + "\"");
        EXPECT_EQ(readIntegerWord(entry.word), entry.integer);
        EXPECT_EQ(isWholeNumber(entry.word), entry.number);
    }
}

TEST(ParseCommandLine, ValuedOptionTakesTheNextWordWhateverItIs)
{
    // A valued option takes its next word without looking at it, so "--verbose" becomes the name
    // of the output and the flag stays unset.
    EXPECT_EQ(parse({"--out", "--verbose"}), "");
    EXPECT_EQ(options::out.value, "--verbose");
    EXPECT_FALSE(options::verbose.set);
}

// Left alone, but named on standard error as a rejected word is; a flag
// as the last word is no loss.
TEST(ParseCommandLine, ValuedOptionAsLastWordIsLeftAloneAndNamed)
{
    for (const char* name : {"--xySigma", "--zReject", "--threads", "--in", "--header"}) {
        EXPECT_EQ(parse({name}), std::string("missing value: ") + name + "\n");
        // A missing value must leave set false, or the option would pass for one that was given.
        for (const cmdLineReadable* option : sixteen())
            EXPECT_FALSE(option->set) << name << " " << option->name;
    }
    EXPECT_EQ(options::xySigma.value, 0.0f);
    EXPECT_EQ(options::zReject.value, 2.0f);
    // The options read before the incomplete one keep their values.
    EXPECT_EQ(parse({"--in", "v.txt", "--zSigma", "2", "--xySigma"}), "missing value: --xySigma\n");
    EXPECT_EQ(options::in.value, "v.txt");
    EXPECT_EQ(options::zSigma.value, 2.0f);
    EXPECT_FALSE(options::xySigma.set);
    for (const char* flag : {"--verbose", "--resume", "--subDirs"})
        EXPECT_EQ(parse({"--in", "v.txt", flag}), "") << flag;
}

// Every row's default comes back whatever the parse before set.
TEST(ParseCommandLine, ResetRestoresEveryRowsDefault)
{
    // The command line is built from the table itself, so a new row is covered without a change
    // here.
    std::vector<std::string> words;
    for (const options::OptionRow& row : options::optionRows()) {
        words.push_back("--" + row.option->name);
        // Only valued options get a word; after a flag the "7" would be rejected as a stray word.
        // It serves for text and number options alike, since the parser stores a value without
        // judging whether it suits the option.
        if (row.option->takesValue())
            words.push_back("7");
    }
    EXPECT_EQ(parse(words), "");
    for (const options::OptionRow& row : options::optionRows())
        EXPECT_TRUE(row.option->set) << row.option->name;
    // Called directly rather than through parse, so that the reset alone accounts for the values
    // below.
    options::resetToDefaults();
    for (const options::OptionRow& row : options::optionRows())
        EXPECT_FALSE(row.option->set) << row.option->name;
    EXPECT_EQ(options::in.value, "");
    EXPECT_EQ(options::xySigma.value, 0.0f);
    EXPECT_EQ(options::channels.value, 1);
    EXPECT_EQ(options::threads.value, 1);
    EXPECT_EQ(options::zReject.value, 2.0f);
    EXPECT_EQ(options::xyBlocks.value, 4);
    EXPECT_EQ(options::threads.word, "");
}

TEST(ParseCommandLine, LaterValueWins)
{
    // A repeated option is no error; the last value replaces the one before.
    parse({"--header", "first", "--header", "second", "--xyBlocks", "2", "--xyBlocks", "9"});
    EXPECT_EQ(options::header.value, "second");
    EXPECT_EQ(options::xyBlocks.value, 9);
}

TEST(ParseCommandLine, LongNamesAndValuesAreKeptWhole)
{
    // The value must come back with all its 5000 characters, and the unknown name of 3000 more
    // must not disturb it.
    const std::string longValue(5000, 'v');
    parse({"--in", longValue, std::string("--") + std::string(3000, 'x')});
    EXPECT_EQ(options::in.value, longValue);
}

TEST(PrintValue, FormatsEachKind)
{
    // Floats print with six decimals, so 2 reads "2.000000", as the usage text also shows them; a
    // flag has no value and prints as nothing.
    parse({"--threads", "12", "--xySigma", "2", "--ext", "png", "--verbose"});
    EXPECT_EQ(options::threads.printValue(), "12");
    EXPECT_EQ(options::xySigma.printValue(), "2.000000");
    EXPECT_EQ(options::ext.printValue(), "png");
    EXPECT_EQ(options::verbose.printValue(), "");
}

// The two requests are flags beside the table: found wherever an option may
// stand, never as the value of a valued option, and not in the list of
// possible options.
TEST(ParseCommandLine, HelpAndVersionRequests)
{
    // Words with the two requests they must raise and the text expected on standard error.
    struct Case {
        std::vector<std::string> words;
        bool help, version;
        std::string errors;
    };
    // Both requests may be raised by one command line. "-h" is a word of its own and not a prefix:
    // "-help" is rejected for its single dash. After --out or --ext the same words are plain
    // values and raise nothing.
    const Case cases[] = {
        {{"--help"}, true, false, ""},
        {{"-h"}, true, false, ""},
        {{"--version"}, false, true, ""},
        {{"--in", "v.txt", "--version", "--help"}, true, true, ""},
        {{"--out", "--help"}, false, false, ""},
        {{"--ext", "-h"}, false, false, ""},
        {{"--verbose", "-h", "--version"}, true, true, ""},
        {{"--Help"}, false, false, std::string("invalid option: --Help\n") + possibleOptions},
        {{"-help"}, false, false, "invalid option: -help\n  options must start with a '--'\n"},
        {{"-v"}, false, false, "invalid option: -v\n  options must start with a '--'\n"},
    };
    for (const Case& c : cases) {
        std::string line;
        for (const std::string& word : c.words)
            line += word + " ";
        SCOPED_TRACE(line);
        EXPECT_EQ(parse(c.words), c.errors);
        EXPECT_EQ(options::help.set, c.help);
        EXPECT_EQ(options::version.set, c.version);
    }
    // The request that was not raised must have become the value instead.
    parse({"--out", "--help"});
    EXPECT_EQ(options::out.value, "--help");
}

// The expected usage text with its five changing values filled in. The sigmas come as text because
// they are shown the way printValue writes them; the remaining defaults, such as tiff and lzw, are
// fixed.
std::string usageText(const char* sigmaXY, const char* sigmaZ, int threads, int channels, int blocks)
{
    char lines[2048];
    // snprintf cuts the text at the size of the buffer, so a usage text that grows past 2047
    // characters needs a larger one.
    std::snprintf(lines, sizeof lines,
                  "Usage prog:\n"
                  "\t --in <input image file>\n"
                  "\t[--out <output file list>]\n"
                  "\t[--header <output file header>]\n"
                  "\t[--ext <output file extension>=tiff]\n"
                  "\t[--scratchHeader <temporary file header>]\n"
                  "\t[--xySigma <in-slice gaussian standard deviation>=%s]\n"
                  "\t[--zSigma <cross-slice gaussian standard deviation>=%s]\n"
                  "\t[--threads <parallelization threads>=%d]\n"
                  "\t[--channels <output channels>=%d]\n"
                  "\t[--zReject <z-rejection standard deviation>]\n"
                  "\t[--xyBlocks <number of blocks for xy-smoothing>=%d]\n"
                  "\t[--subDirs]\n\t[--noBlack]\n\t[--noCleanUp]\n\t[--progress]\n\t[--verbose]\n\t[--resume]\n"
                  "\t[--compression <TIFF compression: lzw, zstd, deflate or none>=lzw]\n"
                  "\t[--progressEvery <seconds between lines of the run's state>]\n"
                  "\t[--chunks <Zarr chunk shape Z,Y,X>]\n\t[--levels <Zarr pyramid levels>]\n"
                  "\t[--help]\n\t[--version]\n",
                  sigmaXY, sigmaZ, threads, channels, blocks);
    return lines;
}

TEST(PrintUsage, ShowsDefaultsAndGivenValues)
{
    parse({});
    testing::internal::CaptureStdout();
    printUsage("prog");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), usageText("0.000000", "0.000000", 1, 1, 4));

    // --ext png and --zReject 5 are given but must not show: the extension line keeps "=tiff", and
    // the line of zReject has no value. The other given values replace the defaults, even a 0 for
    // xyBlocks.
    parse({"--xySigma", "2", "--ext", "png", "--threads", "6", "--channels", "3", "--xyBlocks", "0",
           "--zReject", "5"});
    testing::internal::CaptureStdout();
    printUsage("prog");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), usageText("2.000000", "0.000000", 6, 3, 0));
}

TEST(WorkerCount, FallsBackToEveryProcessorBelowOne)
{
    parse({"--threads", "3"});
    EXPECT_EQ(workerCount(), 3);
    // Every processor this process may run on: the affinity mask, which a
    // batch system may narrow, counted independently here.
    cpu_set_t allowed;
    // Process 0 means the caller. The call fails if the kernel's mask is larger than cpu_set_t,
    // and the count below would then be meaningless, so the test stops here.
    ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
    const int processors = CPU_COUNT(&allowed);
    // Zero and negative counts mean the same: one worker for each processor allowed.
    parse({"--threads", "0"});
    EXPECT_EQ(workerCount(), processors);
    parse({"--threads", "-5"});
    EXPECT_EQ(workerCount(), processors);
}

TEST(WorkerCount, MostWorkersIsFourPerProcessorUpTo1024)
{
    parse({"--threads", "0"});
    // With --threads 0 this is the number of processors, as the test above establishes. 8
    // processors allow 32 workers; 300 would give 1200 and are held to 1024.
    const int processors = workerCount();
    EXPECT_EQ(mostWorkers(), std::min(1024, 4 * processors));
}

}  // namespace
