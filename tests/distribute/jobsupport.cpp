/*
 * Builds small volumes, runs the tool on them alone or under mpirun, kills runs part way and reads
 * back what they leave. In the plain path runTool has toolCommand make the words, StartedCommand
 * start them with their output going to files, and waitAtMost poll until the end.
 * attemptKilledUnderWay uses the same StartedCommand, but lets killOneProcessAfter watch the
 * journal and kill one process while work remains. The status is stored when running() reaps the
 * child, so it has to be read after a wait.
 */
#include "jobsupport.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "imageio/imageio.h"
#include "reliability/reliability_support.h"

namespace fs = std::filesystem;

// Writes the tiles under tiles/ and lists them in in.txt after the three size lines, with x
// running fastest, then y, then z. The paths start with the directory as given, so a relative one
// ties the list to the current folder.
void writeTestVolume(const std::string& directory, const TestVolume& volume)
{
    fs::create_directories(directory + "/tiles");
    std::string text = "width: " + std::to_string(volume.columns) + "\nheight: " + std::to_string(volume.rows) +
                       "\ndepth: " + std::to_string(volume.slices) + "\n";
    const int channels = volume.colour ? 3 : 1;
    for (int z = 0; z < volume.slices; ++z)
        for (int y = 0; y < volume.rows; ++y)
            for (int x = 0; x < volume.columns; ++x) {
                // The last column and the last row have sizes of their own, so the volume need not
                // be a multiple of the tile size.
                const int width = x + 1 == volume.columns ? volume.lastWidth : volume.tileWidth;
                const int height = y + 1 == volume.rows ? volume.lastHeight : volume.tileHeight;
                std::vector<std::uint16_t> samples(static_cast<std::size_t>(width) * height * channels);
                for (int row = 0; row < height; ++row)
                    for (int i = 0; i < width * channels; ++i) {
                        // With black set, the first two pixel rows of a tile are zero wherever z +
                        // x is even, so neighbouring slices differ there.
                        const bool blackRow = volume.black && row < 2 && (z + x) % 2 == 0;
                        // The remainder keeps values within 0 to 250, which fit 8 bits; for 16
                        // bits, 250 * 261 = 65250 still fits. With i 10, row 3, z 1, x 2 and y 0
                        // the sum is 374, so the value is 123, or 32103 in 16 bits.
                        const int value = (i * 29 + row * 11 + z * 37 + x * 7 + y * 3) % 251;
                        samples[static_cast<std::size_t>(row) * width * channels + i] =
                            blackRow ? 0 : static_cast<std::uint16_t>(volume.bits == 16 ? value * 261 : value);
                    }
                const std::string name = directory + "/tiles/in_z" + std::to_string(z) + "_y" + std::to_string(y) +
                                         "_x" + std::to_string(x) + "." + std::string(volume.extension);
                if (volume.bits == 16) {
                    if (volume.colour)
                        writeImageColor(name, samples.data(), width, height);
                    else
                        writeImageGray(name, samples.data(), width, height);
                    text += name + "\n";
                    continue;
                }
                // Narrowing loses nothing here, because 8-bit samples were never scaled and stay
                // at 250 or below.
                const std::vector<std::uint8_t> pixels(samples.begin(), samples.end());
                if (volume.colour)
                    writeImageColor(name, pixels.data(), width, height);
                else
                    writeImageGray(name, pixels.data(), width, height);
                text += name + "\n";
            }
    writeFileText(directory + "/in.txt", text);
}

StartedCommand::StartedCommand(const std::vector<std::string>& command, const std::string& workingDirectory,
                               const std::vector<std::string>& environment)
{
    const std::string outPath = capture.file("stdout"), errPath = capture.file("stderr");
    std::vector<std::string> words = command;
    std::vector<char*> argv = execArguments(words);
    // The whole environment is made before the fork: from there to exec
    // only async-signal-safe calls.
    std::vector<std::string> variables = environment;
    for (char** variable = environ; *variable; ++variable) {
        const std::string entry(*variable);
        // The name keeps its "=", so that a given "PATH=/x" replaces PATH but leaves a variable
        // such as PATHS alone.
        const std::string name = entry.substr(0, entry.find('=') + 1);
        bool replaced = false;
        for (const std::string& extra : environment)
            replaced = replaced || extra.rfind(name, 0) == 0;
        if (!replaced)
            variables.push_back(entry);
    }
    std::vector<char*> envp;
    // These point into the strings of variables, which must not change before exec. The list ends
    // with a null pointer, as exec requires.
    for (std::string& variable : variables)
        envp.push_back(&variable[0]);
    envp.push_back(nullptr);
    child = fork();
    if (child < 0)
        throw std::runtime_error("fork failed");
    if (child == 0) {
        // Child and parent both set the group, since either may run first. Whichever is later
        // changes nothing, and kill(-child) finds the group as soon as the constructor returns.
        setpgid(0, 0);
        redirectChildOutput(workingDirectory, outPath, errPath);
        execvpe(argv[0], argv.data(), envp.data());
        // Reached only if exec failed. _exit skips the exit handlers and the buffered output
        // copied from the parent, and 127 is what a shell gives for a command it cannot find.
        _exit(127);
    }
    setpgid(child, child);
}

StartedCommand::~StartedCommand()
{
    // A command still under way is killed with its whole group and reaped, so a test that stops
    // early leaves no run behind.
    if (!finished) {
        kill(-child, SIGKILL);
        waitAtMost(60);
    }
}

bool StartedCommand::running()
{
    // Once reaped, the child must not be waited for again, as its number may by then belong to
    // another process.
    if (finished)
        return false;
    int raw = 0;
    const pid_t ended = waitpid(child, &raw, WNOHANG);
    if (ended != child)
        return true;
    finished = true;
    // A death by signal is given as a shell gives it: SIGKILL, signal 9, becomes 137.
    status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    return false;
}

// True if the command ended by itself in time. Otherwise the group is killed and the child reaped
// before false is returned, so a status is there in both cases.
bool StartedCommand::waitAtMost(double seconds)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (running()) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(-child, SIGKILL);
            while (running())
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            return false;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    return true;
}

std::string StartedCommand::standardOutput() const { return readFileText(capture.file("stdout")); }
std::string StartedCommand::standardError() const { return readFileText(capture.file("stderr")); }

std::vector<pid_t> StartedCommand::children() const
{
    std::vector<pid_t> found;
    std::error_code ignored;
    // Linux lists children under the thread that started them, so the lists of all threads are
    // joined. If the process is gone, the error code keeps the iterator from throwing and the
    // result is empty. Grandchildren are not included.
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(child) + "/task", ignored)) {
        std::ifstream list(task.path() / "children");
        for (pid_t pid; list >> pid;)
            found.push_back(pid);
    }
    return found;
}

std::vector<std::string> toolCommand(int processes, const std::vector<std::string>& arguments)
{
    std::vector<std::string> command;
    // With 0 processes the tool runs directly, without mpirun; 1 still goes through mpirun.
    if (processes > 0) {
        command = {"mpirun"};
        // Open MPI refuses to run as root without this word, and containers often run tests as
        // root.
        if (geteuid() == 0)
            command.push_back("--allow-run-as-root");
        command.insert(command.end(), {"--oversubscribe", "--bind-to", "none", "-np", std::to_string(processes)});
    }
    command.push_back(TILESMOOTH_BINARY);
    command.insert(command.end(), arguments.begin(), arguments.end());
    return command;
}

RunResult runTool(int processes, const std::vector<std::string>& arguments, const std::string& workingDirectory,
                  const std::vector<std::string>& environment, double seconds)
{
    StartedCommand command(toolCommand(processes, arguments), workingDirectory, environment);
    RunResult result;
    // Past the time limit ended is false, but the output up to the kill is still collected, which
    // helps to explain a hang.
    result.ended = command.waitAtMost(seconds);
    result.status = command.shellStatus();
    result.standardOutput = command.standardOutput();
    result.standardError = command.standardError();
    return result;
}

std::vector<std::string> runEnvironment(int processes, bool twoPasses)
{
    std::vector<std::string> environment = {std::string("TILESMOOTH_MEMORY_BUDGET=") + (twoPasses ? "1" : "1G")};
    // Open MPI's library keeps blocks to the end that the leak check would
    // report; its copies between processes through ptrace are refused in
    // many containers.
    if (processes > 0)
        environment.insert(environment.end(),
                           {"ASAN_OPTIONS=detect_leaks=0", "OMPI_MCA_btl_vader_single_copy_mechanism=none"});
    return environment;
}

std::vector<std::string> errorLines(const std::string& standardError)
{
    std::vector<std::string> lines;
    std::istringstream stream(standardError);
    for (std::string line; std::getline(stream, line);)
        if (line.rfind("[ERROR] ", 0) == 0)
            lines.push_back(line);
    return lines;
}

// Counts the complete lines that start with "done ". A journal that does not exist gives 0, so a
// caller may poll before the run has made it.
int journalRecords(const std::string& journalPath)
{
    std::ifstream journal(journalPath);
    int records = 0;
    // A last line without its end (a run killed while appending) is no
    // record: a resume drops it.
    for (std::string line; std::getline(journal, line);)
        if (line.rfind("done ", 0) == 0 && !journal.eof())
            ++records;
    return records;
}

// Maps each regular file's relative path to its inode. Two such maps show which files were
// replaced by a rename between them; a file rewritten in place keeps its number.
std::map<std::string, ino_t> fileInodes(const std::string& directory)
{
    std::map<std::string, ino_t> inodes;
    for (const auto& entry : fs::recursive_directory_iterator(directory)) {
        struct stat status;
        if (entry.is_regular_file() && stat(entry.path().c_str(), &status) == 0)
            inodes[fs::relative(entry.path(), directory).string()] = status.st_ino;
    }
    return inodes;
}

// Overwrites the pixel data but keeps the header, the directory and the file size, so the damage
// shows only to a reader of the data itself. Returns the old bytes so that the caller can put them
// back.
std::string damageTileData(const std::string& path)
{
    std::string bytes = readFileText(path);
    const std::string original = bytes;
    // A little-endian TIFF as the writer lays it out: the strips, then the
    // directory.
    if (bytes.size() < 16 || bytes.compare(0, 2, "II") != 0)
        throw std::runtime_error("not a little-endian TIFF: " + path);
    std::uint32_t directory = 0;
    // Bytes 4 to 7 hold the offset of the first directory, lowest byte first: 00 01 00 00 means
    // 256, and bytes 8 to 255 are overwritten. The cast to unsigned char keeps bytes above 127
    // from turning negative.
    for (int i = 0; i < 4; ++i)
        directory |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[4 + i])) << (8 * i);
    if (directory <= 16 || directory > bytes.size())
        throw std::runtime_error("no strip data before the directory: " + path);
    for (std::uint32_t at = 8; at < directory; ++at)
        bytes[at] = static_cast<char>(0xff);
    writeFileText(path, bytes);
    return original;
}

bool killOneProcessAfter(StartedCommand& command, const std::string& journalPath, int records, bool underMpirun,
                         const std::string& finishedPath)
{
    // Waits for the wanted number of records, or for the run to end before it has them, in which
    // case nothing is killed.
    while (command.running() && journalRecords(journalPath) < records)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    if (!command.running())
        return false;
    // The group is stopped first, so that the command does not move on between the checks below
    // and the kill.
    kill(-command.pid(), SIGSTOP);
    const std::vector<pid_t> processes = command.children();
    // Under mpirun the victim is the last of its children, not mpirun itself, so that the loss of
    // a single process is what gets tested.
    const pid_t victim = !underMpirun ? command.pid() : processes.empty() ? -1 : processes.back();
    const bool underWay = fileExists(journalPath) && !fileExists(finishedPath);
    // The check for a positive number matters: kill with -1 would signal every process this user
    // may signal.
    if (victim > 0 && underWay)
        kill(victim, SIGKILL);
    // Sent whether or not anything was killed; a group left stopped would never end and would use
    // up the caller's whole time limit.
    kill(-command.pid(), SIGCONT);
    return victim > 0 && underWay;
}

// Drops the files whose names end in ".lock" from the snapshot. erase returns the next entry,
// which keeps the loop valid while the map shrinks.
std::map<std::string, std::string> filesBesideLocks(const std::string& directory)
{
    std::map<std::string, std::string> files = snapshotFiles(directory);
    for (auto file = files.begin(); file != files.end();)
        file = file->first.size() > 5 && file->first.compare(file->first.size() - 5, 5, ".lock") == 0 ? files.erase(file)
                                                                                                       : std::next(file);
    return files;
}

// True leaves the directory as the killed run left it, with at least one record in its journal,
// ready for a resume. False means that no attempt was caught, or that one did not end within 240
// seconds.
bool attemptKilledUnderWay(const std::vector<std::string>& command, const std::string& directory,
                           const std::vector<std::string>& environment, bool underMpirun, int& status)
{
    // A unit is recorded only once the disk has it, which a busy machine may
    // delay past the end of a small run: a few attempts catch one under way.
    for (int attempt = 0; attempt < 6; ++attempt) {
        // Each attempt starts from an empty directory, or it would find the journal of the one
        // before. The input must therefore lie elsewhere, and the command must write to out.txt,
        // the name the paths below are built on.
        for (const auto& entry : fs::directory_iterator(directory))
            fs::remove_all(entry.path());
        StartedCommand first(command, directory, environment);
        const bool caught = killOneProcessAfter(first, directory + "/out.txt.journal", 1, underMpirun,
                                                directory + "/out.txt");
        if (!first.waitAtMost(240))
            return false;
        status = first.shellStatus();
        // A process killed once its part was done may not stop the others
        // before the run finishes and its journal goes: no attempt either.
        if (caught && journalRecords(directory + "/out.txt.journal") > 0)
            return true;
    }
    return false;
}

// Sums the pairs of the "Resumed: " line: "3 of 10 blocks, 2 of 5 slices" gives {5, 15}. A number
// right after "of" counts as units, any other as done, and words that are not numbers are passed
// over. {-1, -1} means there is no such line, as opposed to one that resumed nothing.
std::pair<long long, long long> unitsResumed(const std::string& standardOutput)
{
    const std::size_t at = standardOutput.find("Resumed: ");
    if (at == std::string::npos)
        return {-1, -1};
    std::istringstream line(standardOutput.substr(at + 9, standardOutput.find('\n', at) - at - 9));
    long long done = 0, units = 0;
    std::string word, previous;
    for (long long number; line >> word; previous = word)
        if (previous == "of" && (std::istringstream(word) >> number))
            units += number;
        else if (word != "of" && (std::istringstream(word) >> number))
            done += number;
    return {done, units};
}
