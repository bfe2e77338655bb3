/*
 * Saves content by writing a temporary file beside the target and renaming it over the target, so
 * a reader finds the old file or the complete new one. A second function copies a file to a name
 * that must not exist yet. Both report failure by throwing std::system_error and remove the file
 * they were writing.
 */
#include "project/AtomicFile.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <system_error>

namespace ZelvoBrisa {
namespace {

// Call it directly after the failing system call, because errno is read here.
[[noreturn]] void throwErrno(const std::string& what, const std::filesystem::path& p) {
    throw std::system_error(errno, std::generic_category(), what + " '" + p.string() + "'");
}

// The destructor drops the result of closing, so code that writes calls close itself before
// reporting success. A second close does nothing and returns 0.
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
        // A short write is normal; the rest is offered in the next round.
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Without this, the rename would put a regular file in place of the link and leave the link's
// target unchanged. A link that leads nowhere is returned as it is.
std::filesystem::path followLink(const std::filesystem::path& path) {
    std::error_code ec;
    if (std::filesystem::is_symlink(path, ec)) {
        auto real = std::filesystem::canonical(path, ec);
        if (!ec) return real;
    }
    return path;
}

// A save that does not replace a file its owner marked read-only: the rename
// needs only the folder's permission. Root passes access(), so the mode bits
// decide for it.
void refuseReadOnly(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return;  // a new file
    // For root, a file with mode 0444 is refused because no write bit is set, while 0644 passes.
    const bool writable = ::access(path.c_str(), W_OK) == 0 && (::geteuid() != 0 || (st.st_mode & 0222) != 0);
    if (!writable)
        throw std::system_error(EACCES, std::generic_category(),
                                "Cannot save over the read-only file '" + path.string() + "'");
}

// Temporary files of saves whose process is gone (killed mid-save).
void removeOrphanedTemporaries(const std::filesystem::path& folder, const std::string& name) {
    // Has to match the names built in replaceFileAtomically. For "a.xml", the file
    // ".a.xml.tmp-1234-0" leaves "1234-0", which gives process 1234.
    const std::string prefix = "." + name + ".tmp-";
    std::error_code ec;
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string file = it->path().filename().string();
        if (file.rfind(prefix, 0) != 0) continue;
        const std::string rest = file.substr(prefix.size());
        const std::size_t dash = rest.find('-');
        // Names that share the prefix but do not continue with digits and a dash are left alone.
        if (dash == 0 || dash == std::string::npos || rest.find_first_not_of("0123456789-") != std::string::npos)
            continue;
        const long pid = std::stol(rest.substr(0, dash));
        // Files of this process may belong to a save under way in another thread.
        if (pid <= 0 || pid == ::getpid()) continue;
        // Signal 0 delivers nothing and only tests whether the process exists.
        if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;  // alive, or not ours to judge
        std::error_code rm;
        std::filesystem::remove(it->path(), rm);
    }
}

}  // namespace

void replaceFileAtomically(const std::filesystem::path& requested, std::string_view content) {
    const std::filesystem::path path = followLink(requested);
    const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    refuseReadOnly(path);
    removeOrphanedTemporaries(folder, path.filename().string());

    // Shared by all threads, so two saves of the same file at once get different temporary names.
    static std::atomic<unsigned> counter{0};
    std::filesystem::path tmp;
    int raw = -1;
    // A leftover with the same process number and counter gives EEXIST, and the next number is
    // tried. Other errors end the save at once.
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
        // The mask keeps the permission bits and drops the file type. A new target has nothing to
        // copy and keeps the mode from the umask; a failed fchmod does not stop the save.
        if (::stat(path.c_str(), &st) == 0) (void)::fchmod(fd.get(), st.st_mode & 07777);
        writeAll(fd.get(), content, tmp);
        // Flush, close, then rename: the target's name must not point to the new file before its
        // content is on disk and errors have been reported.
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
    // O_EXCL makes the test for an existing file and the creation one step, so a file that appears
    // in between is not overwritten.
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
        // Closed here rather than by the destructor, so that an error counts as a failed copy and
        // the target is removed.
        if (out.close() != 0) throwErrno("Cannot close", target);
    } catch (...) {
        // The target did not exist before (O_EXCL), so removing it is ours to do.
        out.close();
        ::unlink(target.c_str());
        throw;
    }
}

}  // namespace ZelvoBrisa
