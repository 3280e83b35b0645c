// The settled configuration: what command lines settle into, the trip to
// the other processes of a job (its message) and the comparison that names
// the first option in which two processes differ.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "app/configuration.h"
#include "cmdline/options.h"
#include "support/testsupport.h"

namespace {

// Takes the words through the same two steps as a command line: parsing into the shared options,
// then settling them. The options outlive the call, so they are reset before, to drop what an
// earlier test left, and after, to leave nothing behind.
RunConfiguration settled(const std::vector<std::string>& words)
{
    options::resetToDefaults();
    // The parser takes mutable char pointers, so it gets copies. The vector must not grow once
    // pointers into its strings are taken. The array starts with the first option, without a
    // program name.
    std::vector<std::string> copies = words;
    std::vector<char*> pointers;
    for (std::string& word : copies)
        pointers.push_back(&word[0]);
    const std::string report = readCommandLine(static_cast<int>(pointers.size()), pointers.data());
    EXPECT_EQ(report, "");
    std::string warnings;
    const RunConfiguration configuration = configurationFromOptions(&warnings, false);
    options::resetToDefaults();
    return configuration;
}

// Defined ahead of commandLines, which copies it during start-up; within one file, such objects
// are initialised in order of definition.
const std::vector<std::string> plain = {"--in", "v.txt"};

// Command lines that between them give every setting a value other than
// its default.
const std::vector<std::vector<std::string>> commandLines = {
    plain,
    {"--in", "dir/v.txt", "--out", "o.txt", "--xySigma", "2.5", "--zSigma", "0.1", "--header", "o",
     "--scratchHeader", "s", "--ext", "png", "--channels", "3", "--threads", "3", "--zReject", "1.5", "--noBlack",
     "--subDirs", "--xyBlocks", "7", "--noCleanUp", "--resume", "--verbose", "--progress"},
    {"--in", "v.txt", "--channels", "1", "--xyBlocks", "-3", "--zReject", "0", "--xySigma", "1e-7", "--ext", "jpg",
     "--header", "out/d\xc3\xa9j\xc3\xa0"},
};

TEST(ConfigurationMessage, TheSettledConfigurationSurvivesTheTrip)
{
    for (const std::vector<std::string>& words : commandLines) {
        std::string line;
        for (const std::string& word : words)
            line += word + " ";
        SCOPED_TRACE(line);
        const RunConfiguration sent = settled(words);
        const RunConfiguration taken = configurationFromMessage(configurationMessage(sent));
        // The comparison under test elsewhere in this file could itself overlook a setting, so the
        // fields are also compared one by one below.
        EXPECT_EQ(firstDifference(taken, sent).option, "");
        EXPECT_EQ(taken.input, sent.input);
        EXPECT_EQ(taken.writeDescription, sent.writeDescription);
        EXPECT_EQ(taken.outputDescription, sent.outputDescription);
        EXPECT_EQ(taken.channels, sent.channels);
        EXPECT_EQ(taken.keepScratch, sent.keepScratch);
        EXPECT_EQ(taken.resume, sent.resume);
        const FilterSettings &a = taken.filter, &b = sent.filter;
        // Compared as bytes, so a value that lost its last bits on the trip, or a zero that
        // changed sign, fails. The third command line's 1e-7 has no exact float and would show a
        // message that rounds.
        EXPECT_EQ(std::memcmp(&a.xySigma, &b.xySigma, sizeof a.xySigma), 0);
        EXPECT_EQ(std::memcmp(&a.zSigma, &b.zSigma, sizeof a.zSigma), 0);
        EXPECT_EQ(a.bandRows, b.bandRows);
        EXPECT_EQ(a.window.reject, b.window.reject);
        EXPECT_EQ(std::memcmp(&a.window.zReject, &b.window.zReject, sizeof a.window.zReject), 0);
        EXPECT_EQ(a.window.noBlack, b.window.noBlack);
        EXPECT_EQ(a.naming.outputHeader, b.naming.outputHeader);
        EXPECT_EQ(a.naming.scratchHeader, b.naming.scratchHeader);
        EXPECT_EQ(a.naming.extension, b.naming.extension);
        EXPECT_EQ(a.naming.subDirs, b.naming.subDirs);
        // The work is each process's own.
        EXPECT_EQ(taken.work.workers, 1);
        // The second command line asks for three threads, progress and verbose output, so any of
        // them travelling in the message would fail here.
        EXPECT_FALSE(taken.work.progress);
        EXPECT_FALSE(taken.work.verbose);
    }
}

// The message is built in the test process, so the exit seen in the child process can only come
// from decoding. Three bytes too few and one byte too many must both be refused, which requires
// the reader to check that it ends exactly at the message's end.
TEST(ConfigurationMessage, ADamagedMessageEndsTheRun)
{
    const std::string message = configurationMessage(settled(commandLines[1]));
    EXPECT_EXIT(configurationFromMessage(message.substr(0, message.size() - 3)), ::testing::ExitedWithCode(1),
                "^\\[ERROR\\] The configuration message of the first process is damaged\n$");
    EXPECT_EXIT(configurationFromMessage(message + "x"), ::testing::ExitedWithCode(1), "damaged");
}

// One option more than the plain command line, and what the comparison
// says of it.
struct DifferenceCase {
    // Must hold at least one word, since the first one labels the case.
    std::vector<std::string> more;
    const char* option;
    // The value on the side with the extra words, which is passed first to the comparison; the
    // plain side's value is the other. Strings are expected in quotes, and --zReject as on or off
    // instead of its number.
    const char* mine;
    const char* theirs;
};

TEST(ConfigurationDifference, NamesTheFirstOptionThatDiffers)
{
    const DifferenceCase cases[] = {
        {{"--xySigma", "0.5"}, "--xySigma", "0.5", "0"},
        {{"--zSigma", "1"}, "--zSigma", "1", "0"},
        {{"--header", "h"}, "--header", "\"h\"", "\"\""},
        {{"--scratchHeader", "s"}, "--scratchHeader", "\"s\"", "\"\""},
        {{"--ext", "png"}, "--ext", "\"png\"", "\"tiff\""},
        {{"--subDirs"}, "--subDirs", "on", "off"},
        {{"--noBlack"}, "--noBlack", "on", "off"},
        {{"--zReject", "1"}, "--zReject", "on", "off"},
        {{"--channels", "3"}, "--channels", "3", "0"},
        {{"--xyBlocks", "2"}, "--xyBlocks", "2", "4"},
        {{"--out", "o.txt"}, "--out", "on", "off"},
        {{"--noCleanUp"}, "--noCleanUp", "on", "off"},
        {{"--xySigma", "0.5", "--header", "h"}, "--xySigma", "0.5", "0"},
    };
    // One plain configuration serves every case, so each difference found comes from the added
    // words alone. The last case changes two options and expects --xySigma, which fixes the order
    // in which they are compared.
    const RunConfiguration first = settled(plain);
    for (const DifferenceCase& c : cases) {
        std::vector<std::string> words = plain;
        words.insert(words.end(), c.more.begin(), c.more.end());
        SCOPED_TRACE(c.more[0]);
        const SettingDifference difference = firstDifference(settled(words), first);
        EXPECT_EQ(difference.option, c.option);
        EXPECT_EQ(difference.mine, c.mine);
        EXPECT_EQ(difference.theirs, c.theirs);
    }
    // What changes only how a process works, or not the settled value, is
    // no difference.
    for (const std::vector<std::string>& more :
         {std::vector<std::string>{"--threads", "3", "--verbose", "--progress"},
          std::vector<std::string>{"--xyBlocks", "4"}, std::vector<std::string>{"--xySigma", "0.0"},
          std::vector<std::string>{"--zReject", "-1"}, std::vector<std::string>{"--ext", "tiff"},
          std::vector<std::string>{"--channels", "2"}}) {
        // These words either change only the process's own work or settle to the plain values: -1
        // leaves --zReject off, and --channels 2 is expected to settle as if not given.
        std::vector<std::string> words = plain;
        words.insert(words.end(), more.begin(), more.end());
        SCOPED_TRACE(more[0]);
        EXPECT_EQ(firstDifference(settled(words), first).option, "");
    }
}

// A prefix goes into every tile name the description lists, where white
// space would cut it and a control character has no place.
TEST(ConfigurationPrefixes, WhiteSpaceAndControlCharactersAreRefused)
{
    struct Case {
        const char* option;
        const char* value;
        // The value as the message prints it: a space stays as it is, while a control character
        // becomes \x and two hex digits, so a tab reads \x09. This keeps a line break in the value
        // from splitting the error line.
        const char* shown;
    };
    const Case cases[] = {
        {"--header", "a b", "a b"},
        {"--header", "a\tb", "a\\x09b"},
        {"--scratchHeader", "tmp/x\ny", "tmp/x\\x0ay"},
        {"--scratchHeader", " lead", " lead"},
        {"--header", "bell\x07", "bell\\x07"},
        {"--header", "del\x7f", "del\\x7f"},
        {"--header", "cr\r", "cr\\x0d"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shown);
        // The pattern is anchored at both ends, so the message must be all that is printed. The
        // text goes through regexLiteral because its brackets and backslashes have a meaning in a
        // pattern.
        EXPECT_EXIT(settled({"--in", "v.txt", c.option, c.value}), ::testing::ExitedWithCode(1),
                    "^" + regexLiteral(std::string("[ERROR] ") + c.option +
                                       " must not contain white space or control characters: \"" + c.shown +
                                       "\"\n") +
                        "$");
    }
    // Bytes of UTF-8 letters are above 0x7f and negative where char is signed, so a plain test for
    // values below a space would wrongly refuse them.
    EXPECT_EQ(settled({"--in", "v.txt", "--header", "out/d\xc3\xa9j\xc3\xa0_-.+"}).filter.naming.outputHeader,
              "out/d\xc3\xa9j\xc3\xa0_-.+");
}

}  // namespace
