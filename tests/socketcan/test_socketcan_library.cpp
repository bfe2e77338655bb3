// libbrisa-socketcan.so through the descriptor seam, with the ECU end run by
// the test.
#include <gtest/gtest.h>

#include <linux/can/error.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>

#include <linux/can.h>

#include "CanHarness.h"
#include "isotp/CanTexts.h"
#include "passthru/Device.h"

using namespace cantest;
using namespace j2534;
using namespace std::chrono_literals;

namespace {

// A positive answer has the request's service plus 0x40, so 0x22 gives 0x62. Only the first byte
// of the request counts, which lets a test pass {0x22} to get the expected answer; an empty
// request throws.
Bytes positive(const Bytes& request, std::size_t size) {
    Bytes a = pattern(size, static_cast<std::uint8_t>(request.at(0) + 0x40));
    return a;
}

// The high four bits of the first byte are the ISO-TP frame type: 0x21 is a consecutive frame,
// 0x30 a flow control.
bool isConsecutive(const CanFrame& f) { return f.len > 0 && (f.data[0] >> 4) == 2; }
bool isFlowControl(const CanFrame& f) { return f.len > 0 && (f.data[0] >> 4) == 3; }

}  // namespace

TEST(SocketCanLibrary, LongestRequestAndAMultiFrameAnswer) {
    Bench bench;
    // Block size 0 and separation time 0 let the library send everything after a single flow
    // control.
    Ecu ecu(bench.ecuFd(), 0, 0, [](const Bytes& r) { return positive(r, 1500); });
    // 4095 is the largest length that the 12-bit field of a first frame can hold.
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
    // Asks for a flow control after every 2 frames and 5 ms between frames.
    Ecu ecu(bench.ecuFd(), 2, 5, [](const Bytes& r) { return positive(r, 2); });
    ASSERT_EQ(bench.send(pattern(200, 0x36), 5000), STATUS_NOERROR) << bench.api().lastError();
    Bytes answer;
    ASSERT_EQ(bench.read(answer, 3000), STATUS_NOERROR) << bench.api().lastError();

    // Separation time counts between the frames of a block; a block's first
    // frame follows the flow control at once.
    unsigned frames = 0, inBlock = 0, worstBlock = 0, gaps = 0;
    // Empty at the start of a block, so the wait for a flow control isn't counted as a gap.
    std::optional<Clock::time_point> previous;
    Clock::duration sum{0};
    for (const auto& s : ecu.seen()) {
        // The ECU's own flow control ends one block and opens the next.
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
    // Adding 6 rounds the division up: 27 full frames carry 189 bytes and a 28th the last 5.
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
    // The injected frames were queued first, so they reach the library ahead of the real answer.
    // Had one been accepted, the read would return 7F 22 11.
    ASSERT_EQ(bench.send({0x22, 0xF1, 0x90}), STATUS_NOERROR) << bench.api().lastError();
    Bytes answer;
    ASSERT_EQ(bench.read(answer, 2000), STATUS_NOERROR) << bench.api().lastError();
    // Begins with 0x62, which tells it from the injected 0x7F.
    EXPECT_EQ(answer, positive({0x22}, 3));
    // A second read has to come back without a message, which shows that the foreign frames
    // weren't just queued behind the answer.
    const long rc = bench.read(answer, 200);
    EXPECT_TRUE(rc == ERR_TIMEOUT || rc == ERR_BUFFER_EMPTY) << rc << " " << bench.api().lastError();
}

TEST(SocketCanLibrary, BusOffFailsTheRunningReadUntilTheControllerRestarts) {
    Bench bench;
    Ecu ecu(bench.ecuFd(), 0, 0, [](const Bytes& r) { return positive(r, 3); });
    std::thread fault([&] {
        // Gives the main thread time to be waiting inside the read when the error frame arrives.
        std::this_thread::sleep_for(100ms);
        ecu.inject({brisa::isotp::kErrorFlag | CAN_ERR_BUSOFF, 8, {}});
    });
    Bytes answer;
    const auto t0 = Clock::now();
    const long rc = bench.read(answer, 5000);
    const auto took = Clock::now() - t0;
    fault.join();
    EXPECT_EQ(rc, ERR_FAILED);
    // Far below the 5 s timeout, so the error itself must have ended the read.
    EXPECT_LT(took, 2s) << "the read waited out its timeout";
    EXPECT_NE(bench.api().lastError().find("bus-off on " + bench.name()), std::string::npos)
        << bench.api().lastError();
    // The failure lasts: a later write is refused as well, until the restart frame comes.
    EXPECT_EQ(bench.send({0x3E, 0x00}), ERR_FAILED);

    ecu.inject({brisa::isotp::kErrorFlag | CAN_ERR_RESTARTED, 8, {}});
    // inject() only queues the frame; the ECU thread has to write it and the library to take it in
    // before the next send.
    std::this_thread::sleep_for(100ms);
    ASSERT_EQ(bench.send({0x3E, 0x00}), STATUS_NOERROR) << bench.api().lastError();
    ASSERT_EQ(bench.read(answer, 2000), STATUS_NOERROR) << bench.api().lastError();
}

TEST(SocketCanLibrary, FrameLogHoldsEverySentAndReceivedFrame) {
    namespace fs = std::filesystem;
    // The process id keeps test runs in parallel from sharing a log.
    const fs::path log = fs::temp_directory_path() / ("brisa-sc-" + std::to_string(::getpid()) + ".log");
    ::setenv("BRISA_CANDUMP", log.c_str(), 1);
    std::size_t onBus = 0;
    {
        // Opened after the variable is set and closed at the end of this scope, so the log is
        // complete when it is read below.
        Bench bench;
        Ecu ecu(bench.ecuFd(), 0, 0, [](const Bytes& r) { return positive(r, 40); });
        // 30 bytes take a first frame and 4 consecutive ones, the 40 of the answer a first frame
        // and 5, so the log has to cover both directions and the flow controls between them.
        ASSERT_EQ(bench.send(pattern(30, 0x2E)), STATUS_NOERROR) << bench.api().lastError();
        Bytes answer;
        ASSERT_EQ(bench.read(answer, 2000), STATUS_NOERROR) << bench.api().lastError();
        // seen() waits for the ECU's current round to end, so the last frame of the answer is
        // counted.
        onBus = ecu.seen().size();
    }
    ::unsetenv("BRISA_CANDUMP");
    std::ifstream in(log);
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    fs::remove(log);
    EXPECT_EQ(lines.size(), onBus);
    // "7E" fits both 7E0 and 7E8; a socketpair is logged under the name can0.
    for (const auto& l : lines) EXPECT_NE(l.find(") can0 7E"), std::string::npos) << l;
}

TEST(SocketCanLibrary, AnUnwritableFrameLogDoesNotStopTheDevice) {
    ::setenv("BRISA_CANDUMP", "/nonexistent-dir/frames.log", 1);
    // The constructor throws if the open fails, so getting past it already shows that the log path
    // did no harm.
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
        // A copy, because Open takes a pointer to non-const characters.
        std::string name = c.name;
        EXPECT_EQ(api.Open(name.data(), &dev), ERR_DEVICE_NOT_CONNECTED) << name;
        EXPECT_NE(api.lastError().find(c.inText), std::string::npos) << api.lastError();
    }
    ::setenv("BRISA_CAN_INTERFACE", "brisa-none8", 1);
    // With a null name the interface comes from BRISA_CAN_INTERFACE, which the error text has to
    // show.
    EXPECT_EQ(api.Open(nullptr, &dev), ERR_DEVICE_NOT_CONNECTED);
    EXPECT_NE(api.lastError().find("brisa-none8"), std::string::npos) << api.lastError();
    ::unsetenv("BRISA_CAN_INTERFACE");

    Bench bench;
    std::string same = bench.name();
    // Bench has closed the descriptor behind this name, yet the answer has to be that the device
    // is in use, not that it is missing.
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

namespace {

// The records waiting at the ECU's end, read until it stays empty a moment.
std::vector<CanFrame> drain(int fd) {
    std::vector<CanFrame> got;
    std::string why;
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) return got;
        if (!brisa::isotp::readCanRecords(fd, got, 4096, why)) return got;
    }
}

std::size_t framesOn(const std::vector<CanFrame>& frames, std::uint32_t id) {
    return static_cast<std::size_t>(std::count_if(frames.begin(), frames.end(), [id](const CanFrame& f) { return f.id == id; }));
}

}  // namespace

// The library's socket is full and nobody reads it. A write returns success
// only for what the socket took, within its own timeout, and what it gave up
// on never goes out later.
TEST(SocketCanLibrary, AWriteIntoAFullTransmitQueueCountsOnlyWhatTheSocketTook) {
    struct Case {
        const char* what;
        std::vector<Bytes> messages;
        std::size_t room;  // records the ECU's end takes off the full queue first
        unsigned long written;
    };
    const Case cases[] = {
        {"one single frame", {{0x3E, 0x00}}, 0, 0},
        {"three single frames", {{0x3E, 0x00}, {0x22, 0xF1, 0x90}, {0x10, 0x03}}, 0, 0},
        {"a multi-frame message", {pattern(100, 0x36)}, 0, 0},
        {"room for one of three", {{0x3E, 0x00}, {0x22, 0xF1, 0x90}, {0x10, 0x03}}, 1, 1},
    };
    const auto timeout = 200ms;
    for (const auto& c : cases) {
        Bench bench(500000, true);
        const std::size_t filler = bench.fillTransmitQueue();
        ASSERT_GT(filler, c.room);
        std::string why;
        std::vector<CanFrame> taken;
        while (taken.size() < c.room) ASSERT_TRUE(brisa::isotp::readCanRecords(bench.ecuFd(), taken, c.room - taken.size(), why));
        unsigned long written = 99;
        const auto t0 = Clock::now();
        const long rc = bench.send(c.messages, timeout.count(), written);
        const auto took = Clock::now() - t0;
        EXPECT_EQ(rc, ERR_TIMEOUT) << c.what << ": " << bench.api().lastError();
        EXPECT_EQ(written, c.written) << c.what;
        EXPECT_NE(bench.api().lastError().find("transmit queue of " + bench.name() + " full"), std::string::npos)
            << c.what << ": " << bench.api().lastError();
        EXPECT_GE(took, timeout) << c.what;
        EXPECT_LT(took, 900ms * BRISA_TEST_SLOWDOWN) << c.what << ": the write outlived its own timeout";
        std::this_thread::sleep_for(100ms);
        const auto rest = drain(bench.ecuFd());
        EXPECT_EQ(framesOn(rest, 0x7DF) + c.room, filler) << c.what;
        EXPECT_EQ(framesOn(rest, 0x7E0), c.written) << c.what << ": a message given up on went out after all";
    }
}

// Timeout 0 queues (J2534); when the queue stays full the next call hears why.
TEST(SocketCanLibrary, AQueuedMessageThatNeverGoesOutFailsTheNextRead) {
    Bench bench(500000, true);
    ASSERT_GT(bench.fillTransmitQueue(), 0u);
    unsigned long written = 0;
    EXPECT_EQ(bench.send({{0x3E, 0x00}}, 0, written), STATUS_NOERROR) << bench.api().lastError();
    EXPECT_EQ(written, 1u);
    Bytes answer;
    EXPECT_EQ(bench.read(answer, 5000 * BRISA_TEST_SLOWDOWN), ERR_FAILED);
    EXPECT_NE(bench.api().lastError().find("transmit queue of " + bench.name() + " full"), std::string::npos)
        << bench.api().lastError();
    EXPECT_EQ(framesOn(drain(bench.ecuFd()), 0x7E0), 0u);
}

// The write waits for room outside the device's lock: other calls go on meanwhile,
// and once the ECU's end reads again every message goes out.
TEST(SocketCanLibrary, AWriteWaitingForRoomBlocksNoOtherCall) {
    Bench bench(500000, true);
    const std::size_t filler = bench.fillTransmitQueue();
    ASSERT_GT(filler, 0u);
    const std::vector<Bytes> messages = {{0x3E, 0x00}, {0x22, 0xF1, 0x90}, pattern(20, 0x2E)};
    unsigned long written = 0;
    long rc = -1;
    Clock::time_point writeDone;
    std::thread writer([&] {
        rc = bench.send(messages, 3000 * BRISA_TEST_SLOWDOWN, written);
        writeDone = Clock::now();
    });
    std::this_thread::sleep_for(100ms);
    const auto t0 = Clock::now();
    SCONFIG cfg{DATA_RATE, 0};
    SCONFIG_LIST list{1, &cfg};
    EXPECT_EQ(bench.api().Ioctl(bench.channel(), GET_CONFIG, &list, nullptr), STATUS_NOERROR);
    EXPECT_EQ(cfg.Value, 500000u);
    PASSTHRU_MSG m{};
    unsigned long n = 1;
    EXPECT_EQ(bench.api().ReadMsgs(bench.channel(), &m, &n, 0), ERR_BUFFER_EMPTY);
    const auto others = Clock::now();
    EXPECT_LT(others - t0, 500ms * BRISA_TEST_SLOWDOWN) << "a call waited for the writer";

    // The ECU's end reads again; the multi-frame message needs its flow control.
    Ecu ecu(bench.ecuFd(), 0, 0, [](const Bytes& r) { return positive(r, 2); });
    writer.join();
    EXPECT_LT(others, writeDone);
    EXPECT_EQ(rc, STATUS_NOERROR) << bench.api().lastError();
    EXPECT_EQ(written, messages.size());
    const auto deadline = Clock::now() + 2s;
    while (ecu.requests().size() < messages.size() && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(ecu.requests(), messages);
}

// A peer that closes: nothing was taken, and the write says the interface is gone.
TEST(SocketCanLibrary, AWriteToAPeerThatClosedFails) {
    struct Case {
        const char* what;
        bool full;
        unsigned long timeoutMs;
    };
    const Case cases[] = {{"closed, timeout 0", false, 0},
                          {"closed, timeout 500", false, 500},
                          {"full, then closed while the write waits", true, 3000}};
    for (const auto& c : cases) {
        Bench bench(500000, c.full);
        if (c.full) {
            ASSERT_GT(bench.fillTransmitQueue(), 0u);
        }
        std::thread closer([&] {
            if (c.full) std::this_thread::sleep_for(200ms);
            bench.closeEcuEnd();
        });
        if (!c.full) closer.join();
        unsigned long written = 99;
        const auto t0 = Clock::now();
        const long rc = bench.send({{0x3E, 0x00}}, c.timeoutMs, written);
        const auto took = Clock::now() - t0;
        if (c.full) closer.join();
        EXPECT_EQ(rc, ERR_DEVICE_NOT_CONNECTED) << c.what << ": " << bench.api().lastError();
        EXPECT_EQ(written, 0u) << c.what;
        EXPECT_NE(bench.api().lastError().find("is gone"), std::string::npos) << c.what << ": " << bench.api().lastError();
        if (c.full) {
            EXPECT_LT(took, 2s) << c.what << ": the write waited out its timeout";
        }
    }
}

// What a caller receives through PassThruGetLastError is the library's whole
// text, for each way a call can fail.
TEST(SocketCanLibrary, CallersReceiveEveryFailureTextWhole) {
    using namespace brisa::isotp;
    auto& api = Api::get();
    // Without SocketCAN in the kernel (as in a container) the name is still what the text is about.
    const std::string longest = "brisa-none-abcd";
    ASSERT_EQ(longest.size(), kMaxInterfaceName);
    const int probe = ::socket(PF_CAN, SOCK_RAW, CAN_RAW);
    const int noCan = probe < 0 ? errno : 0;
    if (probe >= 0) ::close(probe);
    const std::string descriptor = "fd:" + std::string(60, '7');
    struct OpenCase {
        std::string name, text;
    };
    const OpenCase opens[] = {
        {longest, noCan ? noSocketCanText(longest, noCan) : missingInterfaceText(longest)},
        {longest + "x", badInterfaceNameText(longest + "x")},
        {descriptor, badDescriptorNameText(descriptor)},
        {"fd:99999", descriptorNotOpenText(99999, EBADF)},
    };
    for (const auto& c : opens) {
        std::string name = c.name;
        unsigned long dev = 0;
        EXPECT_EQ(api.Open(name.data(), &dev), ERR_DEVICE_NOT_CONNECTED) << name;
        EXPECT_EQ(api.lastError(), c.text);
    }

    // On an open device: error frames, a queue that stays full, a peer that goes.
    struct Case {
        const char* what;
        std::function<void(Bench&, Ecu*)> cause;
        std::function<std::string(const std::string& bus)> text;
    };
    auto errorFrame = [](std::uint32_t cls, std::uint8_t ctrl) {
        return [cls, ctrl](Bench&, Ecu* ecu) { ecu->inject({kErrorFlag | cls, 8, {0, ctrl}}); };
    };
    auto errorText = [](std::uint32_t cls, std::uint8_t ctrl) {
        return [cls, ctrl](const std::string& bus) {
            return brisa::passthru::classifyErrorFrame({kErrorFlag | cls, 8, {0, ctrl}}, bus)->text;
        };
    };
    const Case cases[] = {
        {"bus-off", errorFrame(CAN_ERR_BUSOFF, 0), errorText(CAN_ERR_BUSOFF, 0)},
        {"transmit timeout", errorFrame(CAN_ERR_TX_TIMEOUT, 0), errorText(CAN_ERR_TX_TIMEOUT, 0)},
        {"receive overflow", errorFrame(CAN_ERR_CRTL, CAN_ERR_CRTL_RX_OVERFLOW),
         errorText(CAN_ERR_CRTL, CAN_ERR_CRTL_RX_OVERFLOW)},
        {"queue full for good",
         [](Bench& b, Ecu*) {
             ASSERT_GT(b.fillTransmitQueue(), 0u);
             unsigned long n = 0;
             ASSERT_EQ(b.send({{0x3E, 0x00}}, 0, n), STATUS_NOERROR);
         },
         [](const std::string& bus) { return brisa::passthru::stuckText(bus); }},
        {"peer gone", [](Bench& b, Ecu*) { b.closeEcuEnd(); },
         [](const std::string& bus) { return goneText(bus, "the CAN endpoint was closed"); }},
    };
    for (const auto& c : cases) {
        const bool withEcu = std::string(c.what).find("queue") == std::string::npos && std::string(c.what) != "peer gone";
        Bench bench(500000, !withEcu);
        std::optional<Ecu> ecu;
        if (withEcu) ecu.emplace(bench.ecuFd(), 0, 0, [](const Bytes& r) { return positive(r, 2); });
        // While the read waits: a fault that came before it is no concern of its.
        std::thread cause([&] {
            std::this_thread::sleep_for(100ms);
            c.cause(bench, ecu ? &*ecu : nullptr);
        });
        Bytes answer;
        EXPECT_NE(bench.read(answer, 5000 * BRISA_TEST_SLOWDOWN), STATUS_NOERROR) << c.what;
        const std::string text = bench.api().lastError();
        cause.join();
        EXPECT_EQ(text, c.text(bench.name())) << c.what;
    }

    // A write that gives up on a full queue.
    Bench bench(500000, true);
    ASSERT_GT(bench.fillTransmitQueue(), 0u);
    unsigned long n = 0;
    EXPECT_EQ(bench.send({{0x3E, 0x00}}, 100, n), ERR_TIMEOUT);
    EXPECT_EQ(bench.api().lastError(), brisa::passthru::fullText(bench.name(), 100));
}
