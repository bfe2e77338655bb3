#pragma once
// What the harnesses share: a scratch folder on a memory file system, a cap
// on the size of every file the process writes, and input handling helpers.
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>

#include "platform/Notifier.h"

namespace brisafuzz {

namespace fs = std::filesystem;

// Largest file the process may write. A bigger write (a gap fill of a flash
// file, say) fails with EFBIG instead of filling the memory file system.
inline constexpr rlim_t kFileSizeLimit = 64u << 20;

// A fresh folder for this process, on /dev/shm when there is one; removed at exit.
inline const fs::path& scratch() {
    static const fs::path folder = [] {
        ::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{kFileSizeLimit, kFileSizeLimit};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        std::error_code ec;
        const fs::path base = fs::is_directory("/dev/shm", ec) ? fs::path("/dev/shm") : fs::temp_directory_path();
        std::string pattern = (base / "brisa-fuzz-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) {
            std::perror("mkdtemp");
            std::abort();
        }
        static const fs::path made = pattern;
        std::atexit([] {
            std::error_code ignored;
            fs::remove_all(made, ignored);
        });
        return made;
    }();
    return folder;
}

// Empties the scratch folder (what one input left behind).
inline void clearScratch() {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(scratch(), ec)) fs::remove_all(entry.path(), ec);
}

inline fs::path writeInput(const std::string& name, std::span<const std::uint8_t> bytes) {
    const fs::path p = scratch() / name;
    std::ofstream(p, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return p;
}

// Stops the harness with a message: a broken invariant is a finding like a crash.
[[noreturn]] inline void fail(const char* what) {
    std::fprintf(stderr, "fuzz invariant broken: %s\n", what);
    std::fflush(stderr);
    std::abort();
}

// Message boxes go nowhere (a recording notifier would grow without end).
class QuietNotifier final : public brisa::platform::Notifier {
public:
    void show(const brisa::platform::Message&) override {}
};

// Takes bytes from the front of the input; zeros once it is used up.
class Reader {
public:
    explicit Reader(std::span<const std::uint8_t> data) : data_(data) {}

    bool empty() const { return pos_ >= data_.size(); }
    std::size_t left() const { return empty() ? 0 : data_.size() - pos_; }
    std::uint8_t byte() { return empty() ? 0 : data_[pos_++]; }
    std::uint16_t u16() {
        const unsigned hi = byte();
        return static_cast<std::uint16_t>(hi << 8 | byte());
    }
    // Up to n bytes (fewer at the end of the input).
    std::span<const std::uint8_t> take(std::size_t n) {
        const std::size_t k = n < left() ? n : left();
        const auto out = data_.subspan(pos_, k);
        pos_ += k;
        return out;
    }
    std::span<const std::uint8_t> rest() { return take(left()); }

private:
    std::span<const std::uint8_t> data_;
    std::size_t pos_ = 0;
};

}  // namespace brisafuzz
