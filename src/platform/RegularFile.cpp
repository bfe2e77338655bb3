/*
 * Opens a file without blocking, refuses it unless it is a regular one, and can read it whole. The
 * descriptor travels in a FileDescriptor that closes it on every path, and failures are described
 * in a FileProblem.
 */
#include "platform/RegularFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace brisa::platform {

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        // release leaves other at -1, so just one object closes the descriptor.
        fd_ = other.release();
    }
    return *this;
}

FileDescriptor::~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
}

// The caller takes over closing the descriptor; the destructor then does nothing.
int FileDescriptor::release() { return std::exchange(fd_, -1); }

namespace {

void fail(FileProblem& problem, int error, const char* reason = nullptr) {
    problem.error = error;
    problem.reason = reason ? reason : std::strerror(error);
}

}  // namespace

FileDescriptor openRegularFile(const std::filesystem::path& path, FileProblem& problem) {
    // O_NONBLOCK: opening a FIFO must not wait for a writer; it is refused below.
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd) {
        fail(problem, errno);
        return fd;
    }
    struct stat st {};
    // Asks about the open descriptor, not the path, so the file checked is the one read later even
    // if the name is replaced meanwhile.
    if (::fstat(fd.get(), &st) != 0) {
        fail(problem, errno);
        return FileDescriptor();
    }
    if (!S_ISREG(st.st_mode)) {
        fail(problem, EINVAL, "not a regular file");
        return FileDescriptor();
    }
    return fd;
}

bool readRegularFile(const std::filesystem::path& path, std::string& text, FileProblem& problem) {
    const FileDescriptor fd = openRegularFile(path, problem);
    if (!fd) return false;
    // A failed open leaves text untouched, while a failed read leaves the part read so far.
    text.clear();
    char buffer[64 * 1024];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n == 0) return true;
        if (n < 0) {
            if (errno == EINTR) continue;
            fail(problem, errno);
            return false;
        }
        text.append(buffer, static_cast<std::size_t>(n));
    }
}

}  // namespace brisa::platform
