// Helpers shared by the tests: fresh temporary directories, whole-file
// reading and writing, and running the built tool.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

// A new empty directory under the system's temporary directory, removed
// with everything in it when the object goes.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return directory; }
    // path() + "/" + name
    std::string file(const std::string& name) const;

private:
    std::string directory;
};

// The text as a regular expression (of gtest's death-test syntax, and of
// std::regex) that matches it literally.
std::string regexLiteral(const std::string& text);

std::string readFileText(const std::string& path);
std::vector<std::uint8_t> readFileBytes(const std::string& path);
void writeFileText(const std::string& path, const std::string& text);
bool fileExists(const std::string& path);

// "" when the two are equal; otherwise where they first differ: the first
// differing byte ("byte 12: 5 != 7"), or the lengths when one is the start
// of the other. For failure messages that say more than "false".
std::string firstByteDifference(const std::string& actual, const std::string& expected);
std::string firstByteDifference(const std::vector<std::uint8_t>& actual, const std::vector<std::uint8_t>& expected);
// The same for samples of either depth ("sample 12: 5 != 7").
std::string firstSampleDifference(const std::vector<std::uint8_t>& actual, const std::vector<std::uint8_t>& expected);
std::string firstSampleDifference(const std::vector<std::uint16_t>& actual,
                                  const std::vector<std::uint16_t>& expected);
// The same for files by name (name to contents): the first file missing,
// extra or differing, and where it differs.
std::string firstFileDifference(const std::map<std::string, std::string>& actual,
                                const std::map<std::string, std::string>& expected);
// Every regular file under the directory, by relative path, with its bytes.
std::map<std::string, std::string> snapshotFiles(const std::string& directory);

struct CommandResult {
    int exitStatus = -1;  // the process's exit status, or -1 when it did not exit normally
    std::string standardOutput;
    std::string standardError;
};

// Runs the built tilesmooth with the given arguments in `workingDirectory`
// (the current one when empty) and collects its output.
CommandResult runTilesmoothBinary(const std::vector<std::string>& arguments,
                                  const std::string& workingDirectory = std::string());

// The same with environment variables ("NAME=value") set for the tool alone.
CommandResult runTilesmoothBinaryWithEnvironment(const std::vector<std::string>& environment,
                                                 const std::vector<std::string>& arguments,
                                                 const std::string& workingDirectory = std::string());

// Runs the tool in `directory` on its in.txt with --out out.txt --xySigma 1
// and the `extra` arguments, and expects a refusal before any work: status
// 1, exactly `error` on standard error, every file as it was.
void expectRefusedBeforeAnyWork(const std::string& directory, const std::vector<std::string>& extra,
                                const std::string& error);

// Sets an environment variable (or unsets it, for a null value) for the
// life of the object, for the runs of the tool it starts; then restores it.
class ScopedEnvironmentVariable {
public:
    ScopedEnvironmentVariable(const char* name, const char* value);
    ~ScopedEnvironmentVariable();
    ScopedEnvironmentVariable(const ScopedEnvironmentVariable&) = delete;
    ScopedEnvironmentVariable& operator=(const ScopedEnvironmentVariable&) = delete;

private:
    std::string variable;
    bool hadValue = false;
    std::string previous;
};

// Runs a shell command line; collects its output the same way.
CommandResult runShell(const std::string& commandLine, const std::string& workingDirectory = std::string());
