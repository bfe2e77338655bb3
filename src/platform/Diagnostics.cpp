/*
 * Joins the text and its line break before locking, so the lock covers just one write and the
 * flush.
 */
#include "platform/Diagnostics.h"

#include <cstdio>
#include <mutex>
#include <string>

namespace brisa::platform {

void diag(std::string_view line) {
    static std::mutex m;
    std::string text(line);
    text.push_back('\n');
    std::lock_guard lock(m);
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

}  // namespace brisa::platform
