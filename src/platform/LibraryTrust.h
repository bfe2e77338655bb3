#pragma once
// Which seed-key libraries may be loaded. Loading a library runs its code, and
// a path can arrive with a project from anywhere, so a library is loaded only
// when it is trusted: installed under a seed-key folder, named by the operator
// for this run, or listed with its SHA-256 in the user's trusted-libraries
// file. Judged on the real path of the file opened (symlinks resolved) and on
// the bytes read through that one descriptor; a listed library whose bytes
// changed is untrusted again. What is loaded is a sealed copy of exactly the
// bytes judged, and only when every library it needs is covered too (see
// openTrustedLibrary).
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace brisa::platform {

class DynamicLibrary;

// The SHA-256 of a regular file's bytes as lower-case hex; false with the
// reason when it cannot be read (a FIFO or device is refused, not waited on).
bool sha256Of(const std::filesystem::path& path, std::string& hex, std::string& reason);

// /usr/lib/brisa/seedkey and the install prefix's libdir/brisa/seedkey.
std::vector<std::filesystem::path> seedKeyFolders();
// Tests only: replaces the folder list (nullopt restores the installed one).
void setSeedKeyFoldersForTesting(std::optional<std::vector<std::filesystem::path>> folders);

// roamingAppDataFolder()/Zelvo/ROVADAV/trusted-libraries. One line per
// library, "SHA256  real path" as sha256sum writes it, so sha256sum -c checks it.
std::filesystem::path trustedLibrariesFile();

enum class Trust {
    Unreadable,  // not found, not a regular file, or cannot be read
    Untrusted,
    Changed,  // listed or named, but its bytes are no longer the ones trusted
    Installed,
    Named,
    Listed,
};

struct LibraryCheck {
    std::string given;               // the path as asked for
    std::filesystem::path realPath;  // empty when not found
    std::string sha256;              // lower-case hex; empty when unreadable
    Trust trust = Trust::Unreadable;
    std::string reason;  // why it is unreadable
    bool trusted() const { return trust >= Trust::Installed; }
};

// The libraries named for one run (the operator gave it, or said yes to it):
// each by its real path and hash. A session's seed-key binding holds its own,
// so a library named for one station channel is not trusted on another.
class RunTrust {
public:
    RunTrust() = default;
    RunTrust(const RunTrust&) = delete;
    RunTrust& operator=(const RunTrust&) = delete;

    // Trusts the checked file for this run; nothing when it could not be read.
    void trust(const LibraryCheck& check);
    // Same for a path; false when it cannot be read.
    bool trust(const std::string& path);
    // Named when the file at realPath with these bytes was trusted, Changed
    // when only other bytes at that path were, else nothing.
    std::optional<Trust> judge(const std::filesystem::path& realPath, const std::string& sha256) const;

private:
    struct Entry {
        std::string sha256;
        std::filesystem::path realPath;
    };
    mutable std::mutex mutex_;
    std::vector<Entry> entries_;
};

// The process's own run trust: what the free trustForThisRun below adds to,
// and what the overloads without a RunTrust judge by.
RunTrust& processRunTrust();

// Finds path as it will be loaded (a bare name in the seed-key folders, then
// in LD_LIBRARY_PATH), opens it once, hashes what it reads and judges it
// (installed, named in run, listed); without run, by processRunTrust().
LibraryCheck checkLibrary(const std::string& path, const RunTrust& run);
LibraryCheck checkLibrary(const std::string& path);

// "seed-key library PATH is not trusted: ..." with the ways to trust it.
std::string notTrustedMessage(const LibraryCheck& check);

// Trusts the checked file (its real path and hash) in processRunTrust().
void trustForThisRun(const LibraryCheck& check);
// Same for a path; false when it cannot be read.
bool trustForThisRun(const std::string& path);

// Records the checked file in the trusted-libraries file, replacing an older
// hash of the same real path. False with reason when the file cannot be read
// or written; the list is then unchanged.
bool addTrustedLibrary(const LibraryCheck& check, std::string& reason);

// Loads path only when it is trusted: the bytes hashed are copied into a
// sealed memory file and that copy is loaded (/proc/self/fd/N), so a file
// renamed over it or written to after the check never runs. Its trust covers
// that one file, so a library naming folders of its own (RUNPATH, RPATH), a
// need by path, or a need LD_LIBRARY_PATH finds outside the system's library
// folders (and the seed-key folders) is refused. False with problem (a whole
// sentence without the final stop) otherwise. What was named for this run is
// what run holds; without one, processRunTrust().
bool openTrustedLibrary(DynamicLibrary& lib, const std::string& path, const RunTrust& run, std::string& problem);
bool openTrustedLibrary(DynamicLibrary& lib, const std::string& path, std::string& problem);

}  // namespace brisa::platform
