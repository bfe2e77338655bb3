#pragma once
// Process-wide values the window, the runner and tests set and a job reads.
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>

namespace UDSClientAccess {

// A text replaced whole on one thread and read on another.
class SharedText {
public:
    void set(std::string value) {
        std::lock_guard lock(mutex_);
        value_ = std::move(value);
    }
    std::string get() const {
        std::lock_guard lock(mutex_);
        return value_;
    }

private:
    mutable std::mutex mutex_;
    std::string value_;
};

// Seed-key library that security access loads; empty means none (fallback key).
inline SharedText dll_FilePath;
// Tester serial number that a "Customercode" write appends.
inline SharedText Tester_serial_number;

// Fallback security key mask: BRISA_SEEDKEY_MASK ("5A" or "0x5A"), default 0x5A.
// An unusable value gives a diagnostic line and the default.
std::uint8_t seedKeyMask();
inline constexpr std::uint8_t kDefaultSeedKeyMask = 0x5A;

}  // namespace UDSClientAccess
