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

MappedOutputFile currentOutput;

MappedOutputFile::~MappedOutputFile() {
    if (view) ::munmap(view, capacity);
    if (fileHandle >= 0) ::close(fileHandle);
}

namespace {

bool hasView() {
    if (currentOutput.view) return true;
    if (currentOutput.error.empty()) currentOutput.error = "no mapped view of it";
    diag("No mapped output file view available.");
    return false;
}

// Reserves the file's blocks from `from` to `to` (and its size up to `to`);
// the reason in `error` when the file system or a size limit refuses.
bool allocate(int fd, std::uint64_t from, std::uint64_t to) {
    const int r = ::posix_fallocate(fd, static_cast<off_t>(from), static_cast<off_t>(to - from));
    if (r == 0) return true;
    currentOutput.error = "cannot reserve " + std::to_string(to) + " bytes: " + std::strerror(r);
    return false;
}

// Makes room for `more` bytes after the write position, growing the file
// and its mapping when the capacity is short.
bool reserve(std::uint64_t more) {
    MappedOutputFile& out = currentOutput;
    const std::uint64_t needed = out.position + more;
    if (needed <= out.capacity) return true;
    std::uint64_t grown = std::max({needed, out.capacity * 2, std::uint64_t{1} << 16});
    // Growth in steps may overshoot a limit the exact size still fits.
    if (!allocate(out.fileHandle, out.capacity, grown) &&
        (grown == needed || !allocate(out.fileHandle, out.capacity, grown = needed))) {
        diag("Data size exceeds the mapped output file size.");
        return false;
    }
    void* p = ::mremap(out.view, out.capacity, grown, MREMAP_MAYMOVE);
    if (p == MAP_FAILED) {
        // The old mapping stays valid; the parse fails on the refused write.
        out.error = std::string("cannot map ") + std::to_string(grown) + " bytes: " + std::strerror(errno);
        diag("Data size exceeds the mapped output file size.");
        return false;
    }
    out.view = static_cast<std::uint8_t*>(p);
    out.capacity = grown;
    return true;
}

}  // namespace

void openMappedOutputFile(const std::string& filename, std::uint64_t size) {
    closeMappedOutputFile();
    MappedOutputFile& out = currentOutput;
    const int fd = ::open(filename.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        out.error = std::string("cannot create it: ") + std::strerror(errno);
        diag("Failed to open the binary output file.");
        return;
    }
    out.fileHandle = fd;
    out.initialSize = size;
    if (size == 0) {
        out.error = "nothing to map";
        return;
    }
    if (!allocate(fd, 0, size)) return;
    void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) {
        out.error = std::string("cannot map it: ") + std::strerror(errno);
        return;
    }
    out.view = static_cast<std::uint8_t*>(p);
    out.capacity = size;
    out.position = 0;
}

bool writeDataToMappedOutput(const std::uint8_t* data, std::uint64_t size) {
    if (!hasView()) return false;
    if (!data) return true;
    if (!reserve(size)) return false;
    std::memcpy(currentOutput.view + currentOutput.position, data, size);
    commitMappedOutput(size);
    return true;
}

bool fillMappedOutput(std::uint8_t value, std::uint64_t count) {
    if (!hasView() || !reserve(count)) return false;
    std::memset(currentOutput.view + currentOutput.position, value, count);
    commitMappedOutput(count);
    return true;
}

std::uint8_t* reserveMappedOutput(std::uint64_t size) {
    if (!hasView() || !reserve(size)) return nullptr;
    return currentOutput.view + currentOutput.position;
}

void commitMappedOutput(std::uint64_t size) {
    currentOutput.position += size;
    currentOutput.written = std::max(currentOutput.written, currentOutput.position);
}

void seekMappedOutput(std::uint64_t offset) { currentOutput.position = std::min(offset, currentOutput.written); }

void closeMappedOutputFile() {
    MappedOutputFile& out = currentOutput;
    // Growth goes in steps: give back the part of the last step not written.
    const bool grown = out.fileHandle >= 0 && out.view && out.capacity > out.initialSize;
    if (out.view) ::munmap(out.view, out.capacity);
    if (out.fileHandle >= 0) {
        if (grown && ::ftruncate(out.fileHandle, static_cast<off_t>(std::max(out.initialSize, out.written))) != 0)
            diag("Failed to trim the binary output file.");
        ::close(out.fileHandle);
    }
    out.fileHandle = -1;
    out.view = nullptr;
    out.position = 0;
    out.written = 0;
    out.capacity = 0;
    out.initialSize = 0;
    out.error.clear();
}

void ignoreFileSizeLimitSignal() { std::signal(SIGXFSZ, SIG_IGN); }

}  // namespace ZelvoParserLib
