// The command-line options: four option classes, the global option objects,
// the table of rows that drives the parser, its defaults and the list of
// possible options, and the usage text.
#pragma once

#include <string>
#include <vector>

// A flag option, and the base of the valued ones. `set` is raised by the
// parser when the option is met on the command line.
class cmdLineReadable {
public:
    bool set = false;
    std::string name;  // without the leading "--"

    explicit cmdLineReadable(const char* optionName);
    virtual ~cmdLineReadable();

    // Whether the option is followed by a value word.
    virtual bool takesValue() const { return false; }
    // Back to the value before parsing: `set` cleared, the value as
    // `defaultWord` reads (none when it is null).
    virtual void reset(const char* defaultWord);
    // Consumes the option's arguments from the `remaining` words that follow
    // the option name; returns how many words it consumed (0 or 1).
    virtual int readArgs(char* const* words, int remaining);
    // The current value as text: empty for a flag.
    virtual std::string printValue() const;
};

// The numeric options keep the value word as given (`word`) beside the
// value the C library's conversion makes of it, so that the run can refuse a
// word that is not wholly a number.
class cmdLineInt : public cmdLineReadable {
public:
    int value;
    std::string word;
    explicit cmdLineInt(const char* optionName);
    bool takesValue() const override { return true; }
    void reset(const char* defaultWord) override;
    int readArgs(char* const* words, int remaining) override;
    std::string printValue() const override;
};

class cmdLineFloat : public cmdLineReadable {
public:
    float value;
    std::string word;
    explicit cmdLineFloat(const char* optionName);
    bool takesValue() const override { return true; }
    void reset(const char* defaultWord) override;
    int readArgs(char* const* words, int remaining) override;
    std::string printValue() const override;
};

// A text option. It has no default: readers use their fallback while `set`
// is false.
class cmdLineString : public cmdLineReadable {
public:
    std::string value;
    explicit cmdLineString(const char* optionName);
    bool takesValue() const override { return true; }
    void reset(const char* defaultWord) override;
    int readArgs(char* const* words, int remaining) override;
    std::string printValue() const override;
};

namespace options {

extern cmdLineString in;
extern cmdLineString out;
extern cmdLineFloat xySigma;
extern cmdLineFloat zSigma;
extern cmdLineString header;
extern cmdLineString scratchHeader;
extern cmdLineString ext;
extern cmdLineInt channels;
extern cmdLineInt threads;
extern cmdLineReadable verbose;
extern cmdLineReadable noCleanUp;
extern cmdLineReadable progress;
extern cmdLineFloat zReject;
extern cmdLineReadable noBlack;
extern cmdLineReadable subDirs;
extern cmdLineInt xyBlocks;

// Two requests beside the run options, asked for instead of a run: the
// usage text (`--help`, or `-h`) and the version line (`--version`).
extern cmdLineReadable help;
extern cmdLineReadable version;

// `--resume`: a run that keeps a journal and continues the one an earlier
// attempt kept.
extern cmdLineReadable resume;
// `--compression lzw|zstd|deflate|none`: how TIFF scratch and output tiles
// are compressed; LZW when not given.
extern cmdLineString compression;
// `--progressEvery SECONDS`: a line of the run's overall state on standard
// output at most that often.
extern cmdLineFloat progressEvery;
// The Zarr output's: `--chunks Z,Y,X`, the chunk shape, and `--levels N`,
// the levels of the multiscale pyramid (0: until a slice fits one chunk).
extern cmdLineString chunks;
extern cmdLineInt levels;

// One row per option: the object the parser fills and its value before
// parsing, as the value word that gives it (null: none, for the flags and
// the text options). Row order is the order of the parser's search and of
// the "possible options are:" list: the sixteen, then the options added
// after them (a new one goes after the last of these), then the two
// requests.
struct OptionRow {
    cmdLineReadable* option;
    const char* defaultWord;
};
const std::vector<OptionRow>& optionRows();

// The sixteen come first among the rows.
constexpr int optionCount = 16;

// Puts every option back to its default, as before parsing. For tests,
// which parse several command lines in one process.
void resetToDefaults();

}  // namespace options

// Fills the option objects from the `count` words after the program name.
// Rejected words, and a valued option without its value (the last word),
// are reported on standard error and skipped.
void parseCommandLine(int count, char* const* words);
// The same, giving the report instead of writing it.
std::string readCommandLine(int count, char* const* words);

// Prints the usage text to standard output.
void printUsage(const char* programName);

// "tilesmooth X.Y.Z": the tool's name and its version.
std::string versionText();

// The `--ext` value, or "tiff" when it is not given: the extension of every
// scratch and output tile.
std::string tileExtension();

// The number of workers of the parallel work: `--threads`, or every
// processor of the machine when it is below 1.
int workerCount();

// The most workers a run starts: 4 per processor, at most 1024.
int mostWorkers();

// How a value word reads: wholly a decimal integer (an optional sign and
// digits, nothing else, not even white space) within 32 bits or beyond them,
// or not an integer at all; and whether it is wholly a number as strtod
// reads it (nan and inf included). What the run asks of the `word` of the
// numeric options.
enum class IntegerWord { whole, outOfRange, notAnInteger };
IntegerWord readIntegerWord(const std::string& word);
bool isWholeNumber(const std::string& word);
