#include "isotp/Candump.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace brisa::isotp {

std::string candumpLine(const CanFrame& frame, std::string_view interface,
                        std::chrono::system_clock::time_point when) {
    using namespace std::chrono;
    const auto us = duration_cast<microseconds>(when.time_since_epoch()).count();
    char head[48];
    std::snprintf(head, sizeof head, "(%lld.%06lld) ", static_cast<long long>(us / 1000000),
                  static_cast<long long>(us % 1000000));
    std::string line = head;
    line += interface;
    char id[16];
    if (frame.id & kExtendedIdFlag)
        std::snprintf(id, sizeof id, " %08X#", static_cast<unsigned>(frame.id & 0x1FFFFFFFu));
    else
        std::snprintf(id, sizeof id, " %03X#", static_cast<unsigned>(frame.id & 0x7FFu));
    line += id;
    static const char* digits = "0123456789ABCDEF";
    // A remote frame carries no data, only the length it asks for: "123#R", "123#R8" as candump -l.
    if (frame.id & kRemoteFlag) {
        line += 'R';
        if (frame.len > 0 && frame.len <= 8) line += digits[frame.len];
        return line;
    }
    for (std::uint8_t i = 0; i < frame.len && i < frame.data.size(); ++i) {
        line += digits[frame.data[i] >> 4];
        line += digits[frame.data[i] & 0x0F];
    }
    return line;
}

CandumpLog::~CandumpLog() {
    if (fd_ >= 0) ::close(fd_);
}

bool CandumpLog::open(const std::string& path, std::string& why) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) {
        why = path + ": " + std::strerror(errno);
        return false;
    }
    std::lock_guard lock(mutex_);
    // The new file is already open here, so a failed open leaves the current log in use.
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
    return true;
}

void CandumpLog::frame(const CanFrame& frame, std::string_view interface) {
    const std::string line = candumpLine(frame, interface, std::chrono::system_clock::now()) + '\n';
    std::lock_guard lock(mutex_);
    if (fd_ < 0) return;
    ssize_t n;
    do n = ::write(fd_, line.data(), line.size());
    while (n < 0 && errno == EINTR);
    // A partial write also counts as lost. Writing the remainder separately could let another
    // writer's line in between.
    if (n != static_cast<ssize_t>(line.size())) ++lost_;
}

std::size_t CandumpLog::lostLines() const {
    std::lock_guard lock(mutex_);
    return lost_;
}

}  // namespace brisa::isotp
