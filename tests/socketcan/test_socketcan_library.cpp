// libbrisa-socketcan.so through the descriptor seam, with the ECU end run by
// the test.
#include <gtest/gtest.h>

#include <linux/can/error.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "CanHarness.h"

using namespace cantest;
using namespace j2534;
using namespace std::chrono_literals;

namespace {

Bytes positive(const Bytes& request, std::size_t size) {
    Bytes a = pattern(size, static_cast<std::uint8_t>(request.at(0) + 0x40));
    return a;
}

bool isConsecutive(const CanFrame& f) { return f.len > 0 && (f.data[0] >> 4) == 2; }
bool isFlowControl(const CanFrame& f) { return f.len > 0 && (f.data[0] >> 4) == 3; }

}  // namespace

TEST(SocketCanLibrary, LongestRequestAndAMultiFrameAnswer) {
    Bench bench;
    Ecu ecu(bench.ecuFd(), 0, 0, [](const Bytes& r) { return positive(r, 1500); });
    const Bytes request = pattern(4095, 0x36);
    ASSERT_EQ(bench.send(request), STATUS_NOERROR) << bench.api().lastError();
    Bytes answer;
    ASSERT_EQ(bench.read(answer, 3000), STATUS_NOERROR) << bench.api().lastError();
    EXPECT_EQ(answer, positive(request, 1500));
    ASSERT_EQ(ecu.requests().size(), 1u);
    EXPECT_EQ(ecu.requests()[0], request);
}

TEST(SocketCanLibrary, BlockSizeAndSeparationTimeOfTheEcuAreHonoured) {
    Bench bench;
    Ecu ecu(bench.ecuFd(), 2, 5, [](const Bytes& r) { return positive(r, 2); });
    ASSERT_EQ(bench.send(pattern(200, 0x36), 5000), STATUS_NOERROR) << bench.api().lastError();
    Bytes answer;
    ASSERT_EQ(bench.read(answer, 3000), STATUS_NOERROR) << bench.api().lastError();

    // Separation time counts between the frames of a block; a block's first
    // frame follows the flow control at once.
    unsigned frames = 0, inBlock = 0, worstBlock = 0, gaps = 0;
    std::optional<Clock::time_point> previous;
    Clock::duration sum{0};
    for (const auto& s : ecu.seen()) {
        if (s.sent && isFlowControl(s.frame)) {
            inBlock = 0;
            previous.reset();
        }
        if (s.sent || !isConsecutive(s.frame)) continue;
        ++frames;
        worstBlock = std::max(worstBlock, ++inBlock);
        if (previous) {
            sum += s.at - *previous;
            ++gaps;
        }
        previous = s.at;
    }
    ASSERT_EQ(frames, (200u - 6u + 6u) / 7u);  // 194 bytes after the first frame, 7 a frame
    EXPECT_LE(worstBlock, 2u) << "more consecutive frames than the block size between flow controls";
    // Arrival times jitter by the reader's wake-up (a late read takes two frames
    // at once), so one gap proves little; frames sent without the separation time
    // would make the mean gap near zero. 5 ms are sent, a mean of 4 ms must arrive.
    ASSERT_GT(gaps, 0u);
    const auto mean = sum / gaps;
    EXPECT_GE(mean, 4ms) << "mean gap " << std::chrono::duration<double, std::milli>(mean).count() << " ms";
}

// A caller waiting in a read polls the bus for the whole device: a write of
// another thread gets its flow control, and the answer its own, through it.
TEST(SocketCanLibrary, AWriteAndItsMultiFrameAnswerGoThroughWhileAnotherThreadWaitsInARead) {
    Bench bench;
    Ecu ecu(bench.ecuFd(), 8, 0, [](const Bytes& r) { return positive(r, 300); });
    const Bytes request = pattern(2000, 0x36);
    Bytes answer;
    long readStatus = -1;
    std::thread reader([&] { readStatus = bench.read(answer, 5000 * BRISA_TEST_SLOWDOWN); });
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(bench.send(request, 3000 * BRISA_TEST_SLOWDOWN), STATUS_NOERROR) << bench.api().lastError();
    reader.join();
    EXPECT_EQ(readStatus, STATUS_NOERROR);
    EXPECT_EQ(answer, positive(request, 300));
    ASSERT_EQ(ecu.requests().size(), 1u);
    EXPECT_EQ(ecu.requests()[0], request);
}

TEST(SocketCanLibrary, ClosingTheDeviceEndsAReadWaitingInAnotherThread) {
    Bench bench;
    Ecu ecu(bench.ecuFd(), 0, 0, [](const Bytes& r) { return positive(r, 2); });
    Bytes answer;
    long readStatus = -1;
    std::thread reader([&] { readStatus = bench.read(answer, 20000 * BRISA_TEST_SLOWDOWN); });
    std::this_thread::sleep_for(50ms);
    const auto start = Clock::now();
    EXPECT_EQ(bench.close(), STATUS_NOERROR);
    reader.join();
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(2000 * BRISA_TEST_SLOWDOWN));
    EXPECT_EQ(readStatus, ERR_INVALID_CHANNEL_ID);
}

TEST(SocketCanLibrary, FramesOfOtherIdentifiersNeverReachARead) {
    Bench bench;
    Ecu ecu(bench.ecuFd(), 0, 0, [](const Bytes& r) { return positive(r, 3); });
    // Single frames that look like answers, on identifiers nobody asked for.
    for (const std::uint32_t id : {0x7E9u, 0x123u, 0x7E8u | brisa::isotp::kExtendedIdFlag, 0x6E8u})
        ecu.inject({id, 8, {0x03, 0x7F, 0x22, 0x11}});
    ASSERT_EQ(bench.send({0x22, 0xF1, 0x90}), STATUS_NOERROR) << bench.api().lastError();
    Bytes answer;
    ASSERT_EQ(bench.read(answer, 2000), STATUS_NOERROR) << bench.api().lastError();
    EXPECT_EQ(answer, positive({0x22}, 3));
    const long rc = bench.read(answer, 200);
    EXPECT_TRUE(rc == ERR_TIMEOUT || rc == ERR_BUFFER_EMPTY) << rc << " " << bench.api().lastError();
}

TEST(SocketCanLibrary, BusOffFailsTheRunningReadUntilTheControllerRestarts) {
    Bench bench;
    Ecu ecu(bench.ecuFd(), 0, 0, [](const Bytes& r) { return positive(r, 3); });
    std::thread fault([&] {
        std::this_thread::sleep_for(100ms);
        ecu.inject({brisa::isotp::kErrorFlag | CAN_ERR_BUSOFF, 8, {}});
    });
    Bytes answer;
    const auto t0 = Clock::now();
    const long rc = bench.read(answer, 5000);
    const auto took = Clock::now() - t0;
    fault.join();
    EXPECT_EQ(rc, ERR_FAILED);
    EXPECT_LT(took, 2s) << "the read waited out its timeout";
    EXPECT_NE(bench.api().lastError().find("bus-off on " + bench.name()), std::string::npos)
        << bench.api().lastError();
    EXPECT_EQ(bench.send({0x3E, 0x00}), ERR_FAILED);

    ecu.inject({brisa::isotp::kErrorFlag | CAN_ERR_RESTARTED, 8, {}});
    std::this_thread::sleep_for(100ms);
    ASSERT_EQ(bench.send({0x3E, 0x00}), STATUS_NOERROR) << bench.api().lastError();
    ASSERT_EQ(bench.read(answer, 2000), STATUS_NOERROR) << bench.api().lastError();
}

TEST(SocketCanLibrary, FrameLogHoldsEverySentAndReceivedFrame) {
    namespace fs = std::filesystem;
    const fs::path log = fs::temp_directory_path() / ("brisa-sc-" + std::to_string(::getpid()) + ".log");
    ::setenv("BRISA_CANDUMP", log.c_str(), 1);
    std::size_t onBus = 0;
    {
        Bench bench;
        Ecu ecu(bench.ecuFd(), 0, 0, [](const Bytes& r) { return positive(r, 40); });
        ASSERT_EQ(bench.send(pattern(30, 0x2E)), STATUS_NOERROR) << bench.api().lastError();
        Bytes answer;
        ASSERT_EQ(bench.read(answer, 2000), STATUS_NOERROR) << bench.api().lastError();
        onBus = ecu.seen().size();
    }
    ::unsetenv("BRISA_CANDUMP");
    std::ifstream in(log);
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    fs::remove(log);
    EXPECT_EQ(lines.size(), onBus);
    for (const auto& l : lines) EXPECT_NE(l.find(") can0 7E"), std::string::npos) << l;
}

TEST(SocketCanLibrary, AnUnwritableFrameLogDoesNotStopTheDevice) {
    ::setenv("BRISA_CANDUMP", "/nonexistent-dir/frames.log", 1);
    Bench bench;
    ::unsetenv("BRISA_CANDUMP");
    Ecu ecu(bench.ecuFd(), 0, 0, [](const Bytes& r) { return positive(r, 3); });
    ASSERT_EQ(bench.send({0x3E, 0x00}), STATUS_NOERROR) << bench.api().lastError();
    Bytes answer;
    EXPECT_EQ(bench.read(answer, 2000), STATUS_NOERROR) << bench.api().lastError();
}

TEST(SocketCanLibrary, OpenNamesWhatIsMissing) {
    auto& api = Api::get();
    unsigned long dev = 0;
    struct Case {
        std::string name, inText;
    };
    const Case cases[] = {{"brisa-none9", "brisa-none9"}, {"fd:99999", "99999"}};
    for (const auto& c : cases) {
        std::string name = c.name;
        EXPECT_EQ(api.Open(name.data(), &dev), ERR_DEVICE_NOT_CONNECTED) << name;
        EXPECT_NE(api.lastError().find(c.inText), std::string::npos) << api.lastError();
    }
    ::setenv("BRISA_CAN_INTERFACE", "brisa-none8", 1);
    EXPECT_EQ(api.Open(nullptr, &dev), ERR_DEVICE_NOT_CONNECTED);
    EXPECT_NE(api.lastError().find("brisa-none8"), std::string::npos) << api.lastError();
    ::unsetenv("BRISA_CAN_INTERFACE");

    Bench bench;
    std::string same = bench.name();
    EXPECT_EQ(api.Open(same.data(), &dev), ERR_DEVICE_IN_USE);
}

// Another node asks for the response identifier with remote frames (cangen -R)
// between every frame of the ECU. Their data bytes look like a negative
// answer; a remote frame carries no data, so they are no ISO-TP frames at all,
// and the frame log shows them as candump does.
TEST(SocketCanLibrary, RemoteFramesOnTheResponseIdentifierDoNotBreakAnExchange) {
    namespace fs = std::filesystem;
    const fs::path log = fs::temp_directory_path() / ("brisa-sc-rtr-" + std::to_string(::getpid()) + ".log");
    ::setenv("BRISA_CANDUMP", log.c_str(), 1);
    std::size_t remote = 0;
    {
        Bench bench;
        ::unsetenv("BRISA_CANDUMP");
        Ecu ecu(bench.ecuFd(), 0, 0, [](const Bytes& r) { return positive(r, r.size() > 100 ? 2 : 300); });
        ecu.interleave({0x7E8 | brisa::isotp::kRemoteFlag, 8, {0x03, 0x7F, 0x22, 0x31}});
        // A multi-frame answer, then a multi-frame request (the ECU's flow control is followed by one too).
        for (const Bytes& request : {Bytes{0x22, 0xF1, 0x90}, pattern(200, 0x36), Bytes{0x31, 0x01, 0x02}}) {
            ASSERT_EQ(bench.send(request), STATUS_NOERROR) << bench.api().lastError();
            Bytes answer;
            ASSERT_EQ(bench.read(answer, 2000), STATUS_NOERROR) << bench.api().lastError();
            EXPECT_EQ(answer, positive(request, request.size() > 100 ? 2 : 300));
        }
        Bytes extra;
        const long rc = bench.read(extra, 200);
        EXPECT_TRUE(rc == ERR_TIMEOUT || rc == ERR_BUFFER_EMPTY) << "a remote frame became a message";
        for (const auto& s : ecu.seen()) remote += (s.frame.id & brisa::isotp::kRemoteFlag) ? 1 : 0;
    }
    std::ifstream in(log);
    std::size_t logged = 0;
    for (std::string l; std::getline(in, l);) {
        logged += l.ends_with(") can0 7E8#R8") ? 1 : 0;
        EXPECT_EQ(l.find("#037F2231"), std::string::npos) << "a remote frame logged as data: " << l;
    }
    fs::remove(log);
    EXPECT_GT(remote, 3u);
    EXPECT_EQ(logged, remote);
}
