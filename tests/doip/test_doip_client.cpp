// The DoIP client against brisa-ecu-sim --doip over loopback: activation,
// UDS exchanges of every size, alive checks, the keep-alive, each injected
// fault ending the exchange with its cause, discovery and TLS.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "DoipSim.h"
#include "vehicle/VehicleInterface.h"
#include "vehicle/doip/DoipClient.h"

using namespace brisa::vehicle::doip;
using nlohmann::json;
using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

namespace {

// Only the address and port are filled in; tests that need TLS, discovery or a given ECU address
// set them on the returned copy.
DoipSettings settingsFor(const doiptest::DoipSim& sim) {
    DoipSettings s;
    s.address = "127.0.0.1";
    s.port = sim.port();
    return s;
}

// One request and its answer; empty when either failed.
Bytes ask(DoipClient& c, const Bytes& request, std::uint16_t timeoutMs = 2000) {
    if (!c.send(request.data(), static_cast<std::uint16_t>(request.size()))) return {};
    Bytes answer(0x10000);
    std::size_t n = 0;
    if (!c.read(answer.data(), answer.size(), n, timeoutMs)) return {};
    answer.resize(n);
    return answer;
}

// The ECU's fixed seed 11 22 33 44 has the documented key C7 8C 32 77.
const json kFixedSeed = {{"fixed_seed", "11223344"}};

// Programming session, unlocked, a download of `size` bytes at 0x10000 opened; the block length granted.
std::uint16_t openDownload(DoipClient& c, std::uint32_t size) {
    // ask() returns an empty vector on failure, so .at(0) throws and ends the test instead of
    // reading past the end.
    EXPECT_EQ(ask(c, {0x10, 0x03}).at(0), 0x50);
    EXPECT_EQ(ask(c, {0x10, 0x02}).at(0), 0x50);
    EXPECT_EQ(ask(c, {0x27, 0x01}), (Bytes{0x67, 0x01, 0x11, 0x22, 0x33, 0x44}));
    EXPECT_EQ(ask(c, {0x27, 0x02, 0xC7, 0x8C, 0x32, 0x77}), (Bytes{0x67, 0x02}));
    // The 0x44 announces four bytes each for address and size, both sent high byte first. The
    // address is 00 01 00 00, and a size of 1000 goes out as 00 00 03 E8.
    const Bytes a = ask(c, {0x34, 0x00, 0x44, 0x00, 0x01, 0x00, 0x00, static_cast<std::uint8_t>(size >> 24),
                                 static_cast<std::uint8_t>(size >> 16), static_cast<std::uint8_t>(size >> 8),
                                 static_cast<std::uint8_t>(size)});
    // Only an answer with a two-byte block length is accepted. The 0 returned otherwise fails the
    // caller's own assertion on the granted length.
    if (a.size() != 4 || a[0] != 0x74) {
        ADD_FAILURE() << "Request Download: " << hexText(a);
        return 0;
    }
    // FF FF gives 65535. The granted length counts the service byte and the block counter as well,
    // so a block carries two data bytes fewer, here 0xFFFD.
    return static_cast<std::uint16_t>(a[2] << 8 | a[3]);
}

// The result is dataBytes + 2 long. The data depends on the counter, so swapped or repeated blocks
// show up in the memory comparison: block 1 starts 01 0E 1B, block 2 starts 02 0F 1C.
Bytes block(std::uint8_t counter, std::size_t dataBytes) {
    Bytes b{0x36, counter};
    for (std::size_t i = 0; i < dataBytes; ++i) b.push_back(static_cast<std::uint8_t>(i * 13 + counter));
    return b;
}

}  // namespace

TEST(DoipClient, ActivatesRoutingAndExchangesUdsAbortStopsEverythingUntilDisconnect) {
    e2e::TempDir dir;
    doiptest::DoipSim sim(dir.path());
    DoipClient c;
    std::string why;
    ASSERT_TRUE(c.connect(settingsFor(sim), why)) << why;
    EXPECT_EQ(c.ecuAddress(), 0x1010) << "taken from the activation answer";
    const Bytes session = ask(c, {0x10, 0x03});
    ASSERT_GE(session.size(), 2u) << c.lastError();
    EXPECT_EQ(Bytes(session.begin(), session.begin() + 2), (Bytes{0x50, 0x03}));

    c.abort();
    const Bytes tp{0x3E, 0x00};
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(c.send(tp.data(), 2));
    EXPECT_FALSE(c.sendFunctional(tp.data(), 2));
    std::uint8_t buf[16];
    std::size_t n = 0;
    EXPECT_FALSE(c.read(buf, sizeof buf, n, 1000));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 500ms) << "failed at once";

    EXPECT_EQ(c.disconnect(), DEVICE_SUCCESS);
    EXPECT_EQ(c.disconnect(), DEVICE_FAILED) << "nothing connected any more";
    ASSERT_TRUE(c.connect(settingsFor(sim), why)) << why;
    EXPECT_EQ(ask(c, {0x3E, 0x00}), (Bytes{0x7E, 0x00})) << "the abort flag is gone";
    c.disconnect();
    sim.stop();
    EXPECT_EQ(sim.report()["doip"]["routing_activations"], 2);
}

TEST(DoipClient, CarriesTransferDataBlocksBeyond64KiBAndAnswersThatDoNotFit) {
    e2e::TempDir dir;
    doiptest::DoipSim sim(dir.path(), {{"security", kFixedSeed}, {"doip", {{"max_block", "FFFF"}}}});
    DoipClient c;
    std::string why;
    ASSERT_TRUE(c.connect(settingsFor(sim), why)) << why;
    const std::uint32_t size = 0xFFFD + 4093;
    ASSERT_EQ(openDownload(c, size), 0xFFFF);
    const Bytes first = block(1, 0xFFFD), second = block(2, 4093);  // 65535 and 4095 bytes
    EXPECT_EQ(ask(c, first), (Bytes{0x76, 0x01})) << c.lastError();
    EXPECT_EQ(ask(c, second), (Bytes{0x76, 0x02})) << c.lastError();

    // 22 F1 87 answers 13 bytes; a 4-byte buffer cannot take them.
    const Bytes read{0x22, 0xF1, 0x87};
    ASSERT_TRUE(c.send(read.data(), 3));
    std::uint8_t small[4];
    std::size_t n = 0;
    EXPECT_THROW(c.read(small, sizeof small, n, 2000), ReceiveBufferTooSmall);
    c.disconnect();
    sim.stop();
    const std::string code = sim.region("region_00010000.bin");
    ASSERT_GE(code.size(), size);
    EXPECT_EQ(Bytes(code.begin(), code.begin() + 0xFFFD), Bytes(first.begin() + 2, first.end()));
    EXPECT_EQ(Bytes(code.begin() + 0xFFFD, code.begin() + size), Bytes(second.begin() + 2, second.end()));
}

TEST(DoipClient, AnswersAliveChecksAndTheKeepAliveReachesTheFunctionalAddress) {
    e2e::TempDir dir;
    doiptest::DoipSim sim(dir.path(), {{"doip", {{"alive_check_ms", 150}}}});
    DoipClient c;
    std::string why;
    ASSERT_TRUE(c.connect(settingsFor(sim), why)) << why;
    c.startKeepAlive();
    // The test makes no client calls while it sleeps, so alive checks must be answered by the
    // client on its own. The full period leaves time for one Tester Present, and the extra 500 ms
    // alone have room for three checks spaced 150 ms apart.
    std::this_thread::sleep_for(kKeepAlivePeriod + 500ms);
    c.stopKeepAlive();
    EXPECT_EQ(ask(c, {0x3E, 0x00}), (Bytes{0x7E, 0x00})) << "still connected: " << c.lastError();
    c.disconnect();
    sim.stop();
    const json r = sim.report();
    EXPECT_GE(r["doip"]["alive_checks_sent"].get<int>(), 3);
    // The last one may have gone out as the client left.
    EXPECT_GE(r["doip"]["alive_checks_answered"].get<int>(), r["doip"]["alive_checks_sent"].get<int>() - 1);
    EXPECT_GE(r["tester_present_count"].get<int>(), 1) << "functional 3E 80: " << r.dump();
}

TEST(DoipClient, EachFaultEndsTheExchangeNamingItsCause) {
    enum class Stage { Connect, Send, Read };
    struct Case {
        const char* name;
        json config;
        bool download;  // the request is the second TransferData block of an open download
        Bytes request;
        Stage fails;
        std::string error;
    };
    const Case cases[] = {
        {"activation refused", {{"doip", {{"activation_refused", "06"}}}}, false, {}, Stage::Connect,
         "routing activation refused by the DoIP entity: unsupported routing activation type (0x06)"},
        {"diagnostic NACK", {{"doip", {{"faults", {{{"request", "10 03"}, {"nack", "08"}}}}}}}, false, {0x10, 0x03},
         Stage::Send, "refused by the DoIP entity: transport protocol error (0x08)"},
        {"no acknowledgement", {{"doip", {{"faults", {{{"request", "10 03"}, {"no_ack", true}}}}}}}, false,
         {0x10, 0x03}, Stage::Send, "no DoIP acknowledgement from the entity within 2000 ms"},
        {"dropped mid-transfer", {{"security", kFixedSeed}, {"doip", {{"drop_after_blocks", 1}}}}, true, block(2, 100),
         Stage::Send, "the DoIP entity closed the connection"},
        {"silence", {{"faults", {{{"request", "10 03"}, {"silent", true}}}}}, false, {0x10, 0x03}, Stage::Read,
         "no diagnostic message from 0x1010 within 300 ms"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        e2e::TempDir dir;
        doiptest::DoipSim sim(dir.path(), c.config);
        DoipClient client;
        std::string why;
        const bool connected = client.connect(settingsFor(sim), why);
        if (c.fails == Stage::Connect) {
            EXPECT_FALSE(connected);
            EXPECT_NE(why.find(c.error), std::string::npos) << why;
            EXPECT_EQ(client.lastError(), why);
            continue;
        }
        ASSERT_TRUE(connected) << why;
        if (c.download) {
            ASSERT_NE(openDownload(client, 1000), 0);
            ASSERT_EQ(ask(client, block(1, 100)), (Bytes{0x76, 0x01}));
        }
        const bool sent = client.send(c.request.data(), static_cast<std::uint16_t>(c.request.size()));
        EXPECT_EQ(sent, c.fails != Stage::Send);
        if (sent) {
            std::uint8_t buf[64];
            std::size_t n = 0;
            EXPECT_FALSE(client.read(buf, sizeof buf, n, 300));
        }
        EXPECT_NE(client.lastError().find(c.error), std::string::npos) << client.lastError();
    }
}

// An entity coming up announces itself three times to where testers listen;
// a tester listening there meanwhile lists it without asking.
TEST(DoipDiscovery, AnEntityComingUpIsHeardAnnouncingItself) {
    std::uint16_t port = 0;
    {
        const int probe = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        ::getsockname(probe, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
        ::close(probe);
    }
    std::string why;
    auto heard = std::async(std::launch::async, [&] { return listenForAnnouncements(port, 3000ms, why); });
    std::this_thread::sleep_for(200ms);  // listening before the entity comes up
    e2e::TempDir dir;
    doiptest::DoipSim sim(dir.path(), {{"doip",
                                        {{"vin", "WBRISA00000000003"},
                                         {"logical_address", "3003"},
                                         {"announce_to", "127.0.0.1:" + std::to_string(port)}}}});
    const auto found = heard.get();
    ASSERT_EQ(found.size(), 1u) << why;
    EXPECT_EQ(found[0].address, "127.0.0.1");
    EXPECT_EQ(found[0].port, sim.port());
    EXPECT_EQ(found[0].vin, "WBRISA00000000003");
    EXPECT_EQ(found[0].logicalAddress, 0x3003);
    sim.stop();
    EXPECT_EQ(sim.report()["doip"]["announcements_sent"], 3);

    // Nobody announcing: nothing heard, and that is the reason.
    EXPECT_TRUE(listenForAnnouncements(port, 100ms, why).empty());
    EXPECT_NE(why.find("no vehicle announcement on UDP port " + std::to_string(port)), std::string::npos) << why;
}

TEST(DoipDiscovery, ListsEachSimulatorWithItsIdentityAndConnectsToTheOneFound) {
    e2e::TempDir dir1, dir2;
    doiptest::DoipSim a(dir1.path(), {{"doip", {{"vin", "WBRISA00000000001"}, {"logical_address", "1001"}}}});
    doiptest::DoipSim b(dir2.path(),
                        {{"doip", {{"vin", "WBRISA00000000002"}, {"logical_address", "2002"}, {"eid", "0A 0B 0C 0D 0E 0F"}}}});
    std::vector<DoipEntity> all;
    for (const auto* sim : {&a, &b}) {
        std::string why;
        const auto found = discover("127.0.0.1", "", sim->port(), 300ms, why);
        ASSERT_EQ(found.size(), 1u) << why;
        EXPECT_EQ(found[0].address, "127.0.0.1");
        EXPECT_EQ(found[0].port, sim->port());
        all.push_back(found[0]);
    }
    EXPECT_EQ(all[0].vin, "WBRISA00000000001");
    EXPECT_EQ(all[0].logicalAddress, 0x1001);
    // No EID is configured for the first simulator, so this is its default; the second shows that
    // a configured one replaces it.
    EXPECT_EQ(all[0].eid, "02 00 00 00 10 10");
    EXPECT_EQ(all[1].vin, "WBRISA00000000002");
    EXPECT_EQ(all[1].logicalAddress, 0x2002);
    EXPECT_EQ(all[1].eid, "0A 0B 0C 0D 0E 0F");
    std::string why;
    EXPECT_EQ(discover("127.0.0.1", "lo", b.port(), 300ms, why).size(), 1u) << "from the interface's address: " << why;
    // An unknown interface must give an empty list together with a reason, not an exception.
    EXPECT_TRUE(discover("", "nosuch0", b.port(), 300ms, why).empty());
    EXPECT_EQ(why, "no usable IPv4 interface named nosuch0");

    DoipSettings s = settingsFor(b);
    // With discovery on, the entity is chosen by its logical address among those that answer on
    // b's port.
    s.discover = true;
    s.ecuAddress = 0x2002;
    DoipClient c;
    ASSERT_TRUE(c.connect(s, why)) << why;
    EXPECT_EQ(c.ecuAddress(), 0x2002);
    EXPECT_EQ(ask(c, {0x3E, 0x00}), (Bytes{0x7E, 0x00}));
    c.disconnect();

    // Only 0x2002 answers on that port, so asking for 0x3003 must fail even though an entity was
    // found.
    s.ecuAddress = 0x3003;
    EXPECT_FALSE(c.connect(s, why));
    EXPECT_NE(why.find("no DoIP entity with the logical address 0x3003"), std::string::npos) << why;
    // port() still returns the stored number after the stop, so this search goes to a port where
    // the simulator no longer answers.
    a.stop();
    EXPECT_TRUE(discover("127.0.0.1", "", a.port(), 200ms, why).empty());
    EXPECT_NE(why.find("no DoIP entity answered"), std::string::npos) << why;
}

TEST(DoipTls, TheTestCaIsTrustedAnotherCaAndAMissingCaAreRefused) {
    e2e::TempDir dir;
    const auto p = [&](const char* name) { return (dir.path() / name).string(); };
    ASSERT_EQ(doiptest::makeTestCertificates(dir.path()), "");
    doiptest::DoipSim sim(dir.path(), nullptr, {"--doip-tls", p("ecu.pem"), p("ecu.key")});
    DoipSettings s = settingsFor(sim);
    s.tls = true;
    DoipClient c;
    std::string why;

    EXPECT_FALSE(c.connect(s, why)) << "no CA file";
    EXPECT_NE(why.find("needs a CA file"), std::string::npos) << why;

    s.caFile = p("other.pem");
    EXPECT_FALSE(c.connect(s, why));
    EXPECT_NE(why.find("TLS: the certificate of 127.0.0.1 is not trusted"), std::string::npos) << why;

    s.caFile = p("ca.pem");
    ASSERT_TRUE(c.connect(s, why)) << why << "\n" << sim.err();
    const Bytes session = ask(c, {0x10, 0x03});
    ASSERT_GE(session.size(), 2u) << c.lastError();
    EXPECT_EQ(session[0], 0x50);
    c.disconnect();

    s.tls = false;
    EXPECT_FALSE(c.connect(s, why)) << "plain DoIP to a TLS entity gets no activation";
}

TEST(DoipClient, TheKeepAlivesAcknowledgementIsNotTakenForTheJobs) {
    e2e::TempDir dir;
    doiptest::DoipSim sim(dir.path(), {{"doip", {{"faults", {{{"request", "10 03"}, {"no_ack", true}}}}}}});
    DoipClient c;
    std::string why;
    ASSERT_TRUE(c.connect(settingsFor(sim), why)) << why;
    c.startKeepAlive();
    // The keep-alive's Tester Present goes out while this request waits for its acknowledgement.
    std::this_thread::sleep_for(kKeepAlivePeriod / 2);
    const Bytes request{0x10, 0x03};
    // The only acknowledgement that can arrive during this wait belongs to the keep-alive's
    // message. If the client matched it to this request, send() would return true.
    EXPECT_FALSE(c.send(request.data(), 2));
    EXPECT_NE(c.lastError().find("no DoIP acknowledgement"), std::string::npos) << c.lastError();
    c.stopKeepAlive();
    c.disconnect();
    sim.stop();
    // Shows that a Tester Present really went out; with a count of 0 the failed send above would
    // prove nothing about mixed-up acknowledgements.
    EXPECT_EQ(sim.report()["tester_present_count"], 1);
}
