// The virtual ECU's UDS server, request by request with a hand-held clock.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "ecusim/EcuEndpoint.h"
#include "ecusim/UdsServer.h"
#include "flashfiles/Checksums.h"
#include "isotp/BusSocket.h"
#include "isotp/CanFrame.h"
#include "isotp/CanSocket.h"
#include "seedkey/DemoKey.h"
#include "SimHarness.h"

using namespace brisa::ecusim;
using namespace std::chrono_literals;
using simtest::Bytes;
using simtest::hexBytes;

namespace {

// Drives the server directly, with no transport between, on a clock that stands still unless a
// test or an answer moves it. Both start at TimePoint{}, so times in a report count from zero.
struct Ecu {
    TimePoint now{};
    UdsServer s;
    explicit Ecu(EcuConfig cfg = defaultConfig()) : s(std::move(cfg), TimePoint{}) {}

    // Leaves the clock alone, so a test can look at each answer together with the time it is due.
    // ask, in contrast, moves on to the last answer.
    std::vector<Answer> raw(const std::string& req, bool functional = false) {
        return s.handle(hexBytes(req), functional, now);
    }
    // The final answer as hex text, "" when the ECU stays silent.
    std::string ask(const std::string& req, bool functional = false) {
        auto a = raw(req, functional);
        // An answer may lie in the future, as after an erase. The clock steps to the last one, so
        // the next request comes when the ECU is free again; max keeps it from running back.
        if (!a.empty()) now = std::max(now, a.back().at);
        return a.empty() ? "" : hex(a.back().bytes);
    }
    std::string ask(const Bytes& req) {
        auto a = s.handle(req, false, now);
        if (!a.empty()) now = std::max(now, a.back().at);
        return a.empty() ? "" : hex(a.back().bytes);
    }
    // The programming session is reached through the extended one; asked for from the default
    // session it is refused with 7F107E.
    void programming() {
        ASSERT_EQ(ask("10 03").substr(0, 4), "5003");
        ASSERT_EQ(ask("10 02").substr(0, 4), "5002");
    }
    Bytes seed(std::uint8_t level) {
        Bytes a = hexBytes(ask(level == 1 ? "27 01" : "27 03"));
        // Drops the two leading bytes, 67 and the level. A refusal such as 7F 27 37 is not told
        // apart here and yields the single byte 37, so a test that depends on a real seed checks
        // the length first.
        return a.size() > 2 ? Bytes(a.begin() + 2, a.end()) : Bytes{};
    }
    void unlock() {
        programming();
        Bytes sd = seed(1);
        Bytes key(sd.size());
        brisa::seedkey::demoKeyLevel1(sd, key);
        Bytes req{0x27, 0x02};
        req.insert(req.end(), key.begin(), key.end());
        ASSERT_EQ(ask(req), "6702");
    }
};

// Builds a transfer request of n data bytes that count up from fill and wrap past FF, so block(1,
// 3, 0xFE) gives 36 01 FE FF 00. The whole request is n + 2 bytes, which is what the block length
// limit applies to.
Bytes block(std::uint8_t counter, std::size_t n, std::uint8_t fill) {
    Bytes b{0x36, counter};
    for (std::size_t i = 0; i < n; ++i) b.push_back(static_cast<std::uint8_t>(fill + i));
    return b;
}

std::string crc32Hex(const Bytes& data) {
    const std::uint32_t c = ZelvoParserLib::CRCUtil::CalCrc32(static_cast<std::uint32_t>(data.size()), data.data());
    const Bytes b{static_cast<std::uint8_t>(c >> 24), static_cast<std::uint8_t>(c >> 16), static_cast<std::uint8_t>(c >> 8),
                  static_cast<std::uint8_t>(c)};
    return hex(b);
}

}  // namespace

TEST(EcuServer, AnswersEachRequestAsAStrictServerWould) {
    enum State { Default, Extended, Programming, Unlocked };
    struct Case {
        State state;
        const char* request;
        const char* answer;
    };
    const Case cases[] = {
        {Default, "10 03", "5003003201F4"},
        {Default, "10 02", "7F107E"},            // programming only from extended
        {Default, "10", "7F1013"},
        {Default, "10 03 00", "7F1013"},
        {Default, "10 05", "7F1012"},
        {Default, "10 83", ""},                  // suppress bit
        {Default, "AA 01", "7FAA11"},
        {Default, "22 F1 87", "62F187" "5A423437313130383135"},
        {Default, "22 F1 91 F1 A0", "62F191" "48573038313530323031" "F1A007"},
        {Default, "22 12 34", "7F2231"},
        {Default, "22 F1", "7F2213"},
        {Default, "3E 00", "7E00"},
        {Default, "3E 80", ""},
        {Default, "3E 01", "7F3E12"},
        {Default, "27 01", "7F277F"},
        {Default, "85 02", "7F857F"},
        {Default, "34 00 44 00 01 00 00 00 00 10 00", "7F347F"},
        {Default, "2E F1 A1 08", "7F2E31"},      // writable in programming only
        {Default, "11 01", "5101"},
        {Default, "11 04", "7F1112"},
        {Default, "14 FF FF FF", "54"},          // all groups
        {Default, "14 12 34 56", "7F1431"},      // a group it does not know
        {Default, "14 FF FF", "7F1413"},
        {Default, "14 FF FF FF 00", "7F1413"},
        {Extended, "27 01", "7F277E"},           // programming level needs the programming session
        {Extended, "85 02", "C502"},
        {Extended, "85 03", "7F8512"},
        {Extended, "28 03 01", "6803"},
        {Extended, "28 03 04", "7F2831"},
        {Extended, "28 03", "7F2813"},
        {Extended, "31 01 FF 00 00 01 00 00 00 00 10 00", "7F3131"},
        {Extended, "31 01 02 03", "71010203" "00"},
        {Extended, "31 01 12 34", "7F3131"},
        {Extended, "36 01 00", "7F367F"},
        {Extended, "14 FF FF FF", "54"},
        {Programming, "10 03", "7F107E"},
        {Programming, "27 05", "7F2712"},
        {Programming, "27 02 00 00 00 00", "7F2724"},  // key without a seed
        {Programming, "34 00 44 00 01 00 00 00 00 10 00", "7F3433"},
        {Programming, "31 01 FF 00 00 01 00 00 00 00 10 00", "7F3133"},
        {Programming, "2E F1 99 30 31 30 31 32 30 32 36", "7F2E33"},
        {Programming, "36 01 00", "7F3624"},
        {Programming, "37", "7F3724"},
        {Programming, "14 FF FF FF", "7F147F"},
        {Unlocked, "34 00 44 00 00 00 00 00 00 10 00", "7F3431"},  // below every region
        {Unlocked, "34 00 44 00 07 F0 00 00 00 20 00", "7F3431"},  // runs past the region's end
        {Unlocked, "34 00 44 00 01 00 00 00 00 10", "7F3413"},
        {Unlocked, "34 11 44 00 01 00 00 00 00 10 00", "7F3431"},  // compressed
        {Unlocked, "34 00 44 00 01 00 00 00 00 10 00", "74200FFF"},
        {Unlocked, "34 00 33 01 00 00 00 10 00", "74200FFF"},
        {Unlocked, "31 01 FF 00 00 01 00 00 00 00 10", "7F3113"},
        {Unlocked, "31 01 FF 00 00 08 00 00 00 00 10 00", "7F3131"},
        {Unlocked, "31 02 FF 00 00 01 00 00 00 00 10 00", "7F3112"},
        {Unlocked, "31 01 02 02 00 00 00 00", "7F3124"},           // nothing downloaded
        {Unlocked, "2E F1 99 30 31 30 31 32 30 32 36", "6EF199"},
        {Unlocked, "2E F1 99 30 31 30 31 32 30 32", "7F2E13"},
        {Unlocked, "2E F1 87 30 31", "7F2E31"},                   // read-only
        {Unlocked, "27 01", "670100000000"},                      // already unlocked: zero seed
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        Ecu e;
        if (c.state == Extended) {
            EXPECT_EQ(e.ask("10 03").substr(0, 4), "5003");
        }
        if (c.state == Programming) e.programming();
        if (c.state == Unlocked) e.unlock();
        EXPECT_EQ(e.ask(c.request), c.answer);
    }
}

TEST(EcuServer, FunctionalRequestsKeepUnsupportedQuietAndTesterPresentIsCounted) {
    Ecu e;
    EXPECT_EQ(e.ask("AA 01", true), "");
    EXPECT_EQ(e.ask("27 01", true), "");
    EXPECT_EQ(e.ask("14 12 34 56", true), "");
    EXPECT_EQ(e.ask("14 FF FF FF", true), "54");
    EXPECT_EQ(e.ask("10 03", true), "5003003201F4");
    for (int i = 0; i < 3; ++i) {
        e.now += 2000ms;
        EXPECT_EQ(e.ask("3E 80", true), "");
    }
    EXPECT_EQ(e.ask("3E 00"), "7E00");
    const auto r = e.s.report("exit", e.now);
    EXPECT_EQ(r["tester_present_count"], 3);
    EXPECT_EQ(r["tester_present_physical_count"], 1);
    EXPECT_EQ(r["tester_present_times_ms"], nlohmann::json({2000.0, 4000.0, 6000.0}));
    EXPECT_EQ(r["requests"][0]["addressing"], "functional");
    EXPECT_EQ(r["session"], "extended") << "tester present kept the session alive";
}

TEST(EcuServer, SessionFallsBackAfterS3) {
    Ecu e;
    e.unlock();
    // Approaches the 5 s timeout from both sides: 4999 ms change nothing, a tester present then
    // starts the count anew, and exactly 5000 ms after it the session ends. The security level
    // goes with the session.
    e.now += 4999ms;
    e.s.poll(e.now);
    EXPECT_EQ(e.s.session(), Session::Programming);
    EXPECT_EQ(e.ask("3E 80", true), "");
    e.now += 4999ms;
    e.s.poll(e.now);
    EXPECT_EQ(e.s.unlockedLevel(), 1);
    ASSERT_TRUE(e.s.deadline());
    EXPECT_EQ(*e.s.deadline(), e.now + 1ms);
    e.now += 1ms;
    e.s.poll(e.now);
    EXPECT_EQ(e.s.session(), Session::Default);
    EXPECT_EQ(e.s.unlockedLevel(), 0);
    EXPECT_EQ(e.ask("34 00 44 00 01 00 00 00 00 10 00"), "7F347F");
}

// The ECU and an ISO-TP tester on one simulated bus, both driven by one
// simulated clock that jumps to the next thing either end has to do.
struct Bus {
    TimePoint now{};
    EcuEndpoint ecu;
    brisa::isotp::Link tester;

    // The identifiers are named from the tester's own view: it sends on 7E0 and listens on 7E8.
    // Its stMin is the gap it asks the ECU to keep between consecutive frames.
    explicit Bus(EcuConfig cfg, std::uint8_t testerStMin = 0)
        : ecu(std::move(cfg), TimePoint{}), tester({.txId = 0x7E0, .rxId = 0x7E8, .stMin = testerStMin}) {}

    // Runs both ends until `until` or until the tester has received a message.
    std::optional<Bytes> run(TimePoint until) {
        for (;;) {
            ecu.process(now);
            tester.poll(now);
            bool moved = false;
            // Frames arrive in the instant they are sent: both ends hand over what they have at
            // the same now, and the bus itself takes no time. Only waits that an end asks for move
            // the clock.
            for (const auto& f : ecu.takeFrames()) moved = true, tester.onFrame(f, now);
            for (const auto& f : tester.takeFrames()) moved = true, ecu.onFrame(f, now);
            for (auto& e : tester.takeEvents())
                if (e.kind == brisa::isotp::EventKind::Received) return std::move(e.data);
            // A delivered frame may call for another at once, so the exchange is repeated until
            // both ends are quiet before the clock may move.
            if (moved) continue;
            auto d = ecu.deadline();
            if (auto t = tester.deadline(); t && (!d || *t < *d)) d = t;
            // A deadline exactly at until is still run, which lets a test stop on the very
            // millisecond a timer expires. With nothing due by then, the clock goes straight to
            // until.
            if (!d || *d > until) {
                now = until;
                ecu.process(now);
                return std::nullopt;
            }
            now = std::max(now, *d);
        }
    }
    // A received message would end the run early and be dropped here, so pause fits moments when
    // no answer is due.
    void pause(std::chrono::milliseconds d) { run(now + d); }
    // The final answer as hex text, "" when none comes within 30 s.
    std::string ask(const Bytes& req) {
        EXPECT_EQ(tester.send(req, now), brisa::isotp::SendResult::Ok);
        for (;;) {
            auto a = run(now + 30s);
            if (!a) return "";
            // A pending answer is skipped and the 30 s start again from there, so a long operation
            // can take more than that in total.
            if (!(a->size() == 3 && (*a)[0] == 0x7F && (*a)[2] == nrc::ResponsePending)) return hex(*a);
        }
    }
    std::string ask(const std::string& req) { return ask(hexBytes(req)); }
    void unlock() {
        ASSERT_EQ(ask("10 03").substr(0, 4), "5003");
        ASSERT_EQ(ask("10 02").substr(0, 4), "5002");
        // Works only with the fixed seed of busConfig, since the key is written out: C7 8C 32 77
        // is the level 1 key for 11 22 33 44.
        ASSERT_EQ(ask("27 01"), "670111223344");
        ASSERT_EQ(ask("27 02 C7 8C 32 77"), "6702");
    }
    Session session() const { return ecu.server().session(); }
};

EcuConfig busConfig() {
    EcuConfig c = defaultConfig();
    c.fixedSeed = hexBytes("11 22 33 44");
    return c;
}

TEST(EcuOnTheBus, S3RunsFromTheLastFrameOfTheAnswer) {
    EcuConfig cfg = busConfig();
    // The answer is 62 F1 A5 and 200 bytes, 203 in all: 6 go into the first frame and 197 into 29
    // consecutive frames with 28 gaps between them, 28 x 127 = 3556 ms.
    cfg.dids[0xF1A5].value = Bytes(200, 'X');
    Bus bus(cfg, 0x7F);  // the tester wants 127 ms between frames
    bus.unlock();
    const TimePoint asked = bus.now;
    EXPECT_EQ(bus.ask("22 F1 A5").size(), 2 * 203u);
    ASSERT_GT(bus.now - asked, 3500ms) << "28 gaps of 127 ms";
    bus.pause(4999ms);
    EXPECT_EQ(bus.session(), Session::Programming) << "8.5 s after the request, 5 s less 1 ms after its answer";
    bus.pause(1ms);
    EXPECT_EQ(bus.session(), Session::Default) << "a real pause of the tester still ends the session";
}

TEST(EcuOnTheBus, S3StandsStillWhileARequestArrives) {
    EcuConfig cfg = busConfig();
    cfg.stMin = 0x0A;  // 585 consecutive frames 10 ms apart: 5.85 s for a full block
    Bus bus(cfg);
    bus.unlock();
    // 0FFD is 4093 data bytes. With 36 and the counter that makes a request of 4095 bytes, the
    // full block length of 0FFF.
    ASSERT_EQ(bus.ask("34 00 44 00 01 00 00 00 00 0F FD"), "74200FFF");
    const TimePoint sent = bus.now;
    // The block takes longer to arrive than the 5 s timeout, so the session lasts only because the
    // timer is held while the request is coming in.
    EXPECT_EQ(bus.ask(block(1, 4093, 0)), "7601");
    ASSERT_GT(bus.now - sent, 5s);
    EXPECT_EQ(bus.session(), Session::Programming);

    // A request that stops after its first frame holds S3 only until the
    // transport gives it up (N_Cr, 1 s).
    bus.ecu.onFrame({0x7E0, 8, {0x10, 0x20, 0x36, 0x02, 1, 2, 3, 4}}, bus.now);
    // The first frame announces 32 bytes and brings 6. The transport drops it after 1000 ms, then
    // the full 5000 ms run, so the end comes at 6000 ms and one millisecond earlier the session
    // still stands.
    bus.pause(5999ms);
    EXPECT_EQ(bus.session(), Session::Programming);
    bus.pause(1ms);
    EXPECT_EQ(bus.session(), Session::Default);
}

TEST(EcuServer, WrongKeysLockSecurityAccessForTheDelay) {
    Ecu e;
    e.programming();
    // 35 is the UDS answer for an invalid key and 36 for too many attempts: the third wrong key
    // trips the lock. A second key for the same seed gets 24, a sequence error, and does not count
    // as a further attempt, or 36 would come sooner.
    for (const char* want : {"7F2735", "7F2735", "7F2736"}) {
        ASSERT_EQ(e.seed(1).size(), 4u);
        EXPECT_EQ(e.ask("27 02 00 00 00 00"), want);
        EXPECT_EQ(e.ask("27 02 00 00 00 00"), "7F2724") << "a seed is good for one key only";
    }
    EXPECT_EQ(e.ask("27 01"), "7F2737");
    // Four steps of 2000 ms and one of 1999 ms make 9999 ms, where a seed is still refused with
    // 37; one millisecond later, at 10 s, it is given. Each step stays under the 5 s session
    // timeout.
    for (int i = 0; i < 4; ++i) {  // tester present holds the session through the delay
        e.now += 2000ms;
        e.ask("3E 80", true);
    }
    e.now += 1999ms;
    EXPECT_EQ(e.ask("27 01"), "7F2737");
    e.now += 1ms;
    Bytes sd = e.seed(1);
    ASSERT_EQ(sd.size(), 4u);
    Bytes key(4);
    brisa::seedkey::demoKeyLevel1(sd, key);
    Bytes req{0x27, 0x02};
    req.insert(req.end(), key.begin(), key.end());
    EXPECT_EQ(e.ask(Bytes(req.begin(), req.end() - 1)), "7F2713") << "key shorter than the seed";
    sd = e.seed(1);
    brisa::seedkey::demoKeyLevel1(sd, key);
    req = {0x27, 0x02};
    req.insert(req.end(), key.begin(), key.end());
    EXPECT_EQ(e.ask(req), "6702");
    EXPECT_EQ(e.ask("10 01").substr(0, 4), "5001");
    EXPECT_EQ(e.s.unlockedLevel(), 0) << "a session change locks";
}

TEST(EcuServer, LevelThreeKeyIsTheSeedXorTheMask) {
    // A null env stands for an unset variable, where the mask is 5A. The other two rows show that
    // the text is read as hex with or without the 0x prefix.
    for (auto [env, mask] : {std::pair<const char*, std::uint8_t>{nullptr, 0x5A}, {"0x21", 0x21}, {"C3", 0xC3}}) {
        SCOPED_TRACE(mask);
        if (env) {
            ::setenv("BRISA_SEEDKEY_MASK", env, 1);
        } else {
            ::unsetenv("BRISA_SEEDKEY_MASK");
        }
        Ecu e;
        e.ask("10 03");
        Bytes sd = e.seed(3);
        ASSERT_EQ(sd.size(), 4u);
        Bytes req{0x27, 0x04};
        for (auto b : sd) req.push_back(static_cast<std::uint8_t>(b ^ mask));
        EXPECT_EQ(e.ask(req), "6704");
        EXPECT_EQ(e.s.unlockedLevel(), 3);
    }
    ::unsetenv("BRISA_SEEDKEY_MASK");
}

TEST(EcuServer, EraseAnswersPendingUntilDone) {
    Ecu e;
    e.unlock();
    const TimePoint t = e.now;
    // The whole course of the erase comes back at once, each answer with its due time: pending
    // now, the result 500 ms later. raw keeps the clock at t, so the requests below can be placed
    // in the middle of it.
    auto a = e.raw("31 01 FF 00 00 01 00 00 00 00 10 00");
    ASSERT_EQ(a.size(), 2u);
    EXPECT_EQ(a[0].at, t);
    EXPECT_EQ(hex(a[0].bytes), "7F3178");
    EXPECT_EQ(a[1].at, t + 500ms);
    EXPECT_EQ(hex(a[1].bytes), "7101FF0000");
    // 21 is the UDS answer for busy, repeat request. The functional tester present that asks for
    // no answer gets none during the erase either.
    EXPECT_EQ(hex(e.s.handle(hexBytes("3E 00"), false, t + 100ms)[0].bytes), "7F3E21") << "busy while erasing";
    EXPECT_TRUE(e.s.handle(hexBytes("3E 80"), true, t + 100ms).empty());

    EcuConfig slow = defaultConfig();
    // 4500 ms give pending answers at 0, 2000 and 4000 ms and the result at 4500 ms, four in all.
    slow.eraseTime = 4500ms;
    Ecu s(slow);
    s.unlock();
    a = s.raw("31 01 FF 00 00 09 00 00 00 01 00 00");
    ASSERT_EQ(a.size(), 4u) << "pending repeated every 2 s";
    EXPECT_EQ(a[2].at - a[0].at, 4000ms);
    EXPECT_EQ(a[3].at - a[0].at, 4500ms);
}

TEST(EcuServer, DownloadWritesMemoryAndCheckComparesTheCrc) {
    EcuConfig small = defaultConfig();
    small.maxBlockLength = 0x0010;  // 14 data bytes per block: the counter wraps within 4 KiB
    Ecu e(small);
    e.unlock();
    Bytes image;
    const std::size_t blocks = 300;
    // 300 blocks of 14 less 3 are 4197 bytes, so the last block carries 11 and the size is no
    // multiple of the block length. The transfer also runs past block 255, where the counter goes
    // from FF to 00.
    const std::size_t size = blocks * 14 - 3;
    ASSERT_EQ(e.ask("31 01 FF 00 00 01 00 00 00 00 20 00"), "7101FF0000");
    char req[64];
    std::snprintf(req, sizeof req, "34 00 44 00 01 00 00 %08zX", size);
    ASSERT_EQ(e.ask(req), "74200010");
    EXPECT_EQ(e.ask("31 01 02 02 00 00 00 00"), "7F3124") << "check before transfer exit";
    std::uint8_t counter = 1;
    for (std::size_t k = 0; k < blocks; ++k, ++counter) {
        const std::size_t n = k + 1 == blocks ? 11 : 14;
        // The fill changes with the block, so neighbouring blocks stored in the wrong order would
        // show when the memory is compared with image.
        Bytes b = block(counter, n, static_cast<std::uint8_t>(k));
        image.insert(image.end(), b.begin() + 2, b.end());
        ASSERT_EQ(e.ask(b), hex(Bytes{0x76, counter})) << "block " << k;
        // The ECU now expects the next counter. The same block again is taken as a repeat, a
        // counter one too far gives 73, and an early exit gives 24; none of them disturbs the
        // transfer, which goes on with the following block.
        if (k == 5) {
            EXPECT_EQ(e.ask(b), hex(Bytes{0x76, counter})) << "a repeated block is acknowledged";
            EXPECT_EQ(e.ask(block(static_cast<std::uint8_t>(counter + 2), 14, 0)), "7F3673");
            EXPECT_EQ(e.ask("37"), "7F3724") << "exit before all data arrived";
        }
        // Fifteen data bytes make 17 in the request, one over the limit of 16. The length is
        // judged before the counter, which here is the one just used and would otherwise be
        // acknowledged as a repeat.
        if (k == 8) {
            EXPECT_EQ(e.ask(block(counter, 15, 0)), "7F3613") << "longer than the block length";
        }
    }
    // The loop has left counter at the next value, so the sequence is right and only the surplus
    // byte is refused, with 71.
    EXPECT_EQ(e.ask(block(counter, 1, 0)), "7F3671") << "more than the announced size";
    EXPECT_EQ(e.ask("37"), "77");
    EXPECT_EQ(e.ask("36 01 00"), "7F3624");
    // The last byte of the answer is the verdict: 00 for a match, 01 for a mismatch, which is a
    // positive answer all the same.
    EXPECT_EQ(e.ask("31 01 02 02 " + crc32Hex(image)), "7101020200");
    EXPECT_EQ(e.ask("31 01 02 02 00 00 00 00"), "7101020201");
    EXPECT_EQ(e.ask("31 01 02 02 00 00"), "7F3113");

    const auto& mem = e.s.regions()[0].bytes;
    EXPECT_TRUE(std::equal(image.begin(), image.end(), mem.begin()));
    EXPECT_EQ(mem[image.size()], 0xFF);
    const auto r = e.s.report("exit", e.now);
    ASSERT_EQ(r["downloads"].size(), 1u);
    EXPECT_EQ(r["downloads"][0]["address"], "00010000");
    EXPECT_EQ(r["downloads"][0]["received"], size);
    EXPECT_EQ(r["downloads"][0]["blocks"], blocks);
    EXPECT_EQ(r["downloads"][0]["crc32"], crc32Hex(image));
    EXPECT_EQ(r["checks"][0]["matched"], true);
    EXPECT_EQ(r["checks"][1]["matched"], false);
}

TEST(EcuServer, CheckWithCrc16AndEraseRequiredWhenConfigured) {
    EcuConfig c = defaultConfig();
    c.checkCrc = CheckCrc::Crc16;
    c.requireErase = true;
    Ecu e(c);
    e.unlock();
    // The first download is accepted without an erase, since nothing has been written to that
    // range yet; the rule applies once data is there.
    ASSERT_EQ(e.ask("34 00 44 00 09 00 00 00 00 00 20"), "74200FFF");
    const Bytes b = block(1, 32, 0x40);
    ASSERT_EQ(e.ask(b), "7601");
    ASSERT_EQ(e.ask("37"), "77");
    const Bytes data(b.begin() + 2, b.end());
    const std::uint16_t crc = ZelvoParserLib::CRCUtil::crc16(data);
    // CRC-16 is two bytes, so the four-byte form that fits CRC-32 is refused below for its length.
    EXPECT_EQ(e.ask("31 01 02 02 " + hex(Bytes{static_cast<std::uint8_t>(crc >> 8), static_cast<std::uint8_t>(crc)})),
              "7101020200");
    EXPECT_EQ(e.ask("31 01 02 02 00 00 00 00"), "7F3113");
    EXPECT_EQ(e.ask("34 00 44 00 09 00 00 00 00 00 20"), "7F3470") << "written and not erased since";
    EXPECT_EQ(e.ask("31 01 FF 00 00 09 00 00 00 00 00 20"), "7101FF0000");
    EXPECT_EQ(e.ask("34 00 44 00 09 00 00 00 00 00 20"), "74200FFF");
}

TEST(EcuServer, WrittenIdentifiersReadBack) {
    Ecu e;
    e.unlock();
    EXPECT_EQ(e.ask("2E F1 A1 08"), "6EF1A1");
    EXPECT_EQ(e.ask("22 F1 A1"), "62F1A108");
    // F1A0 is not written itself: it starts as 07 and takes the value written to F1A1.
    EXPECT_EQ(e.ask("22 F1 A0"), "62F1A008") << "the sequence number follows the write";
    EXPECT_EQ(e.ask("2E F1 A1 08 09"), "7F2E13");
    const std::string f198 = "2E F1 98 " + hex(Bytes(16, 0x43));
    EXPECT_EQ(e.ask(f198), "6EF198");
    EXPECT_EQ(e.s.report("exit", e.now)["dids_written"]["F198"], hex(Bytes(16, 0x43)));
}

TEST(EcuServer, InjectedFaults) {
    auto fault = [](nlohmann::json f) {
        return parseConfig(nlohmann::json{{"faults", nlohmann::json::array({f})}});
    };
    {
        Ecu e(fault({{"request", "22 F1 87"}, {"nrc", "22"}}));
        EXPECT_EQ(e.ask("22 F1 87"), "7F2222");
        // The fault is tied to its request bytes, so another identifier of the same service is
        // answered as usual.
        EXPECT_EQ(e.ask("22 F1 91").substr(0, 6), "62F191");
    }
    {
        // Counting starts at 1 and no times is given, so requests 1 and 2 are answered and silence
        // holds from the third on.
        Ecu e(fault({{"request", ""}, {"from", 3}, {"silent", true}}));
        EXPECT_EQ(e.ask("3E 00"), "7E00");
        EXPECT_EQ(e.ask("3E 00"), "7E00");
        EXPECT_EQ(e.ask("3E 00"), "");
        EXPECT_EQ(e.ask("10 03"), "");
    }
    {
        Ecu e(fault({{"request", "3E"}, {"pending", 3}, {"interval_ms", 40}, {"times", 1}}));
        const TimePoint t = e.now;
        auto a = e.raw("3E 00");
        ASSERT_EQ(a.size(), 4u);
        for (int i = 0; i < 3; ++i) EXPECT_EQ(hex(a[i].bytes), "7F3E78");
        EXPECT_EQ(hex(a[3].bytes), "7E00");
        EXPECT_EQ(a[3].at, t + 120ms);
        e.now = a[3].at;
        EXPECT_EQ(e.raw("3E 00").size(), 1u) << "times 1: only the first";
    }
    {
        // The count covers requests that match 36, not those of unlock. The second block is
        // answered with counter 03 in place of 02; the third has counter 03 by right, so times 1
        // has ended the fault.
        Ecu e(fault({{"request", "36"}, {"from", 2}, {"times", 1}, {"wrong_counter", true}}));
        e.unlock();
        e.ask("34 00 44 00 01 00 00 00 00 00 30");
        EXPECT_EQ(e.ask(block(1, 16, 0)), "7601");
        EXPECT_EQ(e.ask(block(2, 16, 0)), "7603");
        EXPECT_EQ(e.ask(block(3, 16, 0)), "7603");
    }
}

TEST(EcuConfiguration, ExampleFileIsTheBuiltInDefault) {
    const std::string path = std::string(SIM_TEST_SOURCE_DIR) + "/examples/ecu/default.json";
    // The example file, the built-in values and an empty document have to agree, so a changed
    // default means a change to the example too.
    EXPECT_TRUE(loadConfig(path) == defaultConfig());
    EXPECT_TRUE(parseConfig(nlohmann::json::object()) == defaultConfig());
}

TEST(EcuConfiguration, BadValuesNameTheirKey) {
    struct Case {
        const char* doc;
        const char* key;
    };
    for (const Case c : {Case{R"({"can": {"physical_id": "7G0"}})", "can.physical_id"},
                         Case{R"({"timing": {"s3_ms": -1}})", "timing.s3_ms"},
                         Case{R"({"check": {"crc": "md5"}})", "check.crc"},
                         Case{R"({"security": {"fixed_seed": "0102"}})", "security.fixed_seed"},
                         Case{R"({"faults": [{"request": "10"}]})", "faults"},
                         Case{R"({"dids": [{"id": "F187", "ascii": "TOOLONG", "length": 2}]})", "dids.F187"},
                         // Values that would overrun the clock, or queue pending answers without end.
                         Case{R"({"timing": {"s3_ms": 9223372036854775807}})", "timing.s3_ms"},
                         Case{R"({"timing": {"pending_interval_ms": 1}, "erase": {"time_ms": 3600000}})", "erase.time_ms"},
                         Case{R"({"faults": [{"pending": 4294967297}]})", "faults"},
                         Case{R"({"can": {"block_size": 256}})", "can.block_size"},
                         Case{R"({"report": {"keep_jobs": -1}})", "report.keep_jobs"},
                         Case{R"({"report": {"max_requests": "many"}})", "report.max_requests"},
                         Case{R"({"tester": {"max_unread_bytes": 100}})", "tester.max_unread_bytes"},
                         Case{R"({"doip": {"vin": "SHORT"}})", "doip.vin"},
                         Case{R"({"doip": {"eid": "01 02"}})", "doip.eid"},
                         Case{R"({"doip": {"max_block": "100000"}})", "doip.max_block"},
                         Case{R"({"doip": {"max_data_size": "0F"}})", "doip.max_data_size"},
                         Case{R"({"doip": {"faults": [{"request": "10"}]}})", "doip.faults"},
                         Case{R"({"doip": {"announce_to": "localhost:13400"}})", "doip.announce_to"},
                         Case{R"({"doip": {"announce_to": "127.0.0.1:70000"}})", "doip.announce_to"},
                         Case{R"({"doip": {"tester_addresses": "0E00"}})", "doip.tester_addresses"},
                         Case{R"({"doip": {"tester_addresses": ["0FFF-0E00"]}})", "doip.tester_addresses"},
                         Case{R"({"doip": {"tester_addresses": ["0E00-"]}})", "doip.tester_addresses"},
                         Case{R"({"doip": {"tester_addresses": ["10000"]}})", "doip.tester_addresses"},
                         Case{R"({"doip": {"activation_alive_check_ms": -5}})", "doip.activation_alive_check_ms"}}) {
        try {
            parseConfig(nlohmann::json::parse(c.doc));
            ADD_FAILURE() << c.doc << " was accepted";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(c.key), std::string::npos) << e.what();
        }
    }
}

TEST(EcuOutput, MemoryFilesHoldWholeRegionsAndTheReportItsKeys) {
    Ecu e;
    e.unlock();
    // Four bytes at 0x91000 lie 0x1000 into the region that starts at 0x90000, which is where they
    // are looked for in its file.
    e.ask("34 00 44 00 09 10 00 00 00 00 04");
    e.ask("36 01 DE AD BE EF");
    e.ask("37");
    const auto dir = simtest::freshDir("output");
    std::string why;
    ASSERT_TRUE(e.s.writeOutput(dir, "reset", e.now, why)) << why;
    const Bytes data = simtest::readFile(dir / "region_00090000.bin");
    ASSERT_EQ(data.size(), 0x10000u);
    EXPECT_EQ(Bytes(data.begin() + 0x1000, data.begin() + 0x1004), hexBytes("DEADBEEF"));
    EXPECT_EQ(data[0], 0xFF);
    EXPECT_EQ(simtest::readFile(dir / "region_00010000.bin").size(), 0x70000u);
    std::ifstream in(dir / "report.json");
    const auto r = nlohmann::json::parse(in);
    for (const char* key : {"reason", "time_ms", "session", "security_level", "resets", "requests", "service_counts",
                            "tester_present_count", "tester_present_times_ms", "tester_present_physical_count",
                            "erases", "downloads", "checks", "dids_written", "memory_files"})
        EXPECT_TRUE(r.contains(key)) << key;
    EXPECT_EQ(r["reason"], "reset");
    EXPECT_EQ(r["service_counts"]["36"], 1);
    EXPECT_EQ(r["requests"].back()["data"], "37");
    EXPECT_EQ(r["requests"].back()["answer"], "77");
    std::filesystem::remove_all(dir);
}

TEST(EcuOutput, ReportKeepsTheRequestsOfTheLastJobs) {
    struct Case {
        const char* name;
        std::size_t keepJobs, maxRequests;
        std::vector<unsigned> jobs;  // requests per tester connection; 0: one that only looked
        std::vector<unsigned> listed;  // job of each request in the report
    };
    // A connection gets a job number with its first request, so one that only looks uses none up:
    // in the last row the connections send 1, 0 and 2 requests and the final two belong to job 2.
    // The request limit works across jobs: of six requests the last three stay, one from job 2 and
    // two from job 3.
    const Case cases[] = {
        {"last two of four", 2, 0, {2, 2, 2, 2}, {3, 3, 4, 4}},
        {"0 keeps all", 0, 0, {1, 2, 1}, {1, 2, 2, 3}},
        {"request limit across jobs", 10, 3, {2, 2, 2}, {2, 3, 3}},
        {"a probe is no job", 1, 0, {2, 0, 0}, {1, 1}},
        {"a probe before the next job", 1, 0, {1, 0, 2}, {2, 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EcuConfig cfg = defaultConfig();
        cfg.keepJobs = c.keepJobs;
        cfg.maxRequests = c.maxRequests;
        Ecu e(cfg);
        unsigned total = 0;
        for (unsigned n : c.jobs) {
            e.s.startJob();
            for (unsigned i = 0; i < n; ++i, ++total) e.ask(i % 2 ? "22 F1 87" : "3E 00");
        }
        const auto r = e.s.report("exit", e.now);
        std::vector<unsigned> listed;
        for (const auto& q : r["requests"]) listed.push_back(q["job"].get<unsigned>());
        EXPECT_EQ(listed, c.listed);
        EXPECT_EQ(r["requests_dropped"], total - c.listed.size());
        EXPECT_EQ(r["service_counts"]["3E"].get<unsigned>() + r["service_counts"].value("22", 0u), total)
            << "counts cover every job";
    }
}

TEST(EcuCommandLine, HelpListsEveryOptionOnStdout) {
    for (const char* word : {"--help", "-h"}) {
        SCOPED_TRACE(word);
        const auto r = simtest::runSim({word});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out.rfind("usage: brisa-ecu-sim", 0), 0u) << r.out;
        for (const char* opt : {"--config FILE", "--port N", "--can IFACE", "--out DIR", "--candump FILE", "--timing",
                                "--bitrate N", "--verbose", "--help", "--doip PORT", "--doip-tls CERT KEY",
                                "--doip-address ADDR"})
            EXPECT_NE(r.out.find("\n  " + std::string(opt)), std::string::npos) << opt << " has no line of its own";
    }
}

TEST(EcuCommandLine, UsageErrorsGiveTheReasonAndTheUsageOnStderr) {
    struct Case {
        std::vector<std::string> args;
        std::string reason;
    };
    for (const auto& c : {Case{{"--bogus"}, "unknown option --bogus"},
                          Case{{"--port", "0", "--config"}, "--config needs a value"},
                          Case{{"--port=65536"}, "--port"},
                          Case{{"--port", "12ab"}, "--port"},
                          Case{{"--bitrate=0"}, "--bitrate"},
                          Case{{"--timing", "fast"}, "--timing"},
                          Case{{"--verbose=yes"}, "--verbose takes no value"},
                          Case{{"--", "--help"}, "--help"},
                          Case{{"--can", "vcan0", "--port", "0"}, "--port and --can"},
                          Case{{"--doip", "0", "--port", "0"}, "--doip excludes --port and --can"},
                          Case{{"--doip", "0", "--candump", "f.log"}, "not --doip"},
                          Case{{"--doip-tls", "ecu.pem", "ecu.key"}, "--doip-tls needs --doip"},
                          Case{{"--doip", "0", "--doip-tls", "ecu.pem"}, "needs a certificate file and a key file"},
                          Case{{"--doip", "0", "--doip-address", "localhost"}, "needs an IPv4 address, not 'localhost'"},
                          Case{{"--doip-address", "127.0.0.1"}, "--doip-address needs --doip"},
                          Case{{"--candump", "/nonexistent/frames.log"}, "/nonexistent/frames.log"},
                          Case{{"stray"}, "stray"}}) {
        SCOPED_TRACE(c.args.back());
        const auto r = simtest::runSim(c.args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "") << "nothing listens";
        EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("usage: brisa-ecu-sim"), std::string::npos) << r.err;
    }
}

TEST(EcuCommandLine, ValuesAfterAnEqualsSign) {
    const auto out = simtest::freshDir("cmdline-out");
    simtest::SimProcess sim({"--out=" + out.string(), "--timing=real", "--bitrate=250000"});
    EXPECT_EQ(sim.stop(), 0);
    EXPECT_TRUE(simtest::waitForReport(out, "exit")) << "--out=DIR took DIR";
}

TEST(DemoSeedKeyLibrary, ComputesTheDocumentedKeys) {
    const std::string path = simtest::buildDir() + "/lib/libbrisa-demo-seedkey.so";
    void* lib = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << ::dlerror();
    using Fn = std::int32_t (*)(const std::uint8_t*, std::uint32_t, const std::uint32_t, const char*, std::uint8_t*,
                                std::uint32_t, std::uint32_t&);
    auto generate = reinterpret_cast<Fn>(::dlsym(lib, "GenerateKeyEx"));
    ASSERT_NE(generate, nullptr);
    ::unsetenv("BRISA_SEEDKEY_MASK");

    const Bytes seed = hexBytes("11 22 33 44");
    // Filled with EE so that the fifth byte shows whether more than the four key bytes were
    // written; the stated buffer size of 98 would have allowed it.
    Bytes key(98, 0xEE);
    std::uint32_t size = 0;
    ASSERT_EQ(generate(seed.data(), 4, 1, nullptr, key.data(), 98, size), 0);
    EXPECT_EQ(size, 4u);
    EXPECT_EQ(Bytes(key.begin(), key.begin() + 5), hexBytes("C7 8C 32 77 EE")) << "worked by hand from the formula";
    // Level 3 is the seed XOR 5A, the mask in use when the variable is unset: 11 gives 4B. The
    // buffer size is exactly the key length here, which is enough.
    ASSERT_EQ(generate(seed.data(), 4, 3, "", key.data(), 4, size), 0);
    EXPECT_EQ(Bytes(key.begin(), key.begin() + 4), hexBytes("4B 78 69 1E"));
    EXPECT_NE(generate(seed.data(), 4, 2, nullptr, key.data(), 98, size), 0) << "unknown level";
    EXPECT_NE(generate(seed.data(), 4, 1, nullptr, key.data(), 3, size), 0) << "key buffer too small";
    EXPECT_EQ(size, 0u);

    // The simulator accepts what the library computes, for any seed length.
    for (std::size_t len : {1u, 4u, 8u, 16u}) {
        EcuConfig c = defaultConfig();
        c.seedLength = len;
        Ecu e(c);
        e.programming();
        Bytes sd = e.seed(1);
        ASSERT_EQ(sd.size(), len);
        Bytes k(len);
        ASSERT_EQ(generate(sd.data(), static_cast<std::uint32_t>(len), 1, nullptr, k.data(), static_cast<std::uint32_t>(len), size), 0);
        Bytes req{0x27, 0x02};
        req.insert(req.end(), k.begin(), k.end());
        EXPECT_EQ(e.ask(req), "6702") << len;
    }
    ::dlclose(lib);
}

namespace {

// A tester that sends Tester Present and Read Data By Identifier by turns
// (3E 00, 22 F1 A0: single-frame answers every time) as fast as the
// connection takes them and never reads an answer.
class Flooder {
public:
    // Stops after `bytes` of requests.
    explicit Flooder(int port, std::size_t bytes = SIZE_MAX) : limit_(bytes) {
        std::string why;
        fd_ = brisa::isotp::connectBus("127.0.0.1", static_cast<std::uint16_t>(port), why);
        if (!fd_) throw std::runtime_error(why);
        thread_ = std::jthread([this](std::stop_token st) { run(st); });
    }
    std::size_t sent() const { return sent_; }
    int fd() const { return fd_.get(); }
    // Until the simulator ends the connection; false when it is still up after `limit`.
    bool waitCut(std::chrono::milliseconds limit) const {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (!cut_ && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
        return cut_;
    }
    // Until `bytes` are out or the simulator has taken nothing for a second.
    void waitSentOrStalled(std::size_t bytes, std::chrono::milliseconds limit) const {
        const auto until = std::chrono::steady_clock::now() + limit;
        std::size_t seen = sent_;
        // Holds the last time sent_ was seen to grow. A full second without growth counts as
        // stalled and ends the wait without an error, so the caller checks afterwards what it
        // needs.
        auto progress = std::chrono::steady_clock::now();
        while (!cut_ && sent_ < bytes && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(5ms);
            if (sent_ != seen) {
                seen = sent_;
                progress = std::chrono::steady_clock::now();
            } else if (std::chrono::steady_clock::now() - progress > 1s) {
                return;
            }
        }
    }

private:
    void run(std::stop_token st) {
        const auto tp = brisa::isotp::encodeRecord({0x7E0, 8, {0x02, 0x3E, 0x00}});
        const auto rdbi = brisa::isotp::encodeRecord({0x7E0, 8, {0x03, 0x22, 0xF1, 0xA0}});
        std::vector<std::uint8_t> batch;
        // Many pairs in one buffer keep the number of send calls low. The order within a pair
        // fixes the order of the answers, on which the late-reader test relies.
        for (int i = 0; i < 2048; ++i) {
            batch.insert(batch.end(), tp.begin(), tp.end());
            batch.insert(batch.end(), rdbi.begin(), rdbi.end());
        }
        std::size_t at = 0;
        while (!st.stop_requested() && sent_ < limit_) {
            // send may take part of a record. at remembers the place in the batch and wraps at its
            // end, so the stream continues with the very next byte; the second bound stops it
            // exactly at the limit. MSG_NOSIGNAL turns a closed connection into an error instead
            // of a SIGPIPE that would end the test program.
            const ssize_t n = ::send(fd_.get(), batch.data() + at, std::min(batch.size() - at, limit_ - sent_), MSG_NOSIGNAL);
            if (n > 0) {
                sent_ += static_cast<std::size_t>(n);
                at = (at + static_cast<std::size_t>(n)) % batch.size();
            } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
                // On a full socket the thread waits in slices of 20 ms, so it notices a stop
                // request even while the simulator takes nothing.
                pollfd p{fd_.get(), POLLOUT, 0};
                ::poll(&p, 1, 20);
            } else {
                cut_ = true;
                return;
            }
        }
    }

    std::size_t limit_;
    brisa::isotp::UniqueFd fd_;
    // Atomic, like cut_, because the test thread reads it while run writes it.
    std::atomic<std::size_t> sent_{0};
    std::atomic<bool> cut_{false};
    // Declared last and so destroyed first: its destructor requests a stop and joins, and only
    // then is the socket closed that run still uses.
    std::jthread thread_;
};

std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

TEST(EcuOnTheBus, ATesterThatNeverReadsIsDroppedAndTheNextOneServed) {
    const auto dir = simtest::freshDir("flood");
    const auto cfg = dir / "ecu.json", err = dir / "stderr";
    std::ofstream(cfg) << R"({"report": {"keep_jobs": 1}})";
    simtest::SimProcess sim({"--config", cfg.string(), "--out", (dir / "out").string()}, err);
    {
        // Without a byte limit the flood goes on until the connection is cut. The enclosing block
        // ends it before the next tester connects.
        Flooder flood(sim.port());
        const auto start = std::chrono::steady_clock::now();
        ASSERT_TRUE(flood.waitCut(10s)) << "still connected after " << flood.sent() << " bytes of requests";
        EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    }
    EXPECT_NE(slurp(err).find("brisa-ecu-sim: tester dropped"), std::string::npos) << slurp(err);

    simtest::Tester t(sim);
    EXPECT_EQ(t.request({0x10, 0x03}).value_or(Bytes{}), hexBytes("50 03 00 32 01 F4"));
    // The reset makes the simulator write a report with that reason. This tester's requests form
    // job 2, and with keep_jobs 1 only they are listed, while those of the flood are counted as
    // dropped.
    EXPECT_EQ(t.request({0x11, 0x01}).value_or(Bytes{}), hexBytes("51 01"));
    const auto r = simtest::waitForReport(dir / "out", "reset");
    ASSERT_TRUE(r);
    ASSERT_EQ((*r)["requests"].size(), 2u) << "the flood was the job before";
    EXPECT_EQ((*r)["requests"][0]["data"], "1003");
    EXPECT_EQ((*r)["requests"][0]["job"], 2);
    EXPECT_GT((*r)["requests_dropped"].get<std::size_t>(), 1000u);
    std::filesystem::remove_all(dir);
}

TEST(EcuOnTheBus, SigtermEndsTheSimulatorWhileATesterFloodsIt) {
    const auto dir = simtest::freshDir("flood-term");
    const auto cfg = dir / "ecu.json";
    // A limit high enough that the tester stays connected with the socket's send buffer full.
    std::ofstream(cfg) << R"({"tester": {"max_unread_bytes": 1073741824}})";
    simtest::SimProcess sim({"--config", cfg.string(), "--out", (dir / "out").string()});
    Flooder flood(sim.port());
    // Past what the kernel buffers on both sides hold, where a simulator that
    // waits for its sends stops taking requests.
    flood.waitSentOrStalled(std::size_t{16} << 20, 15s);
    // A limit of 0 ms only asks for the present state: the flood has to be still connected, or the
    // stop below would not be tested under load.
    ASSERT_FALSE(flood.waitCut(0ms));
    const auto start = std::chrono::steady_clock::now();
    // Writing the 50,000-request report is most of it; sanitizers slow that down.
    EXPECT_EQ(sim.stop(3s * BRISA_TEST_SLOWDOWN), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s * BRISA_TEST_SLOWDOWN);
    const auto r = simtest::waitForReport(dir / "out", "exit", 100ms);
    ASSERT_TRUE(r) << "no report at exit";
    EXPECT_EQ((*r)["requests"].size(), 50'000u) << "the report's request limit";
    EXPECT_EQ(simtest::readFile(dir / "out" / "region_00090000.bin").size(), 0x10000u);
    std::filesystem::remove_all(dir);
}

TEST(EcuOnTheBus, ATesterThatReadsLateGetsEveryAnswerInOrder) {
    const auto dir = simtest::freshDir("late-reader");
    const auto cfg = dir / "ecu.json";
    std::ofstream(cfg) << R"({"tester": {"max_unread_bytes": 1073741824}})";
    simtest::SimProcess sim({"--config", cfg.string()});
    // Four times what the kernel buffers hold: most answers wait in the simulator's own queue.
    const std::size_t requests = 1u << 20;
    // The limit is in bytes; a multiple of the record size makes the flood end on a record
    // boundary after exactly this many requests.
    Flooder flood(sim.port(), requests * brisa::isotp::kRecordSize);
    flood.waitSentOrStalled(requests * brisa::isotp::kRecordSize, 10s * BRISA_TEST_SLOWDOWN);
    ASSERT_EQ(flood.sent(), requests * brisa::isotp::kRecordSize);

    // Even answers belong to 3E 00 and odd ones to 22 F1 A0, in the order of the flood, so the
    // running number picks the expected record and a lost or swapped answer shows as wrong.
    const brisa::isotp::Record answers[2] = {brisa::isotp::encodeRecord({0x7E8, 8, {0x02, 0x7E, 0x00}}),
                                             brisa::isotp::encodeRecord({0x7E8, 8, {0x04, 0x62, 0xF1, 0xA0, 0x07}})};
    // Read in small pieces, so the simulator sends its queue in many parts.
    std::vector<std::uint8_t> buf(1u << 16);
    std::size_t got = 0, wrong = 0, partial = 0;
    const auto until = std::chrono::steady_clock::now() + 10s * BRISA_TEST_SLOWDOWN;
    while (got < requests && std::chrono::steady_clock::now() < until) {
        pollfd p{flood.fd(), POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        const ssize_t n = ::recv(flood.fd(), buf.data() + partial, buf.size() - partial, 0);
        ASSERT_GT(n, 0) << "connection ended after " << got << " answers";
        const std::size_t have = partial + static_cast<std::size_t>(n);
        std::size_t i = 0;
        // recv returns bytes without regard to records. Whole records are compared, and a rest of
        // less than one is moved to the front, where the next recv adds to it.
        for (; i + brisa::isotp::kRecordSize <= have; i += brisa::isotp::kRecordSize, ++got) {
            const auto& want = answers[got % 2];
            wrong += !std::equal(want.begin(), want.end(), buf.begin() + static_cast<std::ptrdiff_t>(i));
        }
        partial = have - i;
        std::copy(buf.begin() + static_cast<std::ptrdiff_t>(i), buf.begin() + static_cast<std::ptrdiff_t>(have), buf.begin());
        std::this_thread::sleep_for(200us);
    }
    EXPECT_EQ(got, requests);
    EXPECT_EQ(wrong, 0u);
    std::filesystem::remove_all(dir);
}

namespace {

// brisa-ecu-sim on one end of a socketpair of frame records, as on a CAN
// interface; the test holds the other end. On a UDP seam (a connected pair on
// the loopback) the simulator's end has a receive queue that overflows and
// counts its drops as a CAN socket's does, where a socketpair's sender waits.
class SeamSim {
public:
    enum class Seam { SocketPair, Udp };
    explicit SeamSim(std::vector<std::string> extra, Seam seam = Seam::SocketPair, const std::filesystem::path& errFile = {}) {
        int sv[2];
        if (seam == Seam::SocketPair) {
            if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) throw std::runtime_error("socketpair");
        } else {
            udpPair(sv);
        }
        bus_ = brisa::isotp::UniqueFd(sv[0]);
        brisa::isotp::UniqueFd child(sv[1]);
        const std::string exe = simtest::buildDir() + "/bin/brisa-ecu-sim";
        std::vector<std::string> args = {exe, "--can", "fd:" + std::to_string(kChildFd)};
        args.insert(args.end(), extra.begin(), extra.end());
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        // dup2 leaves the copy without close-on-exec: the one descriptor the simulator inherits.
        posix_spawn_file_actions_adddup2(&fa, child.get(), kChildFd);
        // Its first line tells that it serves the bus.
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        brisa::isotp::UniqueFd outRead(out[0]), outWrite(out[1]);
        posix_spawn_file_actions_adddup2(&fa, outWrite.get(), 1);
        const std::string errPath = errFile.string();
        if (!errPath.empty())
            posix_spawn_file_actions_addopen(&fa, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int rc = posix_spawn(&pid_, exe.c_str(), &fa, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        if (rc != 0) throw std::runtime_error("cannot start " + exe);
        outWrite.reset();
        char c;
        while (::read(outRead.get(), &c, 1) == 1 && c != '\n') {
        }
    }
    ~SeamSim() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    void send(const brisa::isotp::CanFrame& f) {
        const auto r = brisa::isotp::encodeRecord(f);
        ASSERT_EQ(::send(bus_.get(), r.data(), r.size(), MSG_NOSIGNAL), static_cast<ssize_t>(r.size()));
    }
    std::optional<brisa::isotp::CanFrame> receive(int timeoutMs = 2000 * BRISA_TEST_SLOWDOWN) {
        pollfd p{bus_.get(), POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) <= 0) return std::nullopt;
        brisa::isotp::Record r{};
        if (::recv(bus_.get(), r.data(), r.size(), 0) != static_cast<ssize_t>(r.size())) return std::nullopt;
        return brisa::isotp::decodeRecord(r);
    }
    // SIGSTOP, returning once the simulator stands still, and SIGCONT: what
    // comes meanwhile waits in its receive queue.
    void pause() {
        ::kill(pid_, SIGSTOP);
        int st = 0;
        ASSERT_EQ(::waitpid(pid_, &st, WUNTRACED), pid_);
        ASSERT_TRUE(WIFSTOPPED(st));
    }
    void resume() { ::kill(pid_, SIGCONT); }
    // SIGTERM; the exit status, -1 when it does not end.
    int terminate() {
        ::kill(pid_, SIGTERM);
        return waitExit();
    }
    // Closes the test's end; the simulator's exit status, -1 when it does not end.
    int hangUp() {
        bus_.reset();
        return waitExit();
    }

private:
    int waitExit() {
        int st = 0;
        const auto until = std::chrono::steady_clock::now() + 5s * BRISA_TEST_SLOWDOWN;
        while (::waitpid(pid_, &st, WNOHANG) == 0)
            if (std::chrono::steady_clock::now() > until) return -1;
            else std::this_thread::sleep_for(2ms);
        pid_ = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }
    static void udpPair(int sv[2]) {
        for (int i = 0; i < 2; ++i) {
            sv[i] = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (sv[i] < 0 || ::bind(sv[i], reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
                throw std::runtime_error("udp socket");
        }
        sockaddr_in a[2]{};
        for (int i = 0; i < 2; ++i) {
            socklen_t len = sizeof a[i];
            ::getsockname(sv[i], reinterpret_cast<sockaddr*>(&a[i]), &len);
        }
        for (int i = 0; i < 2; ++i)
            if (::connect(sv[i], reinterpret_cast<sockaddr*>(&a[1 - i]), sizeof a[1 - i]) != 0)
                throw std::runtime_error("udp connect");
    }

    static constexpr int kChildFd = 50;
    brisa::isotp::UniqueFd bus_;
    pid_t pid_ = -1;
};

}  // namespace

TEST(EcuOnCan, ServesTheDescriptorAndEndsWithItsPeer) {
    using brisa::isotp::CanFrame;
    const auto dir = simtest::freshDir("can-seam");
    const auto log = dir / "frames.log";
    SeamSim sim({"--out", (dir / "out").string(), "--candump", log.string()});
    struct Step {
        const char* name;
        std::vector<CanFrame> in;
        std::vector<CanFrame> out;
    };
    const Step steps[] = {
        {"physical single frame",
         {{0x7E0, 8, {0x02, 0x10, 0x03}}},
         {{0x7E8, 8, {0x06, 0x50, 0x03, 0x00, 0x32, 0x01, 0xF4, 0x00}}}},
        {"another node's frame is no request", {{0x123, 8, {0x02, 0x10, 0x01}}}, {}},
        {"functional", {{0x7DF, 8, {0x02, 0x3E, 0x00}}}, {{0x7E8, 8, {0x02, 0x7E, 0x00}}}},
        // 62 F1 87 and ten ASCII bytes: a first frame, and the rest after our flow control.
        {"multi-frame answer", {{0x7E0, 8, {0x03, 0x22, 0xF1, 0x87}}}, {{0x7E8, 8, {0x10, 0x0D, 0x62, 0xF1, 0x87, 'Z', 'B', '4'}}}},
        {"flow control", {{0x7E0, 8, {0x30, 0x00, 0x00}}}, {{0x7E8, 8, {0x21, '7', '1', '1', '0', '8', '1', '5'}}}},
    };
    std::size_t in = 0, out = 0;
    for (const Step& s : steps) {
        SCOPED_TRACE(s.name);
        for (const auto& f : s.in) sim.send(f);
        for (const auto& want : s.out) {
            const auto got = sim.receive();
            ASSERT_TRUE(got);
            EXPECT_EQ(*got, want);
        }
        EXPECT_FALSE(sim.receive(100)) << "nothing more";
        in += s.in.size();
        out += s.out.size();
    }
    EXPECT_EQ(sim.hangUp(), 0);
    const auto r = simtest::waitForReport(dir / "out", "exit", 100ms);
    ASSERT_TRUE(r) << "no report when the peer left";
    EXPECT_EQ((*r)["frames_received"], in);
    EXPECT_EQ((*r)["frames_sent"], out);
    ASSERT_EQ((*r)["requests"].size(), 3u);
    EXPECT_EQ((*r)["requests"][1]["addressing"], "functional");
    // The socketpair's queue is sized as an interface's would be.
    const auto& can = (*r)["can"];
    ASSERT_TRUE(can.is_object()) << "no \"can\" in the report";
    EXPECT_EQ(can["frames_dropped"], 0);
    const auto bs = can["block_size"].get<std::uint8_t>();
    EXPECT_GE(can["receive_buffer"].get<std::size_t>(),
              (brisa::isotp::framesPerBlock(bs) + brisa::isotp::kSpareQueuedFrames) * brisa::isotp::kQueuedFrameBytes);
    std::istringstream lines(slurp(log));
    std::vector<std::string> logged;
    for (std::string line; std::getline(lines, line);) logged.push_back(line.substr(line.find(')') + 2));
    ASSERT_EQ(logged.size(), in + out);
    EXPECT_EQ(logged.front(), "fd:50 7E0#0210030000000000");
    EXPECT_EQ(logged.back(), "fd:50 7E8#2137313130383135");
    std::filesystem::remove_all(dir);
}

namespace {

// A tester on the seam with an ISO-TP link of its own (7E0 -> 7E8). With
// holdEcu the simulator is stopped while each block of consecutive frames
// goes out, so a whole block waits in its receive queue at once. The ECU's
// final answer, or nothing when it stays silent; the block sizes its flow
// controls granted are appended to grants.
std::optional<Bytes> askOnSeam(SeamSim& sim, const Bytes& request, bool holdEcu = false,
                              std::vector<int>* grants = nullptr, int timeoutMs = 3000 * BRISA_TEST_SLOWDOWN) {
    using namespace brisa::isotp;
    Link link(LinkConfig{.txId = 0x7E0, .rxId = 0x7E8});
    link.send(request, Clock::now());
    const auto until = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (Clock::now() < until) {
        link.poll(Clock::now());
        const auto frames = link.takeFrames();
        const bool hold = holdEcu && !frames.empty() && (frames.front().data[0] >> 4) == 2;
        if (hold) sim.pause();
        for (const auto& f : frames) sim.send(f);
        if (hold) sim.resume();
        for (auto& e : link.takeEvents()) {
            if (e.kind == EventKind::TxFailed || e.kind == EventKind::RxFailed) return std::nullopt;
            // Response pending is no answer yet.
            if (e.kind == EventKind::Received && !(e.data.size() == 3 && e.data[0] == 0x7F && e.data[2] == 0x78))
                return e.data;
        }
        if (const auto f = sim.receive(20); f && f->id == 0x7E8) {
            if ((f->data[0] >> 4) == 3 && grants) grants->push_back(f->data[1]);
            link.onFrame(*f, Clock::now());
        }
    }
    return std::nullopt;
}

constexpr std::size_t blockOf4095 = 585;

// Whether SO_RCVBUFFORCE (CAP_NET_ADMIN) or net.core.rmem_max let a socket have this queue.
bool systemAllowsAQueueOf(std::size_t bytes) {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) return false;
    brisa::isotp::UniqueFd a(sv[0]), b(sv[1]);
    const int size = 1 << 16;
    if (::setsockopt(a.get(), SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) == 0) return true;
    long rmemMax = 0;
    std::ifstream("/proc/sys/net/core/rmem_max") >> rmemMax;
    return 2 * static_cast<std::size_t>(rmemMax) >= bytes;
}

// Extended and programming session, security level 1, a download of `size`
// bytes to 0x10000: the ECU then takes Transfer Data blocks.
void openDownload(SeamSim& sim, std::uint32_t size) {
    for (const char* s : {"10 03", "10 02"}) {
        const auto a = askOnSeam(sim, hexBytes(s));
        ASSERT_TRUE(a) << s;
        ASSERT_EQ((*a)[0], 0x50) << s;
    }
    const auto seed = askOnSeam(sim, {0x27, 0x01});
    ASSERT_TRUE(seed && seed->size() > 2 && (*seed)[0] == 0x67);
    Bytes key(seed->size() - 2);
    brisa::seedkey::demoKeyLevel1(Bytes(seed->begin() + 2, seed->end()), key);
    Bytes unlock{0x27, 0x02};
    unlock.insert(unlock.end(), key.begin(), key.end());
    ASSERT_EQ(askOnSeam(sim, unlock), Bytes({0x67, 0x02}));
    const Bytes download{0x34, 0x00, 0x44, 0x00, 0x01, 0x00, 0x00, static_cast<std::uint8_t>(size >> 24),
                         static_cast<std::uint8_t>(size >> 16), static_cast<std::uint8_t>(size >> 8),
                         static_cast<std::uint8_t>(size)};
    ASSERT_EQ(askOnSeam(sim, download), Bytes({0x74, 0x20, 0x0F, 0xFF}));
}

}  // namespace

TEST(EcuOnCan, AWholeBlockWaitsInTheReceiveQueueUntilTheEcuReadsIt) {
    const auto dir = simtest::freshDir("can-block");
    SeamSim sim({"--out", (dir / "out").string()}, SeamSim::Seam::Udp, dir / "err.txt");
    openDownload(sim, 4093);
    if (HasFatalFailure()) return;
    // The largest block the ECU grants: a first frame and 585 consecutive frames, sent
    // back to back while the ECU does not read.
    const Bytes request = block(0x01, 4093, 0x11);
    std::vector<int> grants;
    EXPECT_EQ(askOnSeam(sim, request, true, &grants), Bytes({0x76, 0x01})) << slurp(dir / "err.txt");
    EXPECT_EQ(sim.terminate(), 0);
    const auto r = simtest::waitForReport(dir / "out", "exit");
    ASSERT_TRUE(r);
    const auto& can = (*r)["can"];
    ASSERT_TRUE(can.is_object()) << "no \"can\" in the report";
    EXPECT_EQ(can["frames_dropped"], 0);
    // The flow control grants no larger block than the queue holds.
    ASSERT_FALSE(grants.empty());
    const int bs = can["block_size"];
    for (const int g : grants) EXPECT_EQ(g, bs);
    // Where the system lets it size the queue for the whole message, it grants what it is configured to.
    if (systemAllowsAQueueOf((blockOf4095 + brisa::isotp::kSpareQueuedFrames) * brisa::isotp::kQueuedFrameBytes)) {
        EXPECT_EQ(bs, 0);
    }
    const std::size_t blockFrames = brisa::isotp::framesPerBlock(static_cast<std::uint8_t>(bs));
    EXPECT_GE(can["receive_buffer"].get<std::size_t>(),
              (blockFrames + brisa::isotp::kSpareQueuedFrames) * brisa::isotp::kQueuedFrameBytes);
    ASSERT_EQ((*r)["downloads"].size(), 1u);
    EXPECT_EQ((*r)["downloads"][0]["received"], 4093);
    EXPECT_EQ((*r)["downloads"][0]["crc32"], crc32Hex(Bytes(request.begin() + 2, request.end())));
    std::filesystem::remove_all(dir);
}

TEST(EcuOnCan, FramesLostInAFullReceiveQueueAreNamedAndCounted) {
    using brisa::isotp::CanFrame;
    const auto dir = simtest::freshDir("can-drops");
    const auto err = dir / "err.txt";
    SeamSim sim({"--out", (dir / "out").string()}, SeamSim::Seam::Udp, err);
    // A first frame, granted; then, with the ECU stopped, a flood of functional Tester
    // Present (suppressed answers) that fills its queue before the consecutive frames come.
    sim.send({0x7E0, 8, {0x10, 0x14, 0x2E, 0xF1, 0x99, 1, 2, 3}});
    const auto fc = sim.receive();
    ASSERT_TRUE(fc && fc->id == 0x7E8 && (fc->data[0] >> 4) == 3);
    constexpr std::size_t kFlood = 4000;
    std::size_t sent = 1;
    sim.pause();
    for (std::size_t i = 0; i < kFlood; ++i, ++sent) sim.send({0x7DF, 8, {0x02, 0x3E, 0x80}});
    for (std::uint8_t sn = 1; sn <= 2; ++sn, ++sent) sim.send({0x7E0, 8, {static_cast<std::uint8_t>(0x20 | sn), 4, 5, 6, 7, 8, 9, 10}});
    sim.resume();
    EXPECT_FALSE(sim.receive(500)) << "a request that lost its frames gets no answer";
    // The ECU says so once the request is given up, before any other frame comes.
    std::string text;
    for (int i = 0; i < 300 && text.find("lost") == std::string::npos; ++i) {
        std::this_thread::sleep_for(10ms);
        text = slurp(err);
    }
    EXPECT_NE(text.find("fd:50: "), std::string::npos) << text;
    EXPECT_NE(text.find("frame(s) lost"), std::string::npos) << text;
    // It serves the next request as before.
    EXPECT_EQ(askOnSeam(sim, hexBytes("10 03")).value_or(Bytes{}).at(0), 0x50);
    sent += 1;
    EXPECT_EQ(sim.terminate(), 0);
    const auto r = simtest::waitForReport(dir / "out", "exit");
    ASSERT_TRUE(r);
    ASSERT_TRUE((*r)["can"].is_object()) << "no \"can\" in the report";
    const std::size_t dropped = (*r)["can"]["frames_dropped"];
    const std::size_t received = (*r)["frames_received"];
    EXPECT_GT(dropped, 0u);
    EXPECT_EQ(received + dropped, sent) << "every frame sent was taken or counted as lost";
    // The queue filled with Tester Present: the first frame and 10 03 are the others taken.
    EXPECT_EQ((*r)["tester_present_count"].get<std::size_t>() + 2, received);
    std::filesystem::remove_all(dir);
}
