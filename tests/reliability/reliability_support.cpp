/*
 * Starts the built tool as a child process with captured output and optional limits, lets a test
 * stop, signal, resume or wait for it, and inspects what it leaves behind. The constructor forks:
 * the child redirects its output, takes on the limits and execs, while the parent keeps the pid.
 * Each path that reaps the child ends in recordEnd, whose `finished` flag then keeps wait, stop,
 * sendSignal and the destructor off a pid that is no longer the tool's. The free functions prepare
 * a gray volume and judge the files and error output after a run.
 */
#include "reliability_support.h"

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/report.h"
#include "imageio/imageio.h"

namespace fs = std::filesystem;

// GCC defines the macro, while Clang answers through __has_feature. That test needs its own nested
// #if, because a preprocessor without __has_feature cannot parse the call.
bool sanitizedBuild()
{
#if defined(__SANITIZE_ADDRESS__)
    return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    return true;
#else
    return false;
#endif
#else
    return false;
#endif
}

namespace {

void setLimit(int resource, long long value)
{
    // A negative value, the default in ProcessLimits, keeps the limit inherited from the test
    // process.
    if (value < 0)
        return;
    const rlimit limit = {rlim_t(value), rlim_t(value)};
    setrlimit(resource, &limit);
}

}  // namespace

std::vector<char*> execArguments(std::vector<std::string>& words)
{
    std::vector<char*> argv;
    // The pointers go into the strings' own storage, so changing or extending `words` afterwards
    // can leave them dangling.
    for (std::string& word : words)
        argv.push_back(&word[0]);
    argv.push_back(nullptr);
    return argv;
}

void redirectChildOutput(const std::string& workingDirectory, const std::string& outPath,
                         const std::string& errPath)
{
    if (!workingDirectory.empty() && chdir(workingDirectory.c_str()) != 0)
        _exit(126);
    const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0)
        _exit(126);
    // Descriptors 1 and 2 now hold the files; the originals would otherwise stay open across exec
    // and take up numbers under RLIMIT_NOFILE.
    close(out);
    close(err);
}

ToolProcess::ToolProcess(const std::vector<std::string>& arguments, const std::string& workingDirectory,
                         const ProcessLimits& limits)
{
    // Paths and arguments are built before the fork, since allocating memory in the child is not
    // async-signal-safe.
    const std::string outPath = capture.file("stdout"), errPath = capture.file("stderr");
    std::vector<std::string> words = {TILESMOOTH_BINARY};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv = execArguments(words);

    child = fork();
    if (child < 0)
        throw std::runtime_error("fork failed");
    if (child == 0) {
        // Only async-signal-safe calls from here to exec.
        redirectChildOutput(workingDirectory, outPath, errPath);
        // Standard output and error are already open, so the limits hold
        // for what the tool itself opens and writes.
        setLimit(RLIMIT_FSIZE, limits.fileSizeBytes);
        setLimit(RLIMIT_NOFILE, limits.openFiles);
        setLimit(RLIMIT_AS, limits.addressSpaceBytes);
        if (limits.hangUpIgnored)
            signal(SIGHUP, SIG_IGN);
        execv(argv[0], argv.data());
        // Reached only when execv fails. _exit skips the exit handlers and buffered output that
        // the child copied from the test process.
        _exit(127);
    }
}

ToolProcess::~ToolProcess()
{
    // A test that returns early, at a failed ASSERT for instance, still ends its tool here, even a
    // stopped one, before `capture` is destroyed.
    if (!finished) {
        kill(child, SIGKILL);
        wait();
    }
}

void ToolProcess::recordEnd(int raw)
{
    // An exit with 3 gives status 3. An end by signal 9 gives status -1 and endSignal 9, from
    // which shellStatus makes 137.
    finished = true;
    signalled = WIFSIGNALED(raw);
    endSignal = signalled ? WTERMSIG(raw) : 0;
    status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
}

int ToolProcess::wait()
{
    if (!finished) {
        int raw = 0;
        while (waitpid(child, &raw, 0) < 0) {
        }
        recordEnd(raw);
    }
    return status;
}

void ToolProcess::sendSignal(int signalNumber)
{
    // A reaped pid may already belong to another process, so it must not be signalled.
    if (!finished)
        kill(child, signalNumber);
}

bool ToolProcess::stop()
{
    if (finished)
        return false;
    kill(child, SIGSTOP);
    int raw = 0;
    // WUNTRACED reports a stop as well as an end; a stopped child is not reaped and can be waited
    // for again.
    while (waitpid(child, &raw, WUNTRACED) < 0) {
    }
    if (WIFSTOPPED(raw))
        return true;
    // The tool ended first and this waitpid reaped it, so its status has to be kept now.
    recordEnd(raw);
    return false;
}

void ToolProcess::resume() { kill(child, SIGCONT); }

void ToolProcess::killNow()
{
    if (finished)
        return;
    kill(child, SIGKILL);
    wait();
}

bool ToolProcess::waitAtMost(double seconds)
{
    // Polls about every 10 ms. Only the sleeps are counted, so the real wait runs slightly over
    // `seconds`.
    for (double waited = 0; waited < seconds; waited += 0.01) {
        int raw = 0;
        if (waitpid(child, &raw, WNOHANG) == child) {
            recordEnd(raw);
            return true;
        }
        usleep(10000);
    }
    kill(child, SIGKILL);
    wait();
    return false;
}

std::string ToolProcess::standardOutput() const { return readFileText(capture.file("stdout")); }
std::string ToolProcess::standardError() const { return readFileText(capture.file("stderr")); }

CommandResult runToolWithLimits(const std::vector<std::string>& arguments, const std::string& workingDirectory,
                                const ProcessLimits& limits)
{
    ToolProcess process(arguments, workingDirectory, limits);
    CommandResult result;
    // The output is read only after the end, when it is complete, and before `process` takes its
    // capture directory away.
    result.exitStatus = process.wait();
    result.standardOutput = process.standardOutput();
    result.standardError = process.standardError();
    return result;
}

std::vector<std::string> filesEndingIn(const std::string& directory, const std::string& suffix)
{
    std::vector<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(directory)) {
        const std::string name = entry.path().filename().string();
        // The size test keeps the subtraction from wrapping. For ".lock", the name "a.lock" is
        // compared from position 1.
        if (name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
            found.push_back(fs::relative(entry.path(), directory).string());
    }
    return found;
}

void pauseBriefly() { usleep(300); }

void writeGrayVolume(const std::string& directory, const std::string& description, int slices, int columns,
                     int rows, int tileWidth, int tileHeight, const std::string& extension)
{
    std::string text = "width: " + std::to_string(columns) + "\nheight: " + std::to_string(rows) +
                       "\ndepth: " + std::to_string(slices) + "\n";
    std::vector<std::uint8_t> pixels(size_t(tileWidth) * tileHeight);
    for (int z = 0; z < slices; ++z)
        for (int y = 0; y < rows; ++y)
            for (int x = 0; x < columns; ++x) {
                // Sample 2 of the tile at z 1, y 1, x 1 is 58 + 13 + 7 + 3 = 81.
                for (size_t i = 0; i < pixels.size(); ++i)
                    pixels[i] = static_cast<std::uint8_t>((i * 29 + z * 13 + x * 7 + y * 3) % 256);
                const std::string name = "in_z" + std::to_string(z) + "_y" + std::to_string(y) + "_x" +
                                         std::to_string(x) + "." + extension;
                writeImageGray(directory + "/" + name, pixels.data(), tileWidth, tileHeight);
                text += name + "\n";
            }
    writeFileText(directory + "/" + description, text);
}

namespace {

struct ReaderRefused : std::runtime_error {
    using std::runtime_error::runtime_error;
};

}  // namespace

std::vector<std::string> damagedTiles(const std::string& directory)
{
    std::vector<std::string> damaged;
    // Turns the reader's fatal error into an exception, so that one damaged tile does not end the
    // search.
    setFatalErrorHook([](const std::string& message) { throw ReaderRefused(message); });
    for (const auto& [name, bytes] : snapshotFiles(directory)) {
        const std::optional<std::string> extension = getFileExtension(name);
        if (!extension || (*extension != "tiff" && *extension != "tif" && *extension != "png" && *extension != "jpg"))
            continue;
        try {
            int w = 0, h = 0;
            readImageGray(directory + "/" + name, w, h);
        } catch (const ReaderRefused& error) {
            damaged.push_back(name + ": " + error.what());
        }
    }
    setFatalErrorHook(nullptr);
    return damaged;
}

std::string checkOneErrorLine(const std::string& standardError)
{
    std::vector<std::string> lines;
    std::istringstream stream(standardError);
    for (std::string line; std::getline(stream, line);)
        lines.push_back(line);
    // getline drops the newline, so a last line that was cut off shows only in the raw text.
    if (lines.empty() || standardError.back() != '\n')
        return "standard error does not end in a whole line: [" + standardError + "]";
    int errorLines = 0;
    for (const std::string& line : lines)
        if (line.rfind("[ERROR] ", 0) == 0)
            ++errorLines;
    const std::string& last = lines.back();
    // The count alone would accept a library message after the error line, and the last line alone
    // would accept an earlier second error.
    if (errorLines != 1 || last.rfind("[ERROR] ", 0) != 0)
        return "expected one final [ERROR] line, got: [" + standardError + "]";
    return std::string();
}
