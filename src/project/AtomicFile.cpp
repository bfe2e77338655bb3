#include "project/AtomicFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <system_error>

namespace ZelvoBrisa {
namespace {

[[noreturn]] void throwErrno(const std::string& what, const std::filesystem::path& p) {
    throw std::system_error(errno, std::generic_category(), what + " '" + p.string() + "'");
}

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { close(); }
    int get() const { return fd_; }
    // Closing reports errors (a delayed write error shows up here).
    int close() {
        int rc = 0;
        if (fd_ >= 0) rc = ::close(fd_);
        fd_ = -1;
        return rc;
    }

private:
    int fd_;
};

void writeAll(int fd, std::string_view data, const std::filesystem::path& p) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            throwErrno("Cannot write", p);
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

std::filesystem::path followLink(const std::filesystem::path& path) {
    std::error_code ec;
    if (std::filesystem::is_symlink(path, ec)) {
        auto real = std::filesystem::canonical(path, ec);
        if (!ec) return real;
    }
    return path;
}

}  // namespace

void replaceFileAtomically(const std::filesystem::path& requested, std::string_view content) {
    const std::filesystem::path path = followLink(requested);
    const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");

    static std::atomic<unsigned> counter{0};
    std::filesystem::path tmp;
    int raw = -1;
    for (int attempt = 0; attempt < 100 && raw < 0; ++attempt) {
        tmp = folder / ("." + path.filename().string() + ".tmp-" + std::to_string(::getpid()) + "-" +
                        std::to_string(counter.fetch_add(1)));
        // 0666 lets the umask decide, as for any newly created file.
        raw = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (raw < 0 && errno != EEXIST) throwErrno("Cannot create", tmp);
    }
    if (raw < 0) throwErrno("Cannot create", tmp);
    Fd fd(raw);
    try {
        // Keep the permissions of the file being replaced.
        struct stat st {};
        if (::stat(path.c_str(), &st) == 0) (void)::fchmod(fd.get(), st.st_mode & 07777);
        writeAll(fd.get(), content, tmp);
        if (::fsync(fd.get()) != 0) throwErrno("Cannot flush", tmp);
        if (fd.close() != 0) throwErrno("Cannot close", tmp);
        if (::rename(tmp.c_str(), path.c_str()) != 0) throwErrno("Cannot replace", path);
    } catch (...) {
        ::unlink(tmp.c_str());
        throw;
    }
    // Make the rename itself durable; failing here changes nothing for the caller.
    if (int dfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
        (void)::fsync(dfd);
        ::close(dfd);
    }
}

void copyFileNoReplace(const std::filesystem::path& source, const std::filesystem::path& target) {
    Fd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.get() < 0) throwErrno("Cannot open", source);
    Fd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (out.get() < 0) {
        if (errno == EEXIST)
            throw std::system_error(EEXIST, std::generic_category(),
                                    "The file '" + target.string() + "' already exists");
        throwErrno("Cannot create", target);
    }
    try {
        char buf[64 * 1024];
        for (;;) {
            const ssize_t n = ::read(in.get(), buf, sizeof buf);
            if (n < 0) {
                if (errno == EINTR) continue;
                throwErrno("Cannot read", source);
            }
            if (n == 0) break;
            writeAll(out.get(), std::string_view(buf, static_cast<std::size_t>(n)), target);
        }
        if (out.close() != 0) throwErrno("Cannot close", target);
    } catch (...) {
        // The target did not exist before (O_EXCL), so removing it is ours to do.
        out.close();
        ::unlink(target.c_str());
        throw;
    }
}

}  // namespace ZelvoBrisa
