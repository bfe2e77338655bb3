// CAN endpoints through the descriptor seam: records, closed peers, a full
// transmit queue.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "isotp/CanSocket.h"
#include "isotp/Candump.h"

using namespace brisa::isotp;

namespace {

// near is opened by name through the code under test, while far stays a plain descriptor on which
// the tests can send any bytes they like.
struct Pair {
    UniqueFd near, far;
    Pair() {
        int sv[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv), 0);
        std::string why;
        // The endpoint has to hold a descriptor of its own, because the one named here is closed
        // straight after.
        near = openCanEndpoint("fd:" + std::to_string(sv[0]), why);
        ::close(sv[0]);
        far = UniqueFd(sv[1]);
        // EXPECT, since a fatal assertion can't be used in a constructor.
        EXPECT_TRUE(near) << why;
    }
};

// Retries an empty read for about a second (200 times 5 ms). Both a closed peer and a timeout give
// nullopt; closed tells them apart.
std::optional<CanFrame> readOne(int fd, bool& closed, std::string& why) {
    for (int i = 0; i < 200; ++i) {
        if (auto f = readCanRecord(fd, closed, why)) return f;
        if (closed) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return std::nullopt;
}

}  // namespace

TEST(CanSocket, RecordsCrossTheSeamAsStructCanFrame) {
    Pair p;
    std::string why;
    // One standard, one extended and one error frame, so that the flag bits in the identifier have
    // to survive both directions.
    const CanFrame frames[] = {
        {0x7E0, 8, {0x02, 0x10, 0x03}},
        {0x18DA10F1u | kExtendedIdFlag, 3, {0xAA, 0xBB, 0xCC}},
        {kErrorFlag | 0x40, 8, {}},
    };
    for (const auto& f : frames) ASSERT_TRUE(writeCanRecord(p.near.get(), f, 100, why)) << why;
    for (const auto& f : frames) {
        std::uint8_t raw[32];
        // The buffer is larger than a record, so a record longer than 16 bytes would show in the
        // length.
        ASSERT_EQ(::recv(p.far.get(), raw, sizeof raw, 0), 16);
        const Record expect = encodeRecord(f);
        EXPECT_EQ(0, std::memcmp(raw, expect.data(), 16));
        // The same bytes go back as incoming traffic. All three records are queued before the
        // first is read, so the loop below checks their order too.
        ASSERT_EQ(::send(p.far.get(), raw, 16, 0), 16);
    }
    for (const auto& f : frames) {
        bool closed = false;
        auto got = readOne(p.near.get(), closed, why);
        ASSERT_TRUE(got) << why;
        EXPECT_EQ(*got, f);
    }
    // Starts as true, so the read has to clear it: an empty queue is not a closed peer.
    bool closed = true;
    EXPECT_FALSE(readCanRecord(p.near.get(), closed, why));
    EXPECT_FALSE(closed);
}

TEST(CanSocket, MalformedRecordsAreSkipped) {
    Pair p;
    // Half a record: 8 bytes where 16 are due.
    std::uint8_t shortRec[8] = {1, 2, 3, 4, 8};
    Record badLen = encodeRecord({0x100, 8, {}});
    // Byte 4 of struct can_frame is the data length, and a classic frame carries 8 bytes at most.
    badLen[4] = 9;
    const Record good = encodeRecord({0x123, 1, {0x42}});
    ASSERT_EQ(::send(p.far.get(), shortRec, sizeof shortRec, 0), 8);
    ASSERT_EQ(::send(p.far.get(), badLen.data(), 16, 0), 16);
    ASSERT_EQ(::send(p.far.get(), good.data(), 16, 0), 16);
    bool closed = false;
    std::string why;
    // The first frame handed out has to be the third record sent, with neither bad one taken for a
    // frame or for a close.
    auto got = readOne(p.near.get(), closed, why);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->id, 0x123u);
}

TEST(CanSocket, ClosedPeerIsReported) {
    Pair p;
    p.far.reset();
    bool closed = false;
    std::string why;
    // Needs no retries, as a close on a local socket is visible at once.
    EXPECT_FALSE(readCanRecord(p.near.get(), closed, why));
    EXPECT_TRUE(closed);
    EXPECT_FALSE(why.empty());
    EXPECT_FALSE(writeCanRecord(p.near.get(), {0x7E0, 1, {}}, 50, why));
}

TEST(CanSocket, FullQueueIsWaitedOutNotDropped) {
    Pair p;
    std::string why;
    std::size_t queued = 0;
    // Fill the socket until a write would have to wait.
    while (writeCanRecord(p.near.get(), {0x7E0, 1, {static_cast<std::uint8_t>(queued)}}, 0, why)) ++queued;
    ASSERT_GT(queued, 0u);
    // Nobody reads yet, so the 20 ms have to run out, and the text has to name the full queue as
    // the reason.
    EXPECT_FALSE(writeCanRecord(p.near.get(), {0x7E0, 1, {}}, 20, why));
    EXPECT_NE(why.find("full"), std::string::npos) << why;

    std::thread drain([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::uint8_t raw[16];
        // One more than was queued: the extra one is the 7E1 frame that the main thread is waiting
        // to write. recv() blocks until it comes.
        for (std::size_t i = 0; i < queued + 1; ++i) ASSERT_EQ(::recv(p.far.get(), raw, sizeof raw, 0), 16);
    });
    // Called while the queue is still full, since the reader sleeps for 50 ms first; the write has
    // to wait for room instead of failing.
    EXPECT_TRUE(writeCanRecord(p.near.get(), {0x7E1, 1, {}}, 2000, why)) << why;
    drain.join();
}

TEST(CanSocket, BatchesKeepTheirOrderAndWaitForRoom) {
    Pair p;
    // More frames than the socket holds, so the batch has to wait for the reader.
    std::vector<CanFrame> frames;
    for (std::uint32_t i = 0; i < 8000; ++i)
        frames.push_back({0x700 + (i % 0x100), 2, {static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i >> 8)}});
    std::vector<CanFrame> got;
    std::string readWhy;
    std::thread reader([&] {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (got.size() < frames.size() && std::chrono::steady_clock::now() < until) {
            pollfd pf{p.far.get(), POLLIN, 0};
            ::poll(&pf, 1, 100);
            ASSERT_TRUE(readCanRecords(p.far.get(), got, 100, readWhy)) << readWhy;
        }
    });
    std::string why;
    EXPECT_EQ(writeCanRecords(p.near.get(), frames, 2000, why), frames.size()) << why;
    reader.join();
    EXPECT_EQ(got, frames);
}

TEST(CanSocket, ASeamTakesAWholeBlockOfConsecutiveFramesWithoutWaiting) {
    long wmemMax = 0;
    if (FILE* f = std::fopen("/proc/sys/net/core/wmem_max", "r")) {
        if (std::fscanf(f, "%ld", &wmemMax) != 1) wmemMax = 0;
        std::fclose(f);
    }
    if (wmemMax < kSeamSendBuffer) GTEST_SKIP() << "net.core.wmem_max " << wmemMax << " caps the send buffer";
    Pair p;
    // 4095 bytes: a first frame and 585 consecutive frames, nobody reading yet.
    const std::vector<CanFrame> block(585, CanFrame{0x7E0, 8, {0x21, 1, 2, 3, 4, 5, 6, 7}});
    std::string why;
    EXPECT_EQ(writeCanRecords(p.near.get(), block, 0, why), block.size()) << why;
}

TEST(CanSocket, BatchReadSkipsMalformedRecordsAndReportsTheClosedPeer) {
    Pair p;
    std::uint8_t shortRec[8] = {1, 2, 3, 4, 8};
    Record badLen = encodeRecord({0x100, 8, {}});
    badLen[4] = 9;
    const Record good = encodeRecord({0x123, 1, {0x42}});
    ASSERT_EQ(::send(p.far.get(), shortRec, sizeof shortRec, 0), 8);
    ASSERT_EQ(::send(p.far.get(), badLen.data(), 16, 0), 16);
    ASSERT_EQ(::send(p.far.get(), good.data(), 16, 0), 16);
    std::vector<CanFrame> got;
    std::string why;
    EXPECT_TRUE(readCanRecords(p.near.get(), got, 100, why));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].id, 0x123u);
    EXPECT_TRUE(readCanRecords(p.near.get(), got, 100, why)) << "nothing waiting is no failure";
    ASSERT_EQ(::send(p.far.get(), good.data(), 16, 0), 16);
    p.far.reset();
    // One call both appends the last frame and reports the close, so a caller has to handle what
    // is in got before acting on the false.
    EXPECT_FALSE(readCanRecords(p.near.get(), got, 100, why));
    EXPECT_EQ(got.size(), 2u) << "the frame before the close still arrives";
    EXPECT_FALSE(why.empty());
    // The result is the number of frames written, here none of the three.
    EXPECT_EQ(writeCanRecords(p.near.get(), std::vector<CanFrame>(3, CanFrame{0x7E0, 1, {}}), 50, why), 0u);
}

TEST(CanSocket, NamesAndFilters) {
    EXPECT_TRUE(isDescriptorName("fd:3"));
    EXPECT_FALSE(isDescriptorName("can0"));
    std::string why;
    // No number, not a number, a negative one, and one that is not an open descriptor.
    for (const char* bad : {"fd:", "fd:x", "fd:-1", "fd:999999"}) {
        EXPECT_FALSE(openCanEndpoint(bad, why)) << bad;
        EXPECT_FALSE(why.empty());
    }
    // Whether or not this kernel has SocketCAN, the text names the interface.
    EXPECT_FALSE(openCanEndpoint("brisa-none9", why));
    EXPECT_NE(why.find("brisa-none9"), std::string::npos) << why;

    Pair p;
    // Has to succeed on a socketpair as well, which has no CAN filters. The extended flag in the
    // mask keeps a 29-bit frame with the same low bits from matching.
    EXPECT_TRUE(setReceiveFilters(p.near.get(), {{0x7E8, 0x7FF | kExtendedIdFlag}}, why));
}

namespace {

// A connected pair of UDP sockets on the loopback: a kernel receive queue that
// drops and counts as CAN_RAW's does, which a socketpair never does (its
// sender waits instead).
struct UdpPair {
    UniqueFd near, far;
    UdpPair() {
        near = UniqueFd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        far = UniqueFd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        sockaddr_in a{}, b{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        b = a;
        socklen_t len = sizeof a;
        EXPECT_EQ(::bind(near.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        EXPECT_EQ(::bind(far.get(), reinterpret_cast<sockaddr*>(&b), sizeof b), 0);
        ::getsockname(near.get(), reinterpret_cast<sockaddr*>(&a), &len);
        len = sizeof b;
        ::getsockname(far.get(), reinterpret_cast<sockaddr*>(&b), &len);
        EXPECT_EQ(::connect(near.get(), reinterpret_cast<sockaddr*>(&b), sizeof b), 0);
        EXPECT_EQ(::connect(far.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    }
    // Frames the far end put on the "bus", as fast as the kernel takes them.
    std::size_t flood(std::size_t n) {
        std::size_t sent = 0;
        for (std::size_t i = 0; i < n; ++i) {
            const Record r = encodeRecord({0x7E0, 8, {0x21, static_cast<std::uint8_t>(i)}});
            sent += ::send(far.get(), r.data(), r.size(), MSG_DONTWAIT) == static_cast<ssize_t>(r.size());
        }
        return sent;
    }
};

long sysctlValue(const char* path) {
    long v = 0;
    if (FILE* f = std::fopen(path, "r")) {
        if (std::fscanf(f, "%ld", &v) != 1) v = 0;
        std::fclose(f);
    }
    return v;
}

// Whether this process may size a queue past net.core.rmem_max (CAP_NET_ADMIN).
bool mayForceBuffers() {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) return false;
    UniqueFd a(sv[0]), b(sv[1]);
    const int size = 1 << 16;
    return ::setsockopt(a.get(), SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) == 0;
}

}  // namespace

TEST(CanReceiveQueue, DropCountIsReadFromTheControlData) {
    struct Case {
        const char* name;
        std::vector<std::pair<int, std::uint32_t>> cmsgs;  // (level/type key, value)
        int flags;
        std::optional<std::uint32_t> want;
    };
    constexpr int kOverflow = 1, kTimestamp = 2;
    const Case cases[] = {
        {"no control data", {}, 0, std::nullopt},
        {"only a time stamp", {{kTimestamp, 7}}, 0, std::nullopt},
        {"the drop count", {{kOverflow, 293}}, 0, 293u},
        {"after a time stamp", {{kTimestamp, 1}, {kOverflow, 0xFFFFFFFEu}}, 0, 0xFFFFFFFEu},
        {"cut short by the kernel", {{kOverflow, 5}}, MSG_CTRUNC, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        alignas(cmsghdr) unsigned char control[2 * CMSG_SPACE(sizeof(timeval))] = {};
        std::size_t used = 0;
        for (const auto& [kind, value] : c.cmsgs) {
            auto* h = reinterpret_cast<cmsghdr*>(control + used);
            h->cmsg_level = SOL_SOCKET;
            if (kind == kOverflow) {
                h->cmsg_type = SO_RXQ_OVFL;
                h->cmsg_len = CMSG_LEN(sizeof value);
                std::memcpy(CMSG_DATA(h), &value, sizeof value);
                used += CMSG_SPACE(sizeof value);
            } else {
                const timeval tv{value, 0};
                h->cmsg_type = SO_TIMESTAMP;
                h->cmsg_len = CMSG_LEN(sizeof tv);
                std::memcpy(CMSG_DATA(h), &tv, sizeof tv);
                used += CMSG_SPACE(sizeof tv);
            }
        }
        msghdr m{};
        m.msg_control = used ? control : nullptr;
        m.msg_controllen = used;
        m.msg_flags = c.flags;
        EXPECT_EQ(dropCountIn(m), c.want);
    }
}

TEST(CanReceiveQueue, DropCounterFollowsTheKernelCountAcrossItsWrap) {
    struct Step {
        std::uint32_t kernel;
        std::uint64_t added;
    };
    struct Case {
        const char* name;
        std::uint32_t baseline;
        std::vector<Step> steps;
        std::uint64_t total;
    };
    const Case cases[] = {
        {"counts up", 0, {{3, 3}, {3, 0}, {10, 7}}, 10},
        {"an older count read late adds nothing", 0, {{744, 744}, {100, 0}, {744, 0}, {745, 1}}, 745},
        {"drops before we came are not ours", 50, {{50, 0}, {52, 2}}, 2},
        {"the 32-bit count wraps", 0xFFFFFFF0u, {{0xFFFFFFFFu, 15}, {0x10, 17}}, 32},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DropCounter d(c.baseline);
        for (const Step& s : c.steps) EXPECT_EQ(d.update(s.kernel), s.added) << s.kernel;
        EXPECT_EQ(d.total(), c.total);
    }
}

TEST(CanReceiveQueue, FramesLostToAFullQueueAreCounted) {
    UdpPair p;
    std::string why;
    ASSERT_TRUE(enableDropCount(p.near.get(), why)) << why;
    const auto before = dropCountNow(p.near.get());
    ASSERT_TRUE(before);
    DropCounter drops(*before);
    // The default queue, nobody reading: most of these are lost.
    const std::size_t sent = p.flood(2000);
    std::vector<CanFrame> got;
    ASSERT_TRUE(readCanRecords(p.near.get(), got, 4096, drops, why)) << why;
    ASSERT_GT(got.size(), 0u);
    ASSERT_LT(got.size(), sent);
    // Every frame read was queued before the losses: the count comes with the next one, or when asked for.
    EXPECT_EQ(drops.total(), 0u);
    ASSERT_EQ(p.flood(1), 1u);
    ASSERT_TRUE(readCanRecords(p.near.get(), got, 4096, drops, why)) << why;
    EXPECT_EQ(drops.total(), sent + 1 - got.size());
    const auto now = dropCountNow(p.near.get());
    ASSERT_TRUE(now);
    EXPECT_EQ(drops.update(*now), 0u) << "the count asked for is the one the last frame carried";
}

TEST(CanReceiveQueue, ABlockSentBackToBackFitsTheQueueSizedForIt) {
    UdpPair p;
    std::string why;
    ASSERT_TRUE(enableDropCount(p.near.get(), why)) << why;
    const std::size_t block = framesPerBlock(0);
    ASSERT_EQ(block, 585u) << "4095 bytes: 6 in the first frame, 7 in each consecutive one";
    const std::size_t want = (block + kSpareQueuedFrames) * kQueuedFrameBytes;
    if (!mayForceBuffers() && 2 * sysctlValue("/proc/sys/net/core/rmem_max") < static_cast<long>(want))
        GTEST_SKIP() << "net.core.rmem_max caps the queue below a block; the simulator grants a smaller one";
    const auto q = sizeReceiveBuffer(p.near.get(), block + kSpareQueuedFrames);
    ASSERT_TRUE(q);
    ASSERT_GE(q->frames(), block + kSpareQueuedFrames) << q->bytes << " bytes";
    DropCounter drops(*dropCountNow(p.near.get()));
    ASSERT_EQ(p.flood(block), block);
    std::vector<CanFrame> got;
    ASSERT_TRUE(readCanRecords(p.near.get(), got, 4096, drops, why)) << why;
    EXPECT_EQ(got.size(), block);
    EXPECT_EQ(drops.update(*dropCountNow(p.near.get())), 0u);
    EXPECT_EQ(sizeReceiveBuffer(p.near.get(), 1)->bytes, q->bytes) << "a smaller request leaves the queue as it is";
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    UniqueFd r(pipeFds[0]), w(pipeFds[1]);
    EXPECT_FALSE(sizeReceiveBuffer(r.get(), block)) << "a pipe has no receive queue";
}

TEST(CanReceiveQueue, WithoutPrivilegeTheSystemLimitCapsTheQueue) {
    const long rmemMax = sysctlValue("/proc/sys/net/core/rmem_max");
    ASSERT_GT(rmemMax, 0);
    // More than net.core.rmem_max lets anyone have: the kernel doubles what it grants.
    const std::size_t frames = static_cast<std::size_t>(2 * rmemMax / kQueuedFrameBytes) + 1000;
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv), 0);
    UniqueFd a(sv[0]), b(sv[1]);
    // A child without privileges, so that this holds for root as for anyone.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::geteuid() == 0 && ::setuid(65534) != 0) ::_exit(10);
        const auto q = sizeReceiveBuffer(a.get(), frames).value_or(ReceiveQueue{});
        ::_exit(q.forced ? 11 : q.bytes != 2 * rmemMax ? 12 : q.frames() >= frames ? 13 : 0);
    }
    int st = 0;
    ASSERT_EQ(::waitpid(child, &st, 0), child);
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 0) << "10 no setuid, 11 forced, 12 not the system's limit, 13 more than it may hold";
    if (mayForceBuffers()) {
        const auto q = sizeReceiveBuffer(b.get(), frames);
        ASSERT_TRUE(q);
        EXPECT_TRUE(q->forced);
        EXPECT_GE(q->frames(), frames) << "with CAP_NET_ADMIN the queue is sized past the limit";
    }
}

TEST(CanReceiveQueue, TheGrantedBlockFitsTheQueue) {
    struct Case {
        std::uint8_t configured;
        std::size_t queueFrames;
        std::uint8_t granted;
    };
    const std::size_t whole = framesPerBlock(0) + kSpareQueuedFrames;
    const Case cases[] = {
        {0, whole, 0},           // the whole message fits: as configured
        {0, whole - 1, 255},     // it does not: the largest block there is
        {0, 208, 208 - kSpareQueuedFrames},
        {8, 208, 8},
        {255, 208, 208 - kSpareQueuedFrames},
        {255, 255 + kSpareQueuedFrames, 255},
        {0, kSpareQueuedFrames, 1},  // a queue too small for anything: one frame at a time
        {0, 0, 1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(grantableBlockSize(c.configured, c.queueFrames), c.granted)
            << "BS " << int(c.configured) << ", queue of " << c.queueFrames;
    EXPECT_EQ(framesPerBlock(8), 8u);
    EXPECT_EQ(framesPerBlock(255), 255u);
}

// candump -l writes a remote frame as R and the length it asks for, never its data bytes.
TEST(CanSocket, RemoteFramesInTheFrameLogAsCandumpWritesThem) {
    const auto when = std::chrono::system_clock::time_point(std::chrono::microseconds(1'500'000));
    struct Case {
        CanFrame frame;
        const char* line;
    } cases[] = {
        {{0x123 | kRemoteFlag, 0, {}}, "(1.500000) can0 123#R"},
        {{0x7E8 | kRemoteFlag, 8, {0x03, 0x7F, 0x22, 0x31}}, "(1.500000) can0 7E8#R8"},
        {{0x18DA10F1u | kExtendedIdFlag | kRemoteFlag, 3, {0xAA}}, "(1.500000) can0 18DA10F1#R3"},
        {{0x7E8, 2, {0x01, 0x7E}}, "(1.500000) can0 7E8#017E"},
    };
    for (const auto& c : cases) EXPECT_EQ(candumpLine(c.frame, "can0", when), c.line);
}
