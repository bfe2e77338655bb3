/*
 * Maps a regular file read-only and lets a forward reader hand back the pages it has passed. A
 * null data_ means that nothing is mapped, and size_ and released_ are then zero; open, close and
 * the moves keep these three in step. open closes an earlier mapping first, so pointers from
 * data() end with the next open or close.
 */
#include "platform/MappedFile.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

namespace brisa::platform {

// Emptying other matters: its destructor would otherwise unmap the memory now owned here.
MappedInputFile::MappedInputFile(MappedInputFile&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      released_(std::exchange(other.released_, 0)) {}

MappedInputFile& MappedInputFile::operator=(MappedInputFile&& other) noexcept {
    if (this != &other) {
        close();
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
        released_ = std::exchange(other.released_, 0);
    }
    return *this;
}

MappedInputFile::Status MappedInputFile::open(const std::filesystem::path& path) {
    close();
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Status::OpenFailed;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return Status::OpenFailed;
    }
    if (st.st_size == 0) {
        ::close(fd);
        return Status::MapFailed;
    }
    void* p = ::mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
    ::close(fd);  // the mapping keeps the file
    if (p == MAP_FAILED) return Status::MapFailed;
    ::madvise(p, static_cast<std::size_t>(st.st_size), MADV_SEQUENTIAL);
    data_ = static_cast<const char*>(p);
    size_ = static_cast<std::size_t>(st.st_size);
    return Status::Ok;
}

void MappedInputFile::releaseBefore(const char* p) {
    if (!data_ || p <= data_) return;
    static const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    const std::size_t offset = std::min(static_cast<std::size_t>(p - data_), size_);
    // Rounds down to a page start, which works because page sizes are powers of two. With
    // 4096-byte pages, offset 10000 becomes 8192, so the page holding p stays.
    const std::size_t aligned = offset & ~(page - 1);
    // Calls within the same page, or further back, cost no system call.
    if (aligned <= released_) return;
    ::madvise(const_cast<char*>(data_) + released_, aligned - released_, MADV_DONTNEED);
    released_ = aligned;
}

void MappedInputFile::close() {
    if (data_) ::munmap(const_cast<char*>(data_), size_);
    data_ = nullptr;
    size_ = 0;
    released_ = 0;
}

}  // namespace brisa::platform
