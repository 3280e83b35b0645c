// The checks made before any tile is written, as a few named refusals.
// Names are compared by the file they resolve to (base/pathidentity.h). The
// scratch and output names are formed from their headers, so they are
// matched by reading a name back into its tile position (tilePositionOfLeaf)
// rather than by holding sets of names: the checks take a few bytes a tile,
// and only on a rerun over existing files.
#include "app/safety.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/pathidentity.h"
#include "base/report.h"
#include "base/temporaries.h"
#include "base/workers.h"
#include "distribute/journal.h"
#include "grid/tilegrid.h"
#include "imageio/imageio.h"

namespace {

struct VolumeShape {
    int columns = 0, rows = 0, depth = 0;
    std::int64_t indexOf(const TilePosition& at) const
    {
        return (std::int64_t(at.z) * rows + at.y) * columns + at.x;
    }
    TilePosition positionOf(std::int64_t index) const
    {
        TilePosition at;
        at.x = int(index % columns);
        at.y = int(index / columns % rows);
        at.z = int(index / columns / rows);
        return at;
    }
};

// How the run names one kind of tile: in slice z, in the folder of
// slicePrefix(header, z), a last part "<lead>_z<z>_y<y>_x<x>.<ext>" whose
// lead is the same in every slice (the header's last part, and
// "_xyscratch" for scratch tiles).
struct WrittenKind {
    const char* kind;  // "output tile" or "scratch tile", for the messages
    std::function<std::string(int z, int y, int x)> nameOf;
    std::string lead;
    std::string extension;
    std::vector<int> folders;  // by slice; one for all slices without --subDirs

    int folderOf(int z) const { return folders.size() == 1 ? folders[0] : folders[size_t(z)]; }

    // The position of the tile whose last part this is, when it is one.
    std::optional<TilePosition> positionOf(std::string_view leaf, const VolumeShape& shape, bool foldCase) const
    {
        return tilePositionOfLeaf(leaf, lead, extension, shape.depth, shape.rows, shape.columns, foldCase);
    }

    // The tile of slice folder `folder` whose last part this is, when it is one.
    std::optional<TilePosition> tileAt(int folder, std::string_view leaf, const VolumeShape& shape) const
    {
        const std::optional<TilePosition> at = positionOf(leaf, shape, false);
        if (at && folderOf(at->z) == folder)
            return at;
        return std::nullopt;
    }
};

WrittenKind namingOf(const char* kind, const std::function<std::string(int, int, int)>& nameOf,
                     const TileNaming& tileNaming, const VolumeShape& shape, Folders& folders)
{
    WrittenKind naming;
    naming.kind = kind;
    naming.nameOf = nameOf;
    naming.extension = tileNaming.extension;
    const std::string first = nameOf(0, 0, 0);
    const std::string_view leaf = splitPath(first).leaf;
    const std::string tail = "_z0_y0_x0." + naming.extension;
    naming.lead = std::string(leaf.substr(0, leaf.size() - tail.size()));
    const int slices = tileNaming.subDirs ? shape.depth : 1;
    for (int z = 0; z < slices; ++z)
        naming.folders.push_back(folders.idOf(splitPath(z == 0 ? first : nameOf(z, 0, 0)).folder));
    return naming;
}

// The first tile (in the run's order) found to be the same file as another,
// and that other: an input by its index (0 the description, then the tiles
// in order), or a tile of the other kind by its index.
struct Clash {
    std::int64_t tile = -1;
    std::int64_t other = -1;
    bool found() const { return tile >= 0; }
    void offer(std::int64_t tileIndex, std::int64_t otherIndex)
    {
        if (!found() || tileIndex < tile)
            *this = Clash{tileIndex, otherIndex};
    }
};

// The first of two clashes of one tile kind; at the same tile the one found
// by name wins, as the path is what the run writes.
Clash earlier(const Clash& byName, const Clash& byFile)
{
    if (!byFile.found() || (byName.found() && byName.tile <= byFile.tile))
        return byName;
    return byFile;
}

// The inputs of the run: the description and its tiles, by index.
class Inputs {
public:
    Inputs(const std::string& descriptionPath, const ImageTileGrid3D& volume, const VolumeShape& shape)
        : description(descriptionPath), grid(volume), tilesPerSlice(shape.columns * std::int64_t(shape.rows))
    {
    }
    std::int64_t count() const { return 1 + tilesPerSlice * grid.depth; }
    std::string_view name(std::int64_t index) const
    {
        if (index == 0)
            return description;
        const std::int64_t tile = index - 1;
        return grid.slices[size_t(tile / tilesPerSlice)].tileNames.view(size_t(tile % tilesPerSlice));
    }
    const char* path(std::int64_t index) const
    {
        if (index == 0)
            return description.c_str();
        const std::int64_t tile = index - 1;
        return grid.slices[size_t(tile / tilesPerSlice)].tileNames.c_str(size_t(tile % tilesPerSlice));
    }

private:
    const std::string& description;
    const ImageTileGrid3D& grid;
    std::int64_t tilesPerSlice;
};

// The files of the inputs, sorted, to find an input by the file a written
// name already is (a link to it, another name on a case-blind file system).
// 16 bytes an input; the device is kept as a hash and confirmed on a match.
class InputFiles {
public:
    InputFiles(const Inputs& all, int workers) : inputs(all)
    {
        const std::int64_t count = inputs.count();
        entries.resize(size_t(count));
        std::vector<char> found(size_t(count), 0);
        runOnWorkers(count > 64 ? workers : 1, size_t(count), [&](size_t i) {
            struct stat status;
            if (stat(inputs.path(std::int64_t(i)), &status) == 0) {
                entries[i] = Entry{std::uint64_t(status.st_ino), deviceHash(status.st_dev), std::uint32_t(i)};
                found[i] = 1;
            }
        });
        size_t kept = 0;
        for (size_t i = 0; i < entries.size(); ++i)
            if (found[i])
                entries[kept++] = entries[i];
        entries.resize(kept);
        std::sort(entries.begin(), entries.end());
    }

    // The first input that is the file `status` describes, or -1.
    std::int64_t inputOf(const struct stat& status) const
    {
        const Entry probe{std::uint64_t(status.st_ino), deviceHash(status.st_dev), 0};
        for (auto at = std::lower_bound(entries.begin(), entries.end(), probe);
             at != entries.end() && at->inode == probe.inode && at->device == probe.device; ++at) {
            struct stat input;
            if (stat(inputs.path(at->index), &input) == 0 && input.st_dev == status.st_dev &&
                input.st_ino == status.st_ino)
                return at->index;
        }
        return -1;
    }

private:
    struct Entry {
        std::uint64_t inode;
        std::uint32_t device;
        std::uint32_t index;
        bool operator<(const Entry& other) const
        {
            if (inode != other.inode)
                return inode < other.inode;
            if (device != other.device)
                return device < other.device;
            return index < other.index;
        }
    };
    static std::uint32_t deviceHash(dev_t device)
    {
        const std::uint64_t value = std::uint64_t(device);
        return std::uint32_t(value ^ (value >> 32));
    }

    const Inputs& inputs;
    std::vector<Entry> entries;
};

// The tiles of each kind whose names exist already, found by listing their
// folders (one listing each, rather than a failed lookup for every tile of
// a fresh run). A name that differs only in letter case is kept too: on a
// file system that ignores case it is the tile's file. Tile indices fit 32
// bits (the description's counts are checked so).
struct ExistingTiles {
    std::vector<std::uint32_t> outputs;
    std::vector<std::uint32_t> scratches;
};

ExistingTiles existingTiles(const WrittenKind& outputs, const WrittenKind& scratches, const VolumeShape& shape,
                            const Folders& folders)
{
    std::vector<int> listed = outputs.folders;
    listed.insert(listed.end(), scratches.folders.begin(), scratches.folders.end());
    std::sort(listed.begin(), listed.end());
    listed.erase(std::unique(listed.begin(), listed.end()), listed.end());
    ExistingTiles found;
    const std::pair<const WrittenKind*, std::vector<std::uint32_t>*> kinds[2] = {{&outputs, &found.outputs},
                                                                               {&scratches, &found.scratches}};
    const std::int64_t sliceTiles = std::int64_t(shape.columns) * shape.rows;
    for (int folder : listed) {
        if (!folders.exists(folder))
            continue;
        DIR* listing = opendir(folders.spelling(folder).c_str());
        if (!listing) {
            // Not listable: every tile of the folder may exist.
            for (const auto& [naming, tiles] : kinds)
                for (int z = 0; z < shape.depth; ++z)
                    if (naming->folderOf(z) == folder)
                        for (std::int64_t k = 0; k < sliceTiles; ++k)
                            tiles->push_back(std::uint32_t(z * sliceTiles + k));
            continue;
        }
        while (const dirent* entry = readdir(listing)) {
            for (const auto& [naming, tiles] : kinds) {
                const std::optional<TilePosition> at = naming->positionOf(entry->d_name, shape, true);
                if (at && naming->folderOf(at->z) == folder)
                    tiles->push_back(std::uint32_t(shape.indexOf(*at)));
            }
        }
        closedir(listing);
    }
    return found;
}

// The first of the tiles (indices into `tiles`) that is an input's file.
Clash firstTileThatIsAnInput(const WrittenKind& naming, const std::vector<std::uint32_t>& tiles,
                             const VolumeShape& shape, const InputFiles& inputFiles, int workers)
{
    const std::int64_t count = std::int64_t(tiles.size());
    std::int64_t firstTile = INT64_MAX, partner = -1;
    std::mutex firstFound;
    runOnWorkers(count > 64 ? workers : 1, size_t(count), [&](size_t i) {
        const TilePosition at = shape.positionOf(tiles[i]);
        struct stat status;
        if (stat(naming.nameOf(at.z, at.y, at.x).c_str(), &status) != 0)
            return;
        const std::int64_t input = inputFiles.inputOf(status);
        if (input < 0)
            return;
        const std::lock_guard<std::mutex> lock(firstFound);
        if (std::int64_t(tiles[i]) < firstTile) {
            firstTile = tiles[i];
            partner = input;
        }
    });
    Clash clash;
    if (partner >= 0)
        clash.offer(firstTile, partner);
    return clash;
}

std::string tileName(const WrittenKind& naming, const VolumeShape& shape, std::int64_t index)
{
    const TilePosition at = shape.positionOf(index);
    return naming.nameOf(at.z, at.y, at.x);
}


// The format of the tiles must hold the input's samples.
void refuseFormatThatCannotHoldTheSamples(const ImageTileGrid3D& input, const TileNaming& tileNaming)
{
    const std::string firstScratchTile = scratchTileName(tileNaming, 0, 0, 0);
    checkWritableExtension(firstScratchTile);
    std::string formatName;
    if (input.sampleBits == 32 && !formatHoldsFloat(firstScratchTile, &formatName))
        fatalError("[ERROR] --ext %s: %s tiles hold integer samples only, and the input tiles have 32-bit float "
                   "samples (%s); use tif\n",
                   tileNaming.extension.c_str(), formatName.c_str(), input.slices.at(0).tileNames.c_str(0));
    if (input.sampleBits == 16 && !formatHoldsSixteenBits(firstScratchTile, &formatName))
        fatalError("[ERROR] --ext %s: %s tiles hold 8-bit samples only, and the input tiles have 16 bits per "
                   "sample (%s); use tif or png\n",
                   tileNaming.extension.c_str(), formatName.c_str(), input.slices.at(0).tileNames.c_str(0));
}

// The files of the run besides its tiles: the description and its partial
// file and, beside a file description (or a Zarr output), the journal and
// its temporary, which a run writes or removes; what each is, for the
// messages; each one's folder.
struct RunFiles {
    std::vector<std::string> paths;
    std::vector<const char*> kinds;
    std::vector<int> folders;
};

RunFiles runFilesOf(const RunConfiguration& configuration, Folders& folders)
{
    RunFiles files;
    if (!configuration.writeDescription)
        return files;
    // The description is first written beside its place, then renamed.
    files.paths = {configuration.outputDescription, partialDescriptionPath(configuration.outputDescription)};
    files.kinds = {"output description", "output description"};
    struct stat status;
    if (configuration.zarr.output || stat(configuration.outputDescription.c_str(), &status) != 0 ||
        S_ISREG(status.st_mode)) {
        const std::string journal = journalPathOf(configuration.outputDescription);
        files.paths.insert(files.paths.end(), {journal, temporaryPathOf(journal)});
        files.kinds.insert(files.kinds.end(), {"journal", "journal"});
    }
    for (const std::string& path : files.paths)
        files.folders.push_back(folders.idOf(splitPath(path).folder));
    return files;
}

// What the check finds: the input each of the run's files is (or -1), and
// the first tile of each kind that is an input, by name or by file.
struct Clashes {
    std::vector<std::int64_t> runFileInputs;
    Clash outputAsInput;
    Clash scratchAsInput;
};

Clashes findClashes(const RunFiles& files, const WrittenKind& outputs, const WrittenKind& scratches,
                    const Inputs& inputs, const VolumeShape& shape, Folders& folders, int workers)
{
    Clashes found;
    found.runFileInputs.assign(files.paths.size(), -1);
    // Every input once, by name: is it a written path?
    Clash outputByName, scratchByName;
    for (std::int64_t i = 0; i < inputs.count(); ++i) {
        const PathParts parts = splitPath(inputs.name(i));
        const int folder = folders.idOf(parts.folder);
        for (size_t d = 0; d < files.paths.size(); ++d)
            if (found.runFileInputs[d] < 0 && folder == files.folders[d] &&
                parts.leaf == splitPath(files.paths[d]).leaf)
                found.runFileInputs[d] = i;
        if (const auto at = outputs.tileAt(folder, parts.leaf, shape))
            outputByName.offer(shape.indexOf(*at), i);
        if (const auto at = scratches.tileAt(folder, parts.leaf, shape))
            scratchByName.offer(shape.indexOf(*at), i);
    }

    // Written names that exist already may be an input's file under another
    // name; the inputs' files are only looked up then.
    const ExistingTiles existing = existingTiles(outputs, scratches, shape, folders);
    std::vector<struct stat> runFiles(files.paths.size());
    std::vector<char> runFileExists(files.paths.size(), 0);
    bool anyExists = !existing.outputs.empty() || !existing.scratches.empty();
    for (size_t d = 0; d < files.paths.size(); ++d) {
        runFileExists[d] = stat(files.paths[d].c_str(), &runFiles[d]) == 0;
        anyExists = anyExists || runFileExists[d];
    }
    Clash outputByFile, scratchByFile;
    if (anyExists) {
        const InputFiles inputFiles(inputs, workers);
        for (size_t d = 0; d < files.paths.size(); ++d)
            if (found.runFileInputs[d] < 0 && runFileExists[d])
                found.runFileInputs[d] = inputFiles.inputOf(runFiles[d]);
        outputByFile = firstTileThatIsAnInput(outputs, existing.outputs, shape, inputFiles, workers);
        scratchByFile = firstTileThatIsAnInput(scratches, existing.scratches, shape, inputFiles, workers);
    }
    found.outputAsInput = earlier(outputByName, outputByFile);
    found.scratchAsInput = earlier(scratchByName, scratchByFile);
    return found;
}

void refuseRunFilesThatAreInputs(const RunFiles& files, const Clashes& found, const Inputs& inputs)
{
    for (size_t d = 0; d < files.paths.size(); ++d)
        if (found.runFileInputs[d] >= 0)
            fatalError("[ERROR] The %s %s is the same file as the input %s\n", files.kinds[d], files.paths[d].c_str(),
                       inputs.path(found.runFileInputs[d]));
}

// A Zarr input is read through its metadata files as well as its chunks:
// the description and the journal may be none of them, by name or by file.
void refuseRunFilesThatAreZarrMetadata(const ImageTileGrid3D& input, const RunConfiguration& configuration,
                                       const RunFiles& files, Folders& folders)
{
    const std::string arrayMetadata = input.zarrMetadataFile();
    if (arrayMetadata.empty())
        return;
    const std::string arrayFolder = std::string(splitPath(arrayMetadata).folder);
    std::vector<std::string> metadata;
    for (const std::string& folder : {arrayFolder, configuration.input})
        for (const char* leaf : {"/.zarray", "/.zattrs", "/.zgroup"})
            metadata.push_back(folder + leaf);
    for (const std::string& path : metadata) {
        const PathParts parts = splitPath(path);
        const int folder = folders.idOf(parts.folder);
        struct stat file;
        const bool exists = stat(path.c_str(), &file) == 0;
        for (std::size_t d = 0; d < files.paths.size(); ++d) {
            struct stat written;
            const bool sameName = folder == files.folders[d] && parts.leaf == splitPath(files.paths[d]).leaf;
            const bool sameFile = exists && stat(files.paths[d].c_str(), &written) == 0 &&
                                  written.st_dev == file.st_dev && written.st_ino == file.st_ino;
            if (sameName || sameFile)
                fatalError("[ERROR] The %s %s is the same file as the input %s\n", files.kinds[d],
                           files.paths[d].c_str(), path.c_str());
        }
    }
}

// The description is renamed over its path after the last output tile
// and before the scratch tiles are removed: it must be neither.
void refuseDescriptionThatIsATile(const RunConfiguration& configuration, const RunFiles& files,
                                  const WrittenKind& outputs, const WrittenKind& scratches, const VolumeShape& shape)
{
    if (!configuration.writeDescription)
        return;
    const std::string_view leaf = splitPath(configuration.outputDescription).leaf;
    for (const WrittenKind* naming : {&outputs, &scratches})
        if (const auto at = naming->tileAt(files.folders[0], leaf, shape))
            fatalError("[ERROR] The output description %s is the same file as the %s %s\n",
                       configuration.outputDescription.c_str(), naming->kind,
                       naming->nameOf(at->z, at->y, at->x).c_str());
}

void refuseOutputTileThatIsAnInput(const Clashes& found, const WrittenKind& outputs, const Inputs& inputs,
                                   const VolumeShape& shape)
{
    if (found.outputAsInput.found())
        fatalError("[ERROR] The output tile %s is the same file as the input %s\n",
                   tileName(outputs, shape, found.outputAsInput.tile).c_str(), inputs.path(found.outputAsInput.other));
}

// Of a scratch tile that is an input and one that is an output tile, the
// first is reported. A scratch tile is an output tile exactly when, in a
// slice whose two folders are one, the output lead is the scratch lead: the
// rest of the two names is then the same for every tile of the slice.
void refuseScratchTileThatIsAnInputOrAnOutput(const Clashes& found, const WrittenKind& outputs,
                                              const WrittenKind& scratches, const Inputs& inputs,
                                              const VolumeShape& shape)
{
    Clash scratchAsOutput;
    if (outputs.lead == scratches.lead) {
        for (int z = 0; z < shape.depth && !scratchAsOutput.found(); ++z)
            if (outputs.folderOf(z) == scratches.folderOf(z)) {
                const std::int64_t tile = shape.indexOf(TilePosition{z, 0, 0});
                scratchAsOutput.offer(tile, tile);
            }
    }
    const Clash& scratchAsInput = found.scratchAsInput;
    if (scratchAsInput.found() && (!scratchAsOutput.found() || scratchAsInput.tile <= scratchAsOutput.tile))
        fatalError("[ERROR] The scratch tile %s is the same file as the input %s\n",
                   tileName(scratches, shape, scratchAsInput.tile).c_str(), inputs.path(scratchAsInput.other));
    if (scratchAsOutput.found())
        fatalError("[ERROR] The scratch tile %s is the same file as the output tile %s\n",
                   tileName(scratches, shape, scratchAsOutput.tile).c_str(),
                   tileName(outputs, shape, scratchAsOutput.other).c_str());
}

}  // namespace

void checkRunIsSafe(const ImageTileGrid3D& input, const RunConfiguration& configuration)
{
    const TileNaming& tileNaming = configuration.filter.naming;
    refuseFormatThatCannotHoldTheSamples(input, tileNaming);

    const ImageTileGrid2D& first = input.slices.at(0);
    const VolumeShape shape{first.columns, first.rows, input.depth};
    Folders folders;
    const WrittenKind outputs = namingOf(
        "output tile", [&](int z, int y, int x) { return outputTileName(tileNaming, z, y, x); }, tileNaming, shape,
        folders);
    const WrittenKind scratches = namingOf(
        "scratch tile", [&](int z, int y, int x) { return scratchTileName(tileNaming, z, y, x); }, tileNaming,
        shape, folders);
    const Inputs inputs(configuration.input, input, shape);
    const RunFiles files = runFilesOf(configuration, folders);
    const Clashes found = findClashes(files, outputs, scratches, inputs, shape, folders, configuration.work.workers);

    refuseRunFilesThatAreInputs(files, found, inputs);
    refuseRunFilesThatAreZarrMetadata(input, configuration, files, folders);
    refuseDescriptionThatIsATile(configuration, files, outputs, scratches, shape);
    refuseOutputTileThatIsAnInput(found, outputs, inputs, shape);
    refuseScratchTileThatIsAnInputOrAnOutput(found, outputs, scratches, inputs, shape);
}

namespace {

// Ends the run unless `folder` is a folder that the run may create files in.
void checkFolderIsWritable(const std::string& folder, const char* what)
{
    struct stat status;
    if (stat(folder.c_str(), &status) != 0) {
        if (errno == ENOENT)
            fatalError("[ERROR] Cannot write the %s: folder %s does not exist\n", what, folder.c_str());
        if (errno == ENOTDIR)
            fatalError("[ERROR] Cannot write the %s: %s is not a folder\n", what, folder.c_str());
        fatalError("[ERROR] Cannot write the %s: folder %s: %s\n", what, folder.c_str(), std::strerror(errno));
    }
    if (!S_ISDIR(status.st_mode))
        fatalError("[ERROR] Cannot write the %s: %s is not a folder\n", what, folder.c_str());
    // access() asks what the kernel would allow this process: for root the
    // permission bits do not count, a read-only file system does.
    if (access(folder.c_str(), W_OK | X_OK) != 0)
        fatalError("[ERROR] Cannot write the %s: folder %s is not writable\n", what, folder.c_str());
}

// The folders of one kind of tile: without --subDirs the header's folder;
// with it every slice folder that exists, and the folder they are created
// in when one does not.
void checkTileFolders(const std::function<std::string(int, int, int)>& nameOf, bool subDirs, int depth,
                      const char* what)
{
    if (!subDirs) {
        checkFolderIsWritable(std::string(splitPath(nameOf(0, 0, 0)).folder), what);
        return;
    }
    bool parentChecked = false;
    for (int z = 0; z < depth; ++z) {
        const std::string sliceFolder(splitPath(nameOf(z, 0, 0)).folder);
        struct stat status;
        if (stat(sliceFolder.c_str(), &status) == 0 || errno != ENOENT) {
            checkFolderIsWritable(sliceFolder, what);
        } else if (!parentChecked) {
            checkFolderIsWritable(std::string(splitPath(sliceFolder).folder), what);
            parentChecked = true;
        }
    }
}

}  // namespace

void checkFoldersAreWritable(const ImageTileGrid3D& input, const RunConfiguration& configuration)
{
    const TileNaming& naming = configuration.filter.naming;
    checkTileFolders([&](int z, int y, int x) { return scratchTileName(naming, z, y, x); }, naming.subDirs,
                     input.depth, "scratch tiles");
    if (!configuration.zarr.output)
        checkTileFolders([&](int z, int y, int x) { return outputTileName(naming, z, y, x); }, naming.subDirs,
                         input.depth, "output tiles");
    if (configuration.writeDescription) {
        const std::string& out = configuration.outputDescription;
        struct stat status;
        // A Zarr output group is a folder, written into when it is there.
        if (configuration.zarr.output) {
            if (stat(out.c_str(), &status) != 0) {
                checkFolderIsWritable(std::string(splitPath(out).folder), "output group");
                return;
            }
            if (!S_ISDIR(status.st_mode))
                fatalError("[ERROR] Cannot write the output group: %s is not a folder\n", out.c_str());
            checkFolderIsWritable(out, "output group");
            return;
        }
        // A path that is there and is no regular file (a device) is written
        // in place.
        if (stat(out.c_str(), &status) == 0 && !S_ISREG(status.st_mode)) {
            if (S_ISDIR(status.st_mode))
                fatalError("[ERROR] Cannot write the output description: %s is a folder\n", out.c_str());
            if (access(out.c_str(), W_OK) != 0)
                fatalError("[ERROR] Cannot write the output description: %s is not writable\n", out.c_str());
            return;
        }
        checkFolderIsWritable(std::string(splitPath(out).folder), "output description");
    }
}
