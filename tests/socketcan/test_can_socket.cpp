// CAN endpoints through the descriptor seam: records, closed peers, a full
// transmit queue.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "isotp/CanSocket.h"
#include "isotp/Candump.h"

using namespace brisa::isotp;

namespace {

struct Pair {
    UniqueFd near, far;
    Pair() {
        int sv[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv), 0);
        std::string why;
        near = openCanEndpoint("fd:" + std::to_string(sv[0]), why);
        ::close(sv[0]);
        far = UniqueFd(sv[1]);
        EXPECT_TRUE(near) << why;
    }
};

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
    const CanFrame frames[] = {
        {0x7E0, 8, {0x02, 0x10, 0x03}},
        {0x18DA10F1u | kExtendedIdFlag, 3, {0xAA, 0xBB, 0xCC}},
        {kErrorFlag | 0x40, 8, {}},
    };
    for (const auto& f : frames) ASSERT_TRUE(writeCanRecord(p.near.get(), f, 100, why)) << why;
    for (const auto& f : frames) {
        std::uint8_t raw[32];
        ASSERT_EQ(::recv(p.far.get(), raw, sizeof raw, 0), 16);
        const Record expect = encodeRecord(f);
        EXPECT_EQ(0, std::memcmp(raw, expect.data(), 16));
        ASSERT_EQ(::send(p.far.get(), raw, 16, 0), 16);
    }
    for (const auto& f : frames) {
        bool closed = false;
        auto got = readOne(p.near.get(), closed, why);
        ASSERT_TRUE(got) << why;
        EXPECT_EQ(*got, f);
    }
    bool closed = true;
    EXPECT_FALSE(readCanRecord(p.near.get(), closed, why));
    EXPECT_FALSE(closed);
}

TEST(CanSocket, MalformedRecordsAreSkipped) {
    Pair p;
    std::uint8_t shortRec[8] = {1, 2, 3, 4, 8};
    Record badLen = encodeRecord({0x100, 8, {}});
    badLen[4] = 9;
    const Record good = encodeRecord({0x123, 1, {0x42}});
    ASSERT_EQ(::send(p.far.get(), shortRec, sizeof shortRec, 0), 8);
    ASSERT_EQ(::send(p.far.get(), badLen.data(), 16, 0), 16);
    ASSERT_EQ(::send(p.far.get(), good.data(), 16, 0), 16);
    bool closed = false;
    std::string why;
    auto got = readOne(p.near.get(), closed, why);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->id, 0x123u);
}

TEST(CanSocket, ClosedPeerIsReported) {
    Pair p;
    p.far.reset();
    bool closed = false;
    std::string why;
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
    EXPECT_FALSE(writeCanRecord(p.near.get(), {0x7E0, 1, {}}, 20, why));
    EXPECT_NE(why.find("full"), std::string::npos) << why;

    std::thread drain([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::uint8_t raw[16];
        for (std::size_t i = 0; i < queued + 1; ++i) ASSERT_EQ(::recv(p.far.get(), raw, sizeof raw, 0), 16);
    });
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
    EXPECT_FALSE(readCanRecords(p.near.get(), got, 100, why));
    EXPECT_EQ(got.size(), 2u) << "the frame before the close still arrives";
    EXPECT_FALSE(why.empty());
    EXPECT_EQ(writeCanRecords(p.near.get(), std::vector<CanFrame>(3, CanFrame{0x7E0, 1, {}}), 50, why), 0u);
}

TEST(CanSocket, NamesAndFilters) {
    EXPECT_TRUE(isDescriptorName("fd:3"));
    EXPECT_FALSE(isDescriptorName("can0"));
    std::string why;
    for (const char* bad : {"fd:", "fd:x", "fd:-1", "fd:999999"}) {
        EXPECT_FALSE(openCanEndpoint(bad, why)) << bad;
        EXPECT_FALSE(why.empty());
    }
    // Whether or not this kernel has SocketCAN, the text names the interface.
    EXPECT_FALSE(openCanEndpoint("brisa-none9", why));
    EXPECT_NE(why.find("brisa-none9"), std::string::npos) << why;

    Pair p;
    EXPECT_TRUE(setReceiveFilters(p.near.get(), {{0x7E8, 0x7FF | kExtendedIdFlag}}, why));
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
