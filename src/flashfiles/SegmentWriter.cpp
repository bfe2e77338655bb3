#include "flashfiles/SegmentWriter.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>

#include "platform/Diagnostics.h"

namespace ZelvoParserLib {

using brisa::platform::diag;

bool MappedOutputFile::hasView() {
    if (view) return true;
    if (error.empty()) error = "no mapped view of it";
    diag("No mapped output file view available.");
    return false;
}

// Reserves the file's blocks from `from` to `to` (and its size up to `to`);
// the reason in `error` when the file system or a size limit refuses.
bool MappedOutputFile::allocate(std::uint64_t from, std::uint64_t to) {
    const int r = ::posix_fallocate(fileHandle, static_cast<off_t>(from), static_cast<off_t>(to - from));
    if (r == 0) return true;
    error = "cannot reserve " + std::to_string(to) + " bytes: " + std::strerror(r);
    return false;
}

// Makes room for `more` bytes after the write position, growing the file
// and its mapping when the capacity is short.
bool MappedOutputFile::makeRoom(std::uint64_t more) {
    const std::uint64_t needed = position + more;
    if (needed <= capacity) return true;
    std::uint64_t grown = std::max({needed, capacity * 2, std::uint64_t{1} << 16});
    // Growth in steps may overshoot a limit the exact size still fits.
    if (!allocate(capacity, grown) && (grown == needed || !allocate(capacity, grown = needed))) {
        diag("Data size exceeds the mapped output file size.");
        return false;
    }
    void* p = ::mremap(view, capacity, grown, MREMAP_MAYMOVE);
    if (p == MAP_FAILED) {
        // The old mapping stays valid; the parse fails on the refused write.
        error = std::string("cannot map ") + std::to_string(grown) + " bytes: " + std::strerror(errno);
        diag("Data size exceeds the mapped output file size.");
        return false;
    }
    view = static_cast<std::uint8_t*>(p);
    capacity = grown;
    return true;
}

void MappedOutputFile::open(const std::string& filename, std::uint64_t size) {
    close();
    const int fd = ::open(filename.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        error = std::string("cannot create it: ") + std::strerror(errno);
        diag("Failed to open the binary output file.");
        return;
    }
    fileHandle = fd;
    initialSize = size;
    if (size == 0) {
        error = "nothing to map";
        return;
    }
    if (!allocate(0, size)) return;
    void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) {
        error = std::string("cannot map it: ") + std::strerror(errno);
        return;
    }
    view = static_cast<std::uint8_t*>(p);
    capacity = size;
    position = 0;
}

bool MappedOutputFile::write(const std::uint8_t* data, std::uint64_t size) {
    if (!hasView()) return false;
    if (!data) return true;
    if (!makeRoom(size)) return false;
    std::memcpy(view + position, data, size);
    commit(size);
    return true;
}

bool MappedOutputFile::fill(std::uint8_t value, std::uint64_t count) {
    if (!hasView() || !makeRoom(count)) return false;
    std::memset(view + position, value, count);
    commit(count);
    return true;
}

std::uint8_t* MappedOutputFile::reserve(std::uint64_t size) {
    if (!hasView() || !makeRoom(size)) return nullptr;
    return view + position;
}

void MappedOutputFile::commit(std::uint64_t size) {
    position += size;
    written = std::max(written, position);
}

void MappedOutputFile::seek(std::uint64_t offset) { position = std::min(offset, written); }

void MappedOutputFile::close() {
    // Growth goes in steps: give back the part of the last step not written.
    const bool grown = fileHandle >= 0 && view && capacity > initialSize;
    if (view) ::munmap(view, capacity);
    if (fileHandle >= 0) {
        if (grown && ::ftruncate(fileHandle, static_cast<off_t>(std::max(initialSize, written))) != 0)
            diag("Failed to trim the binary output file.");
        ::close(fileHandle);
    }
    fileHandle = -1;
    view = nullptr;
    position = 0;
    written = 0;
    capacity = 0;
    initialSize = 0;
    error.clear();
}

void ignoreFileSizeLimitSignal() { std::signal(SIGXFSZ, SIG_IGN); }

}  // namespace ZelvoParserLib
