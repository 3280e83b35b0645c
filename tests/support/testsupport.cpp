/*
 * Runs command lines through the shell and compares what they print and leave on disk with what a
 * test expects. A command line is built from quoted words, run with its two output streams sent to
 * files in a temporary directory of its own, and read back into a CommandResult. The comparison
 * helpers return text rather than a bool, so that an EXPECT_EQ against "" prints the place of the
 * first difference. A refusal check joins the two halves: a snapshot of the directory, a run, and
 * a second snapshot compared with the first.
 */
#include "support/testsupport.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

TempDir::TempDir()
{
    // mkdtemp overwrites the six X's in place with a unique ending, so it needs a writable buffer;
    // the finished name is kept afterwards.
    std::string pattern = (fs::temp_directory_path() / "tilesmooth-test-XXXXXX").string();
    if (!mkdtemp(&pattern[0]))
        throw std::runtime_error("mkdtemp failed");
    directory = pattern;
}

TempDir::~TempDir()
{
    // The error_code form does not throw on a file system error, which in a destructor would end
    // the test program; a directory that cannot be removed is left.
    std::error_code ignored;
    fs::remove_all(directory, ignored);
}

std::string TempDir::file(const std::string& name) const { return directory + "/" + name; }

std::string regexLiteral(const std::string& text)
{
    std::string pattern;
    for (char c : text) {
        // Characters with a meaning in a regular expression get a backslash in front: "a.b(1)"
        // becomes "a\.b\(1\)".
        if (std::string("\\^$.|?*+()[]{}").find(c) != std::string::npos)
            pattern += '\\';
        pattern += c;
    }
    return pattern;
}

std::string readFileText(const std::string& path)
{
    // A file that cannot be opened yields an empty string, the same as an empty file, so callers
    // that care check fileExists as well.
    std::ifstream stream(path, std::ios::binary);
    std::ostringstream text;
    text << stream.rdbuf();
    return text.str();
}

std::vector<std::uint8_t> readFileBytes(const std::string& path)
{
    const std::string text = readFileText(path);
    // The conversion from char is modulo 256, so a byte held as the negative char -1 comes out as
    // 255.
    return std::vector<std::uint8_t>(text.begin(), text.end());
}

void writeFileText(const std::string& path, const std::string& text)
{
    std::ofstream stream(path, std::ios::binary | std::ios::trunc);
    stream << text;
}

bool fileExists(const std::string& path)
{
    // Links are followed, so a dangling link counts as absent, and so does a path that cannot be
    // examined.
    std::error_code ignored;
    return fs::exists(path, ignored);
}

namespace {

// Inside single quotes the shell leaves all characters alone except the quote itself, which is
// written by closing, adding an escaped quote and opening again: it's becomes 'it'\''s'.
std::string shellQuote(const std::string& word)
{
    std::string quoted = "'";
    for (char c : word) {
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    return quoted + "'";
}

}  // namespace

CommandResult runShell(const std::string& commandLine, const std::string& workingDirectory)
{
    // The captured output goes to a separate directory so that it cannot turn up in a snapshot of
    // the working directory.
    TempDir capture;
    const std::string outPath = capture.file("stdout"), errPath = capture.file("stderr");
    std::string full;
    if (!workingDirectory.empty())
        full += "cd " + shellQuote(workingDirectory) + " && ";
    // The parentheses make the redirections cover the whole command line, even several commands
    // joined in it. When the cd fails the group is not run, the two files are never made and both
    // outputs read as empty.
    full += "( " + commandLine + " ) >" + shellQuote(outPath) + " 2>" + shellQuote(errPath);
    const int status = std::system(full.c_str());
    CommandResult result;
    // The status is the shell's, which passes on that of its last command. It stays -1 when
    // system() fails or the shell itself is ended by a signal.
    if (status != -1 && WIFEXITED(status))
        result.exitStatus = WEXITSTATUS(status);
    result.standardOutput = readFileText(outPath);
    result.standardError = readFileText(errPath);
    return result;
}

CommandResult runTilesmoothBinary(const std::vector<std::string>& arguments, const std::string& workingDirectory)
{
    return runTilesmoothBinaryWithEnvironment({}, arguments, workingDirectory);
}

void expectRefusedBeforeAnyWork(const std::string& directory, const std::vector<std::string>& extra,
                                const std::string& error)
{
    // Taken before the run, so that a file added, removed or changed by the tool shows in the
    // comparison at the end.
    const auto before = snapshotFiles(directory);
    std::vector<std::string> arguments = {"--in", "in.txt", "--out", "out.txt", "--xySigma", "1"};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    const CommandResult result = runTilesmoothBinary(arguments, directory);
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.standardError, error);
    EXPECT_EQ(firstFileDifference(snapshotFiles(directory), before), "");
}

CommandResult runTilesmoothBinaryWithEnvironment(const std::vector<std::string>& environment,
                                                 const std::vector<std::string>& arguments,
                                                 const std::string& workingDirectory)
{
    std::string commandLine;
    // The name stays unquoted: the shell takes only NAME=word as an assignment.
    for (const std::string& variable : environment) {
        // The split is at the first '=', so the value may hold more of them: "A=b=c" becomes
        // A='b=c'. An entry must contain one.
        const std::size_t equals = variable.find('=');
        commandLine += variable.substr(0, equals) + "=" + shellQuote(variable.substr(equals + 1)) + " ";
    }
    commandLine += shellQuote(TILESMOOTH_BINARY);
    for (const std::string& argument : arguments)
        commandLine += " " + shellQuote(argument);
    // Assignments written in front of a command hold for that command alone, so the test process
    // keeps its own environment.
    return runShell(commandLine, workingDirectory);
}

namespace {

template <typename Bytes>
std::string firstDifferenceOf(const Bytes& actual, const Bytes& expected)
{
    // The common length bounds the loop; a difference in length is reported after the shared part
    // has proved equal.
    const std::size_t common = std::min(actual.size(), expected.size());
    for (std::size_t i = 0; i < common; ++i)
        if (actual[i] != expected[i])
            return "byte " + std::to_string(i) + ": " + std::to_string(unsigned(std::uint8_t(actual[i]))) +
                   " != " + std::to_string(unsigned(std::uint8_t(expected[i])));
    if (actual.size() != expected.size())
        return "length " + std::to_string(actual.size()) + " != " + std::to_string(expected.size());
    return std::string();
}

template <typename Samples>
std::string firstSampleDifferenceOf(const Samples& actual, const Samples& expected)
{
    const std::size_t common = std::min(actual.size(), expected.size());
    for (std::size_t i = 0; i < common; ++i)
        if (actual[i] != expected[i])
            return "sample " + std::to_string(i) + ": " + std::to_string(actual[i]) + " != " +
                   std::to_string(expected[i]);
    if (actual.size() != expected.size())
        return "length " + std::to_string(actual.size()) + " != " + std::to_string(expected.size());
    return std::string();
}

}  // namespace

std::string firstByteDifference(const std::string& actual, const std::string& expected)
{
    return firstDifferenceOf(actual, expected);
}

std::string firstByteDifference(const std::vector<std::uint8_t>& actual, const std::vector<std::uint8_t>& expected)
{
    return firstDifferenceOf(actual, expected);
}

std::string firstSampleDifference(const std::vector<std::uint8_t>& actual, const std::vector<std::uint8_t>& expected)
{
    return firstSampleDifferenceOf(actual, expected);
}

std::string firstSampleDifference(const std::vector<std::uint16_t>& actual,
                                  const std::vector<std::uint16_t>& expected)
{
    return firstSampleDifferenceOf(actual, expected);
}

std::map<std::string, std::string> snapshotFiles(const std::string& directory)
{
    std::map<std::string, std::string> files;
    // Directories themselves are not recorded, so an added empty folder goes unnoticed. A link to
    // a regular file is recorded with its target's bytes.
    for (const auto& entry : fs::recursive_directory_iterator(directory))
        if (entry.is_regular_file())
            files[fs::relative(entry.path(), directory).string()] = readFileText(entry.path().string());
    return files;
}

std::string firstFileDifference(const std::map<std::string, std::string>& actual,
                                const std::map<std::string, std::string>& expected)
{
    // Expected names go first, in sorted order, so a missing or changed file is reported ahead of
    // an extra one.
    for (const auto& [name, contents] : expected) {
        const auto found = actual.find(name);
        if (found == actual.end())
            return name + ": missing";
        const std::string difference = firstByteDifference(found->second, contents);
        if (!difference.empty())
            return name + ": " + difference;
    }
    for (const auto& entry : actual)
        if (expected.count(entry.first) == 0)
            return entry.first + ": not expected";
    return std::string();
}

ScopedEnvironmentVariable::ScopedEnvironmentVariable(const char* name, const char* value) : variable(name)
{
    // The old value is copied before setenv, which may invalidate the pointer getenv gave.
    // hadValue tells a variable that was unset from one that was empty.
    const char* before = std::getenv(name);
    hadValue = before != nullptr;
    if (hadValue)
        previous = before;
    if (value)
        setenv(name, value, 1);
    else
        unsetenv(name);
}

ScopedEnvironmentVariable::~ScopedEnvironmentVariable()
{
    // Objects for the same variable may be nested: destroyed in reverse order, each puts back what
    // it found.
    if (hadValue)
        setenv(variable.c_str(), previous.c_str(), 1);
    else
        unsetenv(variable.c_str());
}
