#include "platform/LibraryTrust.h"

#include "platform/RegularFile.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <map>
#include <mutex>
#include <sstream>
#include <vector>

#include "platform/DynamicLibrary.h"
#include "platform/ElfDynamic.h"
#include "platform/Folders.h"

#ifndef BRISA_SEEDKEY_DIR
#define BRISA_SEEDKEY_DIR "/usr/local/lib/brisa/seedkey"
#endif

namespace brisa::platform {
namespace fs = std::filesystem;

namespace {

// Reads fd to its end, hashing what it reads and, when copy >= 0, writing the
// same bytes there.
bool hashDescriptor(int fd, int copy, std::string& hex, std::string& reason) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
        reason = "SHA-256 is not available";
        return false;
    }
    std::array<unsigned char, 1 << 16> buffer;
    for (;;) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            reason = std::strerror(errno);
            return false;
        }
        if (n == 0) break;
        EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<std::size_t>(n));
        for (ssize_t done = 0; copy >= 0 && done < n;) {
            const ssize_t w = ::write(copy, buffer.data() + done, static_cast<std::size_t>(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w < 0) {
                reason = std::string("cannot copy it: ") + std::strerror(errno);
                return false;
            }
            done += w;
        }
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(ctx.get(), digest, &length);
    static constexpr char kHex[] = "0123456789abcdef";
    hex.clear();
    for (unsigned int i = 0; i < length; ++i) {
        hex += kHex[digest[i] >> 4];
        hex += kHex[digest[i] & 0x0F];
    }
    return true;
}

}  // namespace

// A FIFO or device under a library's name is refused rather than waited on.
bool sha256Of(const fs::path& path, std::string& hex, std::string& reason) {
    FileProblem problem;
    const FileDescriptor fd = openRegularFile(path, problem);
    if (!fd) {
        reason = problem.reason;
        return false;
    }
    return hashDescriptor(fd.get(), -1, hex, reason);
}

namespace {

// One trusted file. Both fields must match a check, so the same bytes under another path are not
// covered by the entry.
struct Entry {
    std::string sha256;
    fs::path realPath;
};

std::mutex mutex_;
std::optional<std::vector<fs::path>> testFolders_;
// Sealed copies of the libraries loaded, by SHA-256, kept open for the whole
// run: the loader knows a library by the name it was opened under
// (/proc/self/fd/N), so N must never come to mean other bytes.
std::map<std::string, int> loadedCopies_;

// Upper-case digits are refused because hashes are compared as plain strings and sha256Of writes
// lower case.
bool isSha256Hex(std::string_view text) {
    return text.size() == 64 &&
           std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// "HASH  PATH", or "HASH *PATH" as sha256sum writes it for binary files.
std::optional<Entry> parseLine(const std::string& line) {
    // The hash fills positions 0 to 63, the separators 64 and 65, and the path starts at 66.
    // Testing the length first keeps line[64] and line[65] in range and rejects a line that has no
    // path.
    if (line.size() <= 66 || !isSha256Hex(std::string_view(line).substr(0, 64)) || line[64] != ' ' ||
        (line[65] != ' ' && line[65] != '*'))
        return std::nullopt;
    return Entry{line.substr(0, 64), line.substr(66)};
}

// Lines that are not "HASH  PATH" (comments, blanks) are kept as they are.
struct ListFile {
    // Every line as read, entries included; addTrustedLibrary rebuilds the file from these.
    std::vector<std::string> lines;
    // Only the lines that parse, which is what checkLibrary compares against.
    std::vector<Entry> entries;
};

// A list that is there but cannot be read is an error, not an empty list, so
// --trust never writes over it.
bool readList(ListFile& list, std::string& reason) {
    const fs::path file = trustedLibrariesFile();
    std::string text;
    FileProblem problem;
    if (!readRegularFile(file, text, problem)) {
        if (problem.error == ENOENT) return true;  // nothing trusted yet
        reason = "cannot read " + file.string() + ": " + problem.reason;
        return false;
    }
    std::stringstream in(text);
    for (std::string line; std::getline(in, line);) {
        list.lines.push_back(line);
        if (auto entry = parseLine(line)) list.entries.push_back(*entry);
    }
    return true;
}

// Written beside the list and renamed over it: a reader sees the old list or the new one.
bool writeList(const std::vector<std::string>& lines, std::string& reason) {
    const fs::path file = trustedLibrariesFile();
    std::error_code ec;
    // The error is not looked at here: if the folder could not be made, mkstemp below fails and
    // reports it.
    fs::create_directories(file.parent_path(), ec);
    // The temporary file has to be in the same folder because rename works only within one file
    // system. mkstemp overwrites the X characters in place, so tmpl then holds the real name.
    std::string tmpl = file.string() + ".XXXXXX";
    const int fd = ::mkstemp(tmpl.data());
    if (fd < 0) {
        reason = "cannot write " + file.string() + ": " + std::strerror(errno);
        return false;
    }
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    bool ok = true;
    // write may take less than it was given. With 100 bytes of text and 60 accepted, the next
    // round starts at byte 60 and offers the remaining 40.
    for (std::size_t done = 0; ok && done < text.size();) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) ok = false;
        else done += static_cast<std::size_t>(n);
    }
    // The bytes must reach the disk before the rename, or a crash could leave the list's name on a
    // file without its content.
    ok = ok && ::fsync(fd) == 0;
    // close may overwrite errno, so the value left by a failed write or fsync is kept for the
    // message.
    const int savedErrno = errno;
    // close stands first in the condition so that the descriptor is closed even when an earlier
    // step failed.
    ok = (::close(fd) == 0) && ok;
    if (ok && ::rename(tmpl.c_str(), file.c_str()) == 0) return true;
    reason = "cannot write " + file.string() + ": " + std::strerror(ok ? errno : savedErrno);
    ::unlink(tmpl.c_str());
    return false;
}

// Where the loader is pointed for a name without a folder: installed seed-key
// libraries first, then the operator's LD_LIBRARY_PATH.
std::optional<fs::path> findBareName(const std::string& name, std::string& searched) {
    // The order of this vector is the precedence: the first folder that holds the name wins, so a
    // seed-key folder hides a file of the same name in LD_LIBRARY_PATH.
    std::vector<fs::path> folders = seedKeyFolders();
    if (const char* ld = std::getenv("LD_LIBRARY_PATH")) {
        std::stringstream ss(ld);
        for (std::string folder; std::getline(ss, folder, ':');)
            if (!folder.empty()) folders.emplace_back(folder);
    }
    for (const fs::path& folder : folders) {
        // Added before the folder is tried, so after a miss the caller's message names every
        // folder that was searched.
        searched += (searched.empty() ? "" : ", ") + folder.string();
        std::error_code ec;
        // With an error code, a missing or unreadable folder counts as "not here" instead of
        // throwing, and the search goes on.
        if (fs::is_regular_file(folder / name, ec)) return folder / name;
    }
    return std::nullopt;
}

// Compares whole path components, not characters: /opt/seedkey2/a.so is not inside /opt/seedkey,
// although the text begins the same. The file must already be canonical; the folder is resolved
// here, and one that does not exist contains nothing.
bool isInside(const fs::path& file, const fs::path& folder) {
    std::error_code ec;
    const fs::path real = fs::canonical(folder, ec);
    if (ec) return false;
    auto f = file.begin();
    for (auto r = real.begin(); r != real.end(); ++r, ++f)
        if (f == file.end() || *f != *r) return false;
    // When the components run out together, file is the folder itself, which does not count as
    // inside.
    return f != file.end();
}

}  // namespace

std::vector<fs::path> seedKeyFolders() {
    std::lock_guard lock(mutex_);
    if (testFolders_) return *testFolders_;
    std::vector<fs::path> folders = {"/usr/lib/brisa/seedkey"};
    // A build configured with the same folder as the fixed one lists it once.
    if (folders.front() != fs::path(BRISA_SEEDKEY_DIR)) folders.emplace_back(BRISA_SEEDKEY_DIR);
    // A tree installed under another prefix (or unpacked) trusts its own seed-key folder,
    // which is no more writable than the program itself.
    if (const fs::path prefix = programPrefix(); !prefix.empty()) {
        const fs::path own = prefix / "lib" / "brisa" / "seedkey";
        // A program under /usr yields /usr/lib/brisa/seedkey, which is already in the list and is
        // not added twice.
        if (std::find(folders.begin(), folders.end(), own) == folders.end()) folders.push_back(own);
    }
    return folders;
}

void setSeedKeyFoldersForTesting(std::optional<std::vector<fs::path>> folders) {
    std::lock_guard lock(mutex_);
    testFolders_ = std::move(folders);
}

fs::path trustedLibrariesFile() { return roamingAppDataFolder() / "Zelvo" / "ROVADAV" / "trusted-libraries"; }

namespace {

// Where the file behind fd is: its real path, or why it no longer has one.
bool realPathOf(const FileDescriptor& fd, const fs::path& opened, fs::path& real, std::string& reason) {
    std::error_code ec;
    real = fs::read_symlink("/proc/self/fd/" + std::to_string(fd.get()), ec);
    if (ec || real.is_relative()) real = fs::canonical(opened, ec);  // no /proc
    struct stat held {}, named {};
    if (ec || ::fstat(fd.get(), &held) != 0 || ::stat(real.c_str(), &named) != 0 || held.st_dev != named.st_dev ||
        held.st_ino != named.st_ino) {
        real.clear();
        reason = ec ? ec.message() : "it was moved or replaced while it was opened";
        return false;
    }
    return true;
}

// Judges check.realPath and check.sha256.
void judge(LibraryCheck& check, const RunTrust& run) {
    const std::vector<fs::path> folders = seedKeyFolders();
    if (std::any_of(folders.begin(), folders.end(), [&](const fs::path& f) { return isInside(check.realPath, f); })) {
        check.trust = Trust::Installed;
        return;
    }
    check.trust = Trust::Untrusted;
    auto match = [&](const std::vector<Entry>& entries, Trust trust) {
        for (const Entry& e : entries) {
            if (e.realPath != check.realPath) continue;
            if (e.sha256 == check.sha256) {
                check.trust = trust;
                return true;
            }
            check.trust = Trust::Changed;
        }
        return false;
    };
    if (const std::optional<Trust> named = run.judge(check.realPath, check.sha256)) {
        check.trust = *named;
        if (check.trust == Trust::Named) return;
    }
    ListFile list;
    std::string unreadable;
    if (readList(list, unreadable)) match(list.entries, Trust::Listed);
}

// Finds path as it will be loaded and opens it once: the real path judged is
// where that open file is, the hash is of the bytes read through it. With
// copy, the same bytes are left in a sealed memory file, so what is loaded
// later is what was judged, whatever happens to the file meanwhile.
LibraryCheck inspect(const std::string& path, FileDescriptor* copy, const RunTrust& run) {
    LibraryCheck check;
    check.given = path;
    if (path.empty()) {
        check.reason = "no file is named";
        return check;
    }
    fs::path file = path;
    if (path.find('/') == std::string::npos) {
        std::string searched;
        const std::optional<fs::path> found = findBareName(path, searched);
        if (!found) {
            check.reason = "not found in " + searched;
            return check;
        }
        file = *found;
    }
    FileProblem problem;
    const FileDescriptor fd = openRegularFile(file, problem);
    if (!fd) {
        check.reason = problem.reason;
        return check;
    }
    if (!realPathOf(fd, file, check.realPath, check.reason)) return check;
    if (copy) {
        // Named after the library (as /proc/self/maps shows it), within the kernel's limit for a name.
        const std::string name = check.realPath.filename().string().substr(0, 200);
        *copy = FileDescriptor(::memfd_create(name.c_str(), MFD_CLOEXEC | MFD_ALLOW_SEALING));
        if (!*copy) {
            check.reason = std::string("cannot copy it: ") + std::strerror(errno);
            return check;
        }
    }
    if (!hashDescriptor(fd.get(), copy ? copy->get() : -1, check.sha256, check.reason)) {
        check.sha256.clear();
        return check;
    }
    if (copy && ::fcntl(copy->get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
        check.reason = std::string("cannot seal its copy: ") + std::strerror(errno);
        check.sha256.clear();
        return check;
    }
    judge(check, run);
    return check;
}

}  // namespace

void RunTrust::trust(const LibraryCheck& check) {
    if (check.sha256.empty()) return;
    std::lock_guard lock(mutex_);
    entries_.push_back({check.sha256, check.realPath});
}

bool RunTrust::trust(const std::string& path) {
    const LibraryCheck check = checkLibrary(path, *this);
    trust(check);
    return !check.sha256.empty();
}

std::optional<Trust> RunTrust::judge(const fs::path& realPath, const std::string& sha256) const {
    std::lock_guard lock(mutex_);
    std::optional<Trust> found;
    for (const Entry& e : entries_) {
        if (e.realPath != realPath) continue;
        if (e.sha256 == sha256) return Trust::Named;
        found = Trust::Changed;
    }
    return found;
}

RunTrust& processRunTrust() {
    static RunTrust trust;
    return trust;
}

LibraryCheck checkLibrary(const std::string& path, const RunTrust& run) { return inspect(path, nullptr, run); }

LibraryCheck checkLibrary(const std::string& path) { return checkLibrary(path, processRunTrust()); }

std::string notTrustedMessage(const LibraryCheck& check) {
    const std::string shown = check.realPath.empty() ? check.given : check.realPath.string();
    std::string folders;
    for (const fs::path& f : seedKeyFolders()) folders += (folders.empty() ? "" : " or ") + f.string();
    std::string text = "seed-key library " + shown + " is not trusted: ";
    if (check.trust == Trust::Changed) text += "it changed since it was trusted (SHA-256 now " + check.sha256 + "); ";
    return text + "install it under " + folders +
           ", choose it with Browse on the Security page, give it to brisa-flash with --seedkey, or trust it with "
           "brisa-flash --trust " + shown;
}

void trustForThisRun(const LibraryCheck& check) { processRunTrust().trust(check); }

bool trustForThisRun(const std::string& path) { return processRunTrust().trust(path); }

bool addTrustedLibrary(const LibraryCheck& check, std::string& reason) {
    if (check.sha256.empty()) {
        reason = "cannot read " + check.given + ": " + check.reason;
        return false;
    }
    const std::string real = check.realPath.string();
    // The list holds one entry per line, so such a path would be split and read back as something
    // else.
    if (real.find('\n') != std::string::npos) {
        reason = "a path with a line break cannot be listed: " + real;
        return false;
    }
    ListFile list;
    // Stops before anything is written, so an unreadable list keeps its content.
    if (!readList(list, reason)) return false;
    std::vector<std::string> lines;
    for (const std::string& line : list.lines) {
        const std::optional<Entry> entry = parseLine(line);
        // Drops each entry for this real path, whatever its hash, and keeps the other lines in
        // order. The new entry then goes at the end, leaving one per path.
        if (!entry || entry->realPath != check.realPath) lines.push_back(line);
    }
    lines.push_back(check.sha256 + "  " + real);
    return writeList(lines, reason);
}

namespace {

// The folders the loader takes a library's needs from besides those it names
// itself: the system's own (by ld.so.cache or by default), or along LD_LIBRARY_PATH.
const std::vector<fs::path> kSystemLibraryFolders = {"/lib", "/lib64", "/usr/lib", "/usr/lib64"};

// A library runs the code of every library it needs, so those must be as
// trusted as it is: taken from the system's library folders (root's own), or
// from a seed-key folder. A library naming folders of its own (RUNPATH or
// RPATH: $ORIGIN, the folder it came in) or a need by path is refused, and so
// is a need that LD_LIBRARY_PATH would find in another folder.
bool dependenciesCovered(int copy, const LibraryCheck& check, std::string& problem) {
    const std::string name = "the seed-key library " + check.realPath.string();
    struct stat st {};
    if (::fstat(copy, &st) != 0 || st.st_size <= 0) {
        problem = name + " cannot be loaded (not an ELF shared library)";
        return false;
    }
    // Read, not mapped: the loader may map a library at the same address
    // later on another thread, through mappings no one else sees.
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(st.st_size));
    for (std::size_t done = 0; done < bytes.size();) {
        const ssize_t n = ::pread(copy, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            problem = name + " cannot be loaded (" + (n < 0 ? std::strerror(errno) : "the copy is shorter") + ")";
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    ElfDynamic dynamic;
    std::string reason;
    const bool read = readElfDynamic({bytes.data(), bytes.size()}, dynamic, reason);
    if (!read) {
        problem = name + " cannot be loaded (" + reason + ")";
        return false;
    }
    const std::string remedy =
        "; its trust covers no other file: link what it needs into it, or install that in the system's library "
        "folders";
    for (const auto* list : {&dynamic.runpath, &dynamic.rpath})
        for (const std::string& folders : *list) {
            problem = name + " is refused: it names folders of its own for the libraries it needs (" +
                      (list == &dynamic.runpath ? "RUNPATH " : "RPATH ") + folders + ")" + remedy;
            return false;
        }
    std::vector<fs::path> allowed = kSystemLibraryFolders;
    for (const fs::path& f : seedKeyFolders()) allowed.push_back(f);
    std::vector<fs::path> searchPath;
    if (const char* ld = std::getenv("LD_LIBRARY_PATH")) {
        std::stringstream ss(ld);
        // An empty entry is the current folder to the loader.
        for (std::string folder; std::getline(ss, folder, ':');) searchPath.emplace_back(folder.empty() ? "." : folder);
    }
    for (const std::string& needed : dynamic.needed) {
        if (needed.find('/') != std::string::npos) {
            problem = name + " is refused: it needs " + needed + " by its path" + remedy;
            return false;
        }
        for (const fs::path& folder : searchPath) {
            std::error_code ec;
            if (!fs::exists(folder / needed, ec)) continue;
            const fs::path real = fs::canonical(folder / needed, ec);
            const auto covers = [&](const fs::path& f) { return isInside(real, f); };
            if (ec || std::none_of(allowed.begin(), allowed.end(), covers)) {
                problem = name + " is refused: it needs " + needed + ", which LD_LIBRARY_PATH leads to in " +
                          folder.string() + remedy;
                return false;
            }
            break;  // the loader takes the first one found
        }
    }
    return true;
}

// The name to load the sealed copy under; the first copy of these bytes stays the one used.
std::string loadName(const std::string& sha256, FileDescriptor copy) {
    std::lock_guard lock(mutex_);
    auto [it, inserted] = loadedCopies_.try_emplace(sha256, copy.get());
    if (inserted) copy.release();
    return "/proc/self/fd/" + std::to_string(it->second);
}

void replaceAll(std::string& text, const std::string& from, const std::string& to) {
    for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
        text.replace(at, from.size(), to);
}

}  // namespace

bool openTrustedLibrary(DynamicLibrary& lib, const std::string& path, std::string& problem) {
    return openTrustedLibrary(lib, path, processRunTrust(), problem);
}

bool openTrustedLibrary(DynamicLibrary& lib, const std::string& path, const RunTrust& run, std::string& problem) {
    FileDescriptor copy;
    const LibraryCheck check = inspect(path, &copy, run);
    if (check.trust == Trust::Unreadable) {
        problem = "the seed-key library " + path + " cannot be loaded (" + check.reason + ")";
        return false;
    }
    if (!check.trusted()) {
        problem = notTrustedMessage(check);
        return false;
    }
    if (!dependenciesCovered(copy.get(), check, problem)) return false;
    // The bytes just judged, not the file: it may have been replaced since.
    const std::string name = loadName(check.sha256, std::move(copy));
    if (!lib.open(name)) {
        std::string error = lib.lastError();
        replaceAll(error, name, check.realPath.string());
        problem = "the seed-key library " + path + " cannot be loaded (" + error + ")";
        return false;
    }
    return true;
}

}  // namespace brisa::platform
