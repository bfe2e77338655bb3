#include "isotp/CanSocket.h"

#include "isotp/IsoTp.h"

#include <fcntl.h>
#include <linux/can.h>
#include <linux/can/error.h>
#include <linux/can/raw.h>
#include <linux/sock_diag.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <limits>
#include <thread>

#include "isotp/CanTexts.h"

namespace brisa::isotp {

// Records cross the kernel boundary as raw bytes of kRecordSize, so a difference in size has to
// stop the build.
static_assert(sizeof(can_frame) == kRecordSize, "the record is struct can_frame");
// Ids and masks go into the kernel's filters untranslated, which works only while both sides use
// the same flag bits.
static_assert(kExtendedIdFlag == CAN_EFF_FLAG && kErrorFlag == CAN_ERR_FLAG && kRemoteFlag == CAN_RTR_FLAG);

namespace {

UniqueFd openDescriptor(const std::string& name, std::string& why) {
    int n = -1;
    const char* first = name.data() + 3;
    const char* last = name.data() + name.size();
    const auto [p, ec] = std::from_chars(first, last, n);
    if (ec != std::errc{} || p != last || n < 0) {
        why = badDescriptorNameText(name);
        return {};
    }
    UniqueFd fd(::fcntl(n, F_DUPFD_CLOEXEC, 3));
    if (!fd) {
        why = descriptorNotOpenText(n, errno);
        return {};
    }
    ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) | O_NONBLOCK);
    // A block's consecutive frames are up to 585 datagrams and the default
    // buffer holds some 270: the sender would sleep on it twice a block until
    // the peer drained it. The kernel caps the size at net.core.wmem_max.
    const int room = kSeamSendBuffer;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
    return fd;
}

// On a pipe or file getsockopt fails, and on a Unix socket the domain differs, so both give false
// rather than an error.
bool isCanSocket(int fd) {
    int domain = 0;
    socklen_t len = sizeof domain;
    return ::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len) == 0 && domain == AF_CAN;
}

}  // namespace

// Looks at the prefix only: "fd:x" counts as a descriptor name and is then refused by
// openDescriptor, not looked up as an interface.
bool isDescriptorName(const std::string& name) { return name.starts_with("fd:"); }

UniqueFd openCanEndpoint(const std::string& name, std::string& why) {
    if (isDescriptorName(name)) return openDescriptor(name, why);
    if (name.empty() || name.size() >= IFNAMSIZ) {
        why = badInterfaceNameText(name);
        return {};
    }
    UniqueFd fd(::socket(PF_CAN, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, CAN_RAW));
    if (!fd) {
        why = noSocketCanText(name, errno);
        return {};
    }
    ifreq ifr{};
    std::memcpy(ifr.ifr_name, name.c_str(), name.size());
    if (::ioctl(fd.get(), SIOCGIFINDEX, &ifr) != 0) {
        why = missingInterfaceText(name);
        return {};
    }
    const int index = ifr.ifr_ifindex;
    if (::ioctl(fd.get(), SIOCGIFHWADDR, &ifr) == 0 && ifr.ifr_hwaddr.sa_family != ARPHRD_CAN) {
        why = notCanInterfaceText(name);
        return {};
    }
    if (::ioctl(fd.get(), SIOCGIFFLAGS, &ifr) == 0 && !(ifr.ifr_flags & IFF_UP)) {
        why = interfaceDownText(name);
        return {};
    }
    // What the owner of a flash must hear about; arbitration and protocol
    // errors come by the thousand on a noisy bus and tell it nothing new.
    const can_err_mask_t errors = CAN_ERR_BUSOFF | CAN_ERR_CRTL | CAN_ERR_RESTARTED | CAN_ERR_TX_TIMEOUT;
    ::setsockopt(fd.get(), SOL_CAN_RAW, CAN_RAW_ERR_FILTER, &errors, sizeof errors);
    sockaddr_can addr{};
    addr.can_family = AF_CAN;
    addr.can_ifindex = index;
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        why = bindFailedText(name, errno);
        return {};
    }
    return fd;
}

// A frame passes if, for at least one pair, its id and the filter id agree in the bits set in the
// mask. Id 0x7E8 with mask 0x7F8 lets 0x7E8 to 0x7EF through. Each call replaces the whole
// previous list.
bool setReceiveFilters(int fd, const std::vector<std::pair<std::uint32_t, std::uint32_t>>& idMask,
                       std::string& why) {
    if (!isCanSocket(fd)) return true;
    std::vector<can_filter> filters;
    filters.reserve(idMask.size());
    for (const auto& [id, mask] : idMask) filters.push_back({id, mask});
    // A new raw socket accepts every data frame by default, so an empty list must still reach the
    // kernel, as a null pointer with length 0, to remove that default.
    if (::setsockopt(fd, SOL_CAN_RAW, CAN_RAW_FILTER, filters.empty() ? nullptr : filters.data(),
                     static_cast<socklen_t>(filters.size() * sizeof(can_filter))) != 0) {
        why = std::string("cannot set CAN receive filters: ") + std::strerror(errno);
        return false;
    }
    return true;
}

// Returns true only when the whole record was taken in one call. That means queued by the kernel,
// not yet acknowledged on the bus.
bool writeCanRecord(int fd, const CanFrame& frame, int timeoutMs, std::string& why) {
    const Record rec = encodeRecord(frame);
    // One deadline covers all retries, so repeated waits do not extend the time allowed.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // Starts by assuming a socket. The first ENOTSOCK switches to write for the rest of this call,
    // and testing the flag there keeps the switch from repeating.
    bool socket = true;
    for (;;) {
        const ssize_t n = socket ? ::send(fd, rec.data(), rec.size(), MSG_NOSIGNAL | MSG_DONTWAIT)
                                 : ::write(fd, rec.data(), rec.size());
        if (n == static_cast<ssize_t>(rec.size())) return true;
        if (n >= 0) {
            why = "short CAN frame write";
            return false;
        }
        if (errno == EINTR) continue;
        if (errno == ENOTSOCK && socket) {
            socket = false;
            continue;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != ENOBUFS) {
            why = std::string("cannot send a CAN frame: ") + std::strerror(errno);
            return false;
        }
        // Tested after a failed attempt, so a timeout of 0 still tries once. The cast truncates,
        // so less than a millisecond left counts as expired.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            why = "CAN transmit queue stayed full (no ECU acknowledging, or the bus is overloaded)";
            return false;
        }
        if (errno == ENOBUFS) {
            // A full qdisc does not make the socket unwritable, so POLLOUT
            // would return at once; give the controller a frame's time.
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        } else {
            // The result of poll is ignored because the next send decides. The 100 ms cap makes
            // the loop try again even if no wakeup comes.
            pollfd p{fd, POLLOUT, 0};
            ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 100)));
        }
    }
}

std::optional<CanFrame> readCanRecord(int fd, bool& closed, std::string& why) {
    closed = false;
    // One more byte than a record, so a longer datagram shows as such.
    std::uint8_t buf[kRecordSize + 1];
    bool socket = true;
    for (;;) {
        const ssize_t n = socket ? ::recv(fd, buf, sizeof buf, MSG_DONTWAIT) : ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == ENOTSOCK && socket) {
                socket = false;
                continue;
            }
            if (errno == EAGAIN || errno == EWOULDBLOCK) return std::nullopt;
            closed = true;
            why = errno == ENETDOWN ? std::string("the CAN interface went down")
                                    : receiveFailedText(errno);
            return std::nullopt;
        }
        if (n == 0) {
            closed = true;
            why = "the CAN endpoint was closed";
            return std::nullopt;
        }
        if (n != static_cast<ssize_t>(kRecordSize)) continue;
        if (auto f = decodeRecord(std::span<const std::uint8_t, kRecordSize>(buf, kRecordSize))) return f;
    }
}

namespace {
// Records one sendmmsg or recvmmsg call moves.
constexpr std::size_t kRecordsPerCall = 64;
}  // namespace

std::size_t writeCanRecords(int fd, std::span<const CanFrame> frames, int timeoutMs, std::string& why) {
    std::size_t done = 0;
    while (done < frames.size()) {
        const WriteOutcome out = tryWriteCanRecords(fd, frames.subspan(done), why);
        done += out.sent;
        if (out.stop == WriteStop::Done || out.stop == WriteStop::Failed) return done;
        // No room: the one-frame write knows how to wait for it, from this last progress on.
        if (!writeCanRecord(fd, frames[done], timeoutMs, why)) return done;
        ++done;
    }
    return done;
}

WriteOutcome tryWriteCanRecords(int fd, std::span<const CanFrame> frames, std::string& why) {
    WriteOutcome out;
    Record recs[kRecordsPerCall];
    iovec iov[kRecordsPerCall];
    mmsghdr msgs[kRecordsPerCall];
    bool socket = true;
    auto stopFor = [&](int err) {
        if (err == EAGAIN || err == EWOULDBLOCK) return WriteStop::Full;
        if (err == ENOBUFS) return WriteStop::NoBuffers;
        why = sendFailedText(err);
        return WriteStop::Failed;
    };
    while (out.sent < frames.size()) {
        if (!socket) {
            // A pipe or a file: one record a write.
            const Record rec = encodeRecord(frames[out.sent]);
            const ssize_t n = ::write(fd, rec.data(), rec.size());
            if (n == static_cast<ssize_t>(rec.size())) {
                ++out.sent;
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n >= 0) why = "short CAN frame write";
            out.stop = n >= 0 ? WriteStop::Failed : stopFor(errno);
            return out;
        }
        const std::size_t n = std::min(kRecordsPerCall, frames.size() - out.sent);
        for (std::size_t i = 0; i < n; ++i) {
            recs[i] = encodeRecord(frames[out.sent + i]);
            iov[i] = {recs[i].data(), recs[i].size()};
            msgs[i] = {};
            msgs[i].msg_hdr.msg_iov = &iov[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
        }
        const int sent = ::sendmmsg(fd, msgs, static_cast<unsigned>(n), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent < 0) {
            if (errno == EINTR) continue;
            if (errno == ENOTSOCK) {
                socket = false;
                continue;
            }
            out.stop = stopFor(errno);
            return out;
        }
        for (int i = 0; i < sent; ++i)
            if (msgs[i].msg_len != kRecordSize) {
                why = "short CAN frame write";
                out.sent += static_cast<std::size_t>(i);
                out.stop = WriteStop::Failed;
                return out;
            }
        out.sent += static_cast<std::size_t>(sent);
    }
    return out;
}

namespace {

// Both reads: with drops, each frame's SO_RXQ_OVFL count goes to it.
bool readRecordBatches(int fd, std::vector<CanFrame>& out, std::size_t maxFrames, DropCounter* drops, std::string& why) {
    // One byte more than a record, so a longer datagram shows as such.
    std::uint8_t bufs[kRecordsPerCall][kRecordSize + 1];
    // Room for the drop count and whatever else a socket was asked to add.
    alignas(cmsghdr) std::uint8_t control[kRecordsPerCall][CMSG_SPACE(sizeof(std::uint32_t)) + 64];
    iovec iov[kRecordsPerCall];
    mmsghdr msgs[kRecordsPerCall];
    for (std::size_t taken = 0; taken < maxFrames;) {
        const std::size_t n = std::min(kRecordsPerCall, maxFrames - taken);
        for (std::size_t i = 0; i < n; ++i) {
            iov[i] = {bufs[i], sizeof bufs[i]};
            msgs[i] = {};
            msgs[i].msg_hdr.msg_iov = &iov[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
            if (drops) {
                msgs[i].msg_hdr.msg_control = control[i];
                msgs[i].msg_hdr.msg_controllen = sizeof control[i];
            }
        }
        const int got = ::recvmmsg(fd, msgs, static_cast<unsigned>(n), MSG_DONTWAIT, nullptr);
        if (got < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
            if (errno == ENOTSOCK) {
                for (; taken < maxFrames; ++taken) {
                    bool closed = false;
                    const auto f = readCanRecord(fd, closed, why);
                    if (closed) return false;
                    if (!f) return true;
                    out.push_back(*f);
                }
                return true;
            }
            why = errno == ENETDOWN ? std::string("the CAN interface went down")
                                    : receiveFailedText(errno);
            return false;
        }
        for (int i = 0; i < got; ++i) {
            if (drops)
                if (const auto count = dropCountIn(msgs[i].msg_hdr)) drops->update(*count);
            // A datagram socket's zero-length message is its peer closing.
            if (msgs[i].msg_len == 0) {
                why = "the CAN endpoint was closed";
                return false;
            }
            if (msgs[i].msg_len != kRecordSize) continue;
            if (auto f = decodeRecord(std::span<const std::uint8_t, kRecordSize>(bufs[i], kRecordSize))) out.push_back(*f);
        }
        taken += static_cast<std::size_t>(got);
        if (static_cast<std::size_t>(got) < n) return true;
    }
    return true;
}

}  // namespace

bool readCanRecords(int fd, std::vector<CanFrame>& out, std::size_t maxFrames, std::string& why) {
    return readRecordBatches(fd, out, maxFrames, nullptr, why);
}

}  // namespace brisa::isotp

namespace brisa::isotp {

std::size_t framesPerBlock(std::uint8_t blockSize) {
    // The first frame carries 6 bytes, every consecutive frame 7.
    constexpr std::size_t kInFirst = 6, kInEach = 7;
    constexpr std::size_t whole = (kMaxMessageSize - kInFirst + kInEach - 1) / kInEach;
    return blockSize == 0 ? whole : std::min<std::size_t>(blockSize, whole);
}

std::optional<ReceiveQueue> sizeReceiveBuffer(int fd, std::size_t frames) {
    ReceiveQueue q;
    socklen_t len = sizeof q.bytes;
    if (::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &q.bytes, &len) != 0) return std::nullopt;
    const std::size_t want = std::min<std::size_t>(frames * kQueuedFrameBytes, std::numeric_limits<int>::max());
    if (static_cast<std::size_t>(std::max(q.bytes, 0)) >= want) return q;
    // The kernel doubles what it is asked for (its bookkeeping) and reports the doubled size.
    const int ask = static_cast<int>((want + 1) / 2);
    q.forced = ::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &ask, sizeof ask) == 0;
    if (!q.forced) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &ask, sizeof ask);
    len = sizeof q.bytes;
    ::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &q.bytes, &len);
    return q;
}

std::uint8_t grantableBlockSize(std::uint8_t configured, std::size_t queueFrames) {
    if (framesPerBlock(configured) + kSpareQueuedFrames <= queueFrames) return configured;
    const std::size_t room = queueFrames > kSpareQueuedFrames ? queueFrames - kSpareQueuedFrames : 1;
    return static_cast<std::uint8_t>(std::clamp<std::size_t>(room, 1, configured == 0 ? 255 : configured));
}

bool enableDropCount(int fd, std::string& why) {
    const int on = 1;
    if (::setsockopt(fd, SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof on) == 0) return true;
    why = std::string("cannot count the frames a full receive queue loses (SO_RXQ_OVFL): ") + std::strerror(errno);
    return false;
}

std::optional<std::uint32_t> dropCountIn(const msghdr& msg) {
    // A control area the kernel had to cut may hold a cut count.
    if (msg.msg_flags & MSG_CTRUNC) return std::nullopt;
    for (const cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(const_cast<msghdr*>(&msg), const_cast<cmsghdr*>(c))) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SO_RXQ_OVFL || c->cmsg_len < CMSG_LEN(sizeof(std::uint32_t)))
            continue;
        std::uint32_t n = 0;
        std::memcpy(&n, CMSG_DATA(c), sizeof n);
        return n;
    }
    return std::nullopt;
}

std::optional<std::uint32_t> dropCountNow(int fd) {
    std::uint32_t info[SK_MEMINFO_VARS] = {};
    socklen_t len = sizeof info;
    if (::getsockopt(fd, SOL_SOCKET, SO_MEMINFO, info, &len) != 0 || len <= SK_MEMINFO_DROPS * sizeof info[0])
        return std::nullopt;
    return info[SK_MEMINFO_DROPS];
}

std::uint64_t DropCounter::update(std::uint32_t kernelCount) {
    // Serial number arithmetic: a count behind the newest one is older news.
    const std::uint32_t ahead = kernelCount - last_;
    if (ahead == 0 || ahead > 0x7FFFFFFFu) return 0;
    last_ = kernelCount;
    total_ += ahead;
    return ahead;
}

bool readCanRecords(int fd, std::vector<CanFrame>& out, std::size_t maxFrames, DropCounter& drops, std::string& why) {
    return readRecordBatches(fd, out, maxFrames, &drops, why);
}

}  // namespace brisa::isotp
