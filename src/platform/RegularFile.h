#pragma once
// Opening outside input (projects, lists, libraries) so that a FIFO or device
// under the expected name is refused at once instead of blocking the caller.
#include <filesystem>
#include <string>

namespace brisa::platform {

// Owns one descriptor; -1 when none.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd = -1) : fd_(fd) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.release()) {}
    FileDescriptor& operator=(FileDescriptor&& other) noexcept;
    ~FileDescriptor();
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release();

private:
    int fd_;
};

// Why a file could not be used: the errno value (ENOENT, ...; EINVAL for a
// file that is no regular file) and its text.
struct FileProblem {
    int error = 0;
    std::string reason;
};

// Opens path for reading when it is a regular file (links followed); an empty
// descriptor and problem filled otherwise.
FileDescriptor openRegularFile(const std::filesystem::path& path, FileProblem& problem);

// The whole text of a regular file; false with problem filled otherwise.
bool readRegularFile(const std::filesystem::path& path, std::string& text, FileProblem& problem);

}  // namespace brisa::platform
