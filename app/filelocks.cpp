// The lock files of the sets of files a run writes, held with flock.
#include "app/filelocks.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "base/report.h"
#include "base/temporaries.h"

namespace {

// The tiles of a set are "<header><kind>_z..." in one folder, or with
// `--subDirs` "<header>_<z>/<kind>_z..." in the per-slice folders.
std::string tilesLockPath(const std::string& header, const char* kind, bool subDirs)
{
    return header + kind + (subDirs ? "_slices.lock" : "_tiles.lock");
}

struct HeldLock {
    std::string path;
    int descriptor;
    dev_t device;
    ino_t inode;
    bool removed;  // at the end; a lock file is empty, what holds data is no lock file of ours
};

std::vector<HeldLock>& heldLocks()
{
    static std::vector<HeldLock> locks;
    return locks;
}

// Whether the path still names that file.
bool namesFile(const std::string& path, dev_t device, ino_t inode)
{
    struct stat now;
    return stat(path.c_str(), &now) == 0 && now.st_dev == device && now.st_ino == inode;
}

// Whether an error of creating a file says that no file of the set can be
// made there at all (its folder is missing or not writable). The set then
// needs no lock: the run's checks or its first write of the set report it.
bool cannotCreateFilesBeside(int error)
{
    return error == ENOENT || error == ENOTDIR || error == EACCES || error == EPERM || error == EROFS;
}

// Locks the file at `path` for the set `what`, or ends the run.
void lockSet(const std::string& path, const char* what)
{
    // A run that ends removes its lock file while it still holds it; a lock
    // taken on a file that is gone by then is taken again on the new one.
    for (int attempt = 0; attempt < 100; ++attempt) {
        // Never blocks, never follows a link, never truncates: what is there
        // under the name is only opened.
        const int descriptor = open(path.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
        if (descriptor < 0 && cannotCreateFilesBeside(errno))
            return;
        if (descriptor < 0)
            fatalError("[ERROR] Failed to open lock file %s: %s\n", path.c_str(), std::strerror(errno));
        struct stat file;
        if (fstat(descriptor, &file) != 0 || !S_ISREG(file.st_mode)) {
            close(descriptor);
            fatalError("[ERROR] The lock file is not a regular file: %s\n", path.c_str());
        }
        // Two sets of this run under one lock file share its lock.
        for (const HeldLock& held : heldLocks()) {
            if (held.device == file.st_dev && held.inode == file.st_ino) {
                close(descriptor);
                return;
            }
        }
        if (flock(descriptor, LOCK_EX | LOCK_NB) != 0) {
            const int error = errno;
            close(descriptor);
            if (error == EINTR)
                continue;
            if (error == EWOULDBLOCK)
                fatalError("[ERROR] Another run is writing the same %s (locked: %s)\n", what, path.c_str());
            warningMessage("[WARNING] Cannot lock %s (%s): another run writing the same %s would not be refused\n",
                           path.c_str(), std::strerror(error), what);
            return;
        }
        if (namesFile(path, file.st_dev, file.st_ino)) {
            const bool removed = file.st_size == 0;
            heldLocks().push_back(HeldLock{path, descriptor, file.st_dev, file.st_ino, removed});
            if (removed)
                removeAtEarlyEnd(path);
            return;
        }
        close(descriptor);
    }
    fatalError("[ERROR] Failed to lock %s: it keeps being replaced\n", path.c_str());
}

}  // namespace

std::string scratchTilesLockPath(const RunConfiguration& configuration)
{
    const TileNaming& naming = configuration.filter.naming;
    return tilesLockPath(naming.scratchHeader, "_xyscratch", naming.subDirs);
}

std::string outputTilesLockPath(const RunConfiguration& configuration)
{
    const TileNaming& naming = configuration.filter.naming;
    return tilesLockPath(naming.outputHeader, "", naming.subDirs);
}

std::string descriptionLockPath(const RunConfiguration& configuration)
{
    if (!configuration.writeDescription)
        return std::string();
    // A device is written in place, and nothing is made beside it; a Zarr
    // output group is locked beside it.
    struct stat status;
    if (!configuration.zarr.output && stat(configuration.outputDescription.c_str(), &status) == 0 &&
        !S_ISREG(status.st_mode))
        return std::string();
    return configuration.outputDescription + ".lock";
}

void lockWrittenFileSets(const RunConfiguration& configuration)
{
    // Always in this order, so that two runs that share several sets meet
    // at the first of them.
    // A Zarr output writes no output tiles.
    if (!configuration.zarr.output)
        lockSet(outputTilesLockPath(configuration), "output tiles");
    const std::string description = descriptionLockPath(configuration);
    if (!description.empty())
        lockSet(description, configuration.zarr.output ? "output group" : "output description");
}

void lockScratchTiles(const RunConfiguration& configuration)
{
    lockSet(scratchTilesLockPath(configuration), "scratch tiles");
}

void unlockWrittenFileSets()
{
    for (const HeldLock& held : heldLocks()) {
        // Removed while still held, so that a run that opened it meanwhile
        // sees it gone and locks a new one.
        if (held.removed && namesFile(held.path, held.device, held.inode))
            unlink(held.path.c_str());
        forgetAtEarlyEnd(held.path);
        close(held.descriptor);
    }
    heldLocks().clear();
}
