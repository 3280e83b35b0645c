/*
 * Supplies the callbacks through which libtiff reads and writes a TIFF held in a memory buffer
 * instead of a file. For reading, the file is loaded whole and its descriptor closed before
 * libtiff gets a handle, and the callbacks then serve the loaded bytes. For writing, the callbacks
 * fill a growing buffer, which goes to the descriptor in one pass once the handle is closed. Each
 * handle is a pointer to the caller's buffer object, whose size and position the callbacks share,
 * so that object must stay in place while the handle is open.
 */
#include "imageio/tiffmemory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// Seeks as a file does: from the start, the position or the end; a position
// before the start is refused.
toff_t seekIn(std::size_t& position, std::size_t size, toff_t offset, int whence)
{
    std::uint64_t base = 0;
    if (whence == SEEK_CUR)
        base = position;
    else if (whence == SEEK_END)
        base = size;
    else if (whence != SEEK_SET)
        return static_cast<toff_t>(-1);
    // Offsets arrive unsigned; a negative one wraps, and so does the sum.
    const std::uint64_t target = base + static_cast<std::uint64_t>(offset);
    // A wrapped negative offset lowers the sum unless it passes zero: from base 10, -4 gives 6,
    // while from base 2 it gives a huge value above the base, which is refused.
    if (whence != SEEK_SET && static_cast<std::int64_t>(offset) < 0 && target > base)
        return static_cast<toff_t>(-1);
    if (target > static_cast<std::uint64_t>(SIZE_MAX / 2))
        return static_cast<toff_t>(-1);
    // Reached only by accepted seeks, so a refused one leaves the position as it was. A target
    // past the end is accepted.
    position = static_cast<std::size_t>(target);
    return static_cast<toff_t>(target);
}

tmsize_t readFromBytes(const std::uint8_t* bytes, std::size_t size, std::size_t& position, void* buffer,
                       tmsize_t count)
{
    // Seeks may leave the position past the end; without this test the subtraction below would
    // wrap to a huge count.
    if (count <= 0 || position >= size)
        return 0;
    // Near the end the read comes up short: with size 100 and position 90, a request for 20 bytes
    // yields 10.
    const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(count), size - position);
    std::memcpy(buffer, bytes + position, n);
    position += n;
    return static_cast<tmsize_t>(n);
}

// ---- reading ----

TiffBytesIn& inOf(thandle_t handle) { return *static_cast<TiffBytesIn*>(handle); }

tmsize_t inRead(thandle_t handle, void* buffer, tmsize_t count)
{
    TiffBytesIn& in = inOf(handle);
    return readFromBytes(in.bytes.get(), in.size, in.position, buffer, count);
}

tmsize_t inWrite(thandle_t, void*, tmsize_t) { return -1; }

toff_t inSeek(thandle_t handle, toff_t offset, int whence)
{
    TiffBytesIn& in = inOf(handle);
    return seekIn(in.position, in.size, offset, whence);
}

// Nothing to release: the descriptor is already closed and the bytes belong to the TiffBytesIn.
int inClose(thandle_t) { return 0; }

toff_t inSize(thandle_t handle) { return static_cast<toff_t>(inOf(handle).size); }

// The bytes stand in for a mapping of the file: the library then decodes
// the strips where they lie, without copying them.
int inMap(thandle_t handle, void** base, toff_t* size)
{
    TiffBytesIn& in = inOf(handle);
    *base = in.bytes.get();
    *size = static_cast<toff_t>(in.size);
    return 1;
}

void inUnmap(thandle_t, void*, toff_t) {}

// Reads the whole of an open file; false on any failure or when the file
// changes size under the read.
bool readWholeFile(int descriptor, TiffBytesIn& in)
{
    struct stat status;
    // Only a regular file has a size that tells how much to read; an empty one is refused too.
    if (fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode) || status.st_size <= 0)
        return false;
    const std::size_t size = static_cast<std::size_t>(status.st_size);
    in.bytes.reset(new (std::nothrow) std::uint8_t[size]);
    if (!in.bytes)
        return false;
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = read(descriptor, in.bytes.get() + done, size - done);
        if (n < 0 && errno == EINTR)
            continue;
        // A return of 0 before `size` bytes have arrived means the file became shorter than fstat
        // reported.
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    in.size = size;
    in.position = 0;
    return true;
}

// ---- writing ----

TiffBytesOut& outOf(thandle_t handle) { return *static_cast<TiffBytesOut*>(handle); }

bool makeRoom(TiffBytesOut& out, std::size_t needed)
{
    if (needed <= out.capacity)
        return true;
    // Doubling keeps reallocations few as many small writes arrive: starting empty, a need of
    // 200000 bytes goes 65536, 131072, 262144.
    std::size_t capacity = out.capacity ? out.capacity : std::size_t(1) << 16;
    while (capacity < needed)
        capacity *= 2;
    // On failure realloc leaves the old block valid, so `out.bytes` is replaced only after the
    // check and is still freed by the destructor.
    void* grown = std::realloc(out.bytes, capacity);
    if (!grown)
        return false;
    out.bytes = static_cast<std::uint8_t*>(grown);
    out.capacity = capacity;
    return true;
}

tmsize_t outRead(thandle_t handle, void* buffer, tmsize_t count)
{
    TiffBytesOut& out = outOf(handle);
    return readFromBytes(out.bytes, out.size, out.position, buffer, count);
}

tmsize_t outWrite(thandle_t handle, void* buffer, tmsize_t count)
{
    TiffBytesOut& out = outOf(handle);
    if (count < 0 || out.failed)
        return -1;
    const std::size_t n = static_cast<std::size_t>(count);
    const std::size_t end = out.position + n;
    if (!makeRoom(out, end)) {
        // The failure sticks: later writes are refused and writeToFile() returns false, so a file
        // with a hole in its data is not reported as written.
        out.failed = true;
        return -1;
    }
    // A write beyond the end leaves zeros in the gap, as in a file.
    if (out.position > out.size)
        std::memset(out.bytes + out.size, 0, out.position - out.size);
    std::memcpy(out.bytes + out.position, buffer, n);
    out.position = end;
    // Rewriting earlier bytes must not shrink the file. With size 100, a 10-byte write at 150
    // makes it 160; a later one at 0 leaves it 160.
    out.size = std::max(out.size, end);
    return count;
}

toff_t outSeek(thandle_t handle, toff_t offset, int whence)
{
    TiffBytesOut& out = outOf(handle);
    return seekIn(out.position, out.size, offset, whence);
}

int outClose(thandle_t) { return 0; }

toff_t outSize(thandle_t handle) { return static_cast<toff_t>(outOf(handle).size); }

// Returning 0 declines the mapping, so libtiff goes through the read and seek callbacks; a mapped
// pointer would go stale when makeRoom() moves the buffer.
int outMap(thandle_t, void**, toff_t*) { return 0; }

void outUnmap(thandle_t, void*, toff_t) {}

}  // namespace

TIFF* openTiffInMemoryForReading(const std::string& path, TiffBytesIn& in)
{
    const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0)
        return nullptr;
    // The result is held so that the descriptor is closed on success and failure alike.
    const bool read = readWholeFile(descriptor, in);
    ::close(descriptor);
    if (!read)
        return nullptr;
    return TIFFClientOpen(path.c_str(), "r", &in, inRead, inWrite, inSeek, inClose, inSize, inMap, inUnmap);
}

TiffBytesOut::~TiffBytesOut()
{
    // Still set only if neither writeToFile() nor takeDescriptor() has run since open().
    if (descriptor >= 0)
        ::close(descriptor);
    std::free(bytes);
}

TIFF* TiffBytesOut::open(int fileDescriptor, const std::string& name)
{
    descriptor = fileDescriptor;
    return TIFFClientOpen(name.c_str(), "w", this, outRead, outWrite, outSeek, outClose, outSize, outMap,
                          outUnmap);
}

int TiffBytesOut::takeDescriptor()
{
    const int taken = descriptor;
    // Clearing it keeps the destructor from closing a descriptor the caller now owns.
    descriptor = -1;
    return taken;
}

bool TiffBytesOut::writeToFile()
{
    bool written = !failed && descriptor >= 0;
    std::size_t done = 0;
    while (written && done < size) {
        // A write may take only part of the bytes; the loop goes on from `done`.
        const ssize_t n = ::write(descriptor, bytes + done, size - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            written = false;
        else
            done += static_cast<std::size_t>(n);
    }
    // Closed even after a failed write, and its result counts, since some file systems report a
    // write error only at close.
    if (descriptor >= 0 && ::close(descriptor) != 0)
        written = false;
    descriptor = -1;
    return written;
}
