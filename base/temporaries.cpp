// The record of files in flight, shared by all threads, and its removal at
// an early end.
#include "base/temporaries.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <mutex>
#include <unistd.h>
#include <vector>

namespace {

// A temporary is created and recorded under the lock, and the early end
// takes the lock for good before it removes what is recorded: so every
// temporary that exists is either recorded by then or never created.
// A temporary is forgotten only after its rename or removal, so one that
// the early end no longer finds under its name is whole under its file's
// name, or gone. Never destroyed: a stop signal may come while the process
// exits.
struct Record {
    std::mutex lock;
    std::vector<std::string> files;
};

Record& record()
{
    static Record* const theRecord = new Record;
    return *theRecord;
}

void forget(const std::string& path)
{
    Record& files = record();
    const std::lock_guard<std::mutex> held(files.lock);
    const auto found = std::find(files.files.begin(), files.files.end(), path);
    if (found != files.files.end()) {
        std::swap(*found, files.files.back());
        files.files.pop_back();
    }
}

}  // namespace

std::string temporaryPathOf(const std::string& path) { return path + ".partial"; }

int createTemporaryOf(const std::string& path)
{
    const std::string temporary = temporaryPathOf(path);
    Record& files = record();
    const std::lock_guard<std::mutex> held(files.lock);
    // The file is always made new, so that no link is followed and no other
    // name of an old file is written; a leftover of a killed run, or
    // anything else of that name, goes first.
    const int flags = O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC;
    int descriptor = ::open(temporary.c_str(), flags, 0666);
    if (descriptor < 0 && errno == EEXIST && ::unlink(temporary.c_str()) == 0)
        descriptor = ::open(temporary.c_str(), flags, 0666);
    if (descriptor >= 0) {
        const int savedErrno = errno;
        files.files.push_back(temporary);
        errno = savedErrno;
    }
    return descriptor;
}

std::FILE* createTemporaryStreamOf(const std::string& path)
{
    const int descriptor = createTemporaryOf(path);
    if (descriptor < 0)
        return nullptr;
    std::FILE* const stream = ::fdopen(descriptor, "wb");
    if (!stream) {
        const int savedErrno = errno;
        ::close(descriptor);
        removeTemporaryOf(path);
        errno = savedErrno;
    }
    return stream;
}

bool renameTemporaryOver(const std::string& path)
{
    const std::string temporary = temporaryPathOf(path);
    if (std::rename(temporary.c_str(), path.c_str()) != 0)
        return false;
    forget(temporary);
    return true;
}

void removeTemporaryOf(const std::string& path)
{
    const std::string temporary = temporaryPathOf(path);
    ::unlink(temporary.c_str());
    forget(temporary);
}

void removeAtEarlyEnd(const std::string& path)
{
    Record& files = record();
    const std::lock_guard<std::mutex> held(files.lock);
    files.files.push_back(path);
}

void forgetAtEarlyEnd(const std::string& path) { forget(path); }

void removeRecordedFilesForGood()
{
    Record& files = record();
    // Never released: whoever creates, renames or forgets a file from now on
    // waits here until the process is gone.
    files.lock.lock();
    for (const std::string& path : files.files)
        ::unlink(path.c_str());
}
