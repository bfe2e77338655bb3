// brisa-ecu-sim --doip at the byte level: what the entity answers to each
// message a tester may send, and when it closes the socket.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <thread>

#include "DoipSim.h"
#include "vehicle/doip/DoipClient.h"
#include "vehicle/doip/DoipMessage.h"

using namespace brisa::vehicle::doip;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Port and address go into the structure in network byte order; the loopback constant is in host
// order and must be converted as well.
sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// A raw tester connection; next() gives the entity's messages, nullopt on close or timeout.
class RawTester {
public:
    // buffers: small socket buffers, so what the tester leaves unread stays with the entity
    // and what it sends waits on the entity's reading.
    explicit RawTester(std::uint16_t port, int buffers = 0) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        if (buffers) {
            ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &buffers, sizeof buffers);
            ::setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &buffers, sizeof buffers);
        }
        const sockaddr_in a = loopback(port);
        if (::connect(fd_, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) ADD_FAILURE() << "connect";
    }
    ~RawTester() { ::close(fd_); }
    void send(const Bytes& b) { ASSERT_EQ(::send(fd_, b.data(), b.size(), MSG_NOSIGNAL), static_cast<ssize_t>(b.size())); }
    // False once the entity no longer takes bytes (closed, or not reading within the time).
    bool trySend(const Bytes& b, int timeoutMs = 2000 * BRISA_TEST_SLOWDOWN) {
        for (std::size_t sent = 0; sent < b.size();) {
            pollfd p{fd_, POLLOUT, 0};
            if (::poll(&p, 1, timeoutMs) <= 0 || (p.revents & (POLLERR | POLLHUP))) return false;
            const ssize_t n = ::send(fd_, b.data() + sent, b.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0 && errno != EAGAIN) return false;
            if (n > 0) sent += static_cast<std::size_t>(n);
        }
        return true;
    }
    std::optional<Message> next(int timeoutMs = 2000 * BRISA_TEST_SLOWDOWN) {
        for (;;) {
            Message m;
            std::uint8_t code = 0;
            if (decoder_.next(m, code) == StreamDecoder::Result::Message) return m;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, timeoutMs) <= 0) return std::nullopt;
            std::uint8_t buf[4096];
            const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) {
                closed_ = true;
                return std::nullopt;
            }
            decoder_.feed(buf, static_cast<std::size_t>(n));
        }
    }
    bool closed() {
        while (!closed_ && next()) {
        }
        return closed_;
    }
    // Without waiting: whether the entity has closed the socket by now.
    bool closedNow() {
        while (!closed_ && next(0)) {
        }
        return closed_;
    }
    void activate(std::uint16_t source = 0x0E00) {
        send(routingActivationRequest({source, activation::Default, std::nullopt}));
        const auto m = next();
        ASSERT_TRUE(m && m->type == 0x0006);
        ASSERT_EQ(parseRoutingActivationResponse(m->payload)->code, activation::Success);
    }

    // A Tester Present from source: its acknowledgement and 7E 00 come back.
    void expectServed(std::uint16_t source) {
        send(diagnosticMessage(source, 0x1010, Bytes{0x3E, 0x00}));
        const auto ack = next();
        ASSERT_TRUE(ack);
        EXPECT_EQ(ack->type, 0x8002);
        const auto answer = next();
        ASSERT_TRUE(answer);
        EXPECT_EQ(parseDiagnostic(answer->type, answer->payload)->data, (Bytes{0x7E, 0x00}));
    }

private:
    int fd_;
    StreamDecoder decoder_;
    bool closed_ = false;
};

}  // namespace

TEST(DoipEntity, AnswersEachTesterMessageAndClosesWhereTheRulesSay) {
    struct Case {
        const char* what;
        bool activated;
        Bytes request;
        std::uint16_t answerType;
        std::uint8_t code;  // NACK or response code
        bool closes;
    };
    const Bytes tp{0x3E, 0x00};
    const Case cases[] = {
        {"diagnostic message before activation", false, diagnosticMessage(0x0E00, 0x1010, tp), 0x8003,
         diag_nack::InvalidSourceAddress, true},
        {"another source address", true, diagnosticMessage(0x0E01, 0x1010, tp), 0x8003,
         diag_nack::InvalidSourceAddress, true},
        {"unknown target address", true, diagnosticMessage(0x0E00, 0x2222, tp), 0x8003,
         diag_nack::UnknownTargetAddress, false},
        {"activation type E0", false, routingActivationRequest({0x0E00, activation::CentralSecurity, std::nullopt}),
         0x0006, activation::UnsupportedType, true},
        {"wrong header pattern", true, {0x02, 0x02, 0x80, 0x01, 0, 0, 0, 6, 0x0E, 0x00, 0x10, 0x10, 0x3E, 0x00}, 0x0000,
         generic_nack::IncorrectPattern, true},
        {"unknown payload type", true, {0x02, 0xFD, 0x77, 0x77, 0, 0, 0, 1, 0xAA}, 0x0000,
         generic_nack::UnknownPayloadType, false},
        {"entity status", false, entityStatusRequest(), 0x4002, 0x01, false},
        {"diagnostic power mode", false, encode(PayloadType::PowerModeRequest, {}), 0x4004, 0x01 /* ready */, false},
        {"activation from 0000", false, routingActivationRequest({0x0000, activation::Default, std::nullopt}), 0x0006,
         activation::UnknownSourceAddress, true},
        {"activation from the functional address", false,
         routingActivationRequest({0xE400, activation::Default, std::nullopt}), 0x0006,
         activation::UnknownSourceAddress, true},
        {"activation from the entity's own address", false,
         routingActivationRequest({0x1010, activation::Default, std::nullopt}), 0x0006,
         activation::UnknownSourceAddress, true},
        {"another address on the activated socket", true,
         routingActivationRequest({0x0E80, activation::Default, std::nullopt}), 0x0006,
         activation::DifferentSourceAddress, true},
    };
    e2e::TempDir dir;
    doiptest::DoipSim sim(dir.path());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RawTester t(sim.port());
        if (c.activated) t.activate();
        t.send(c.request);
        const auto m = t.next();
        ASSERT_TRUE(m);
        EXPECT_EQ(m->type, c.answerType);
        const std::uint8_t code = m->type == 0x0006   ? parseRoutingActivationResponse(m->payload)->code
                                  : m->type == 0x8003 ? parseDiagnostic(m->type, m->payload)->code
                                                      : m->payload.at(0);  // generic NACK code, node type
        EXPECT_EQ(code, c.code);
        if (c.closes) {
            EXPECT_TRUE(t.closed());
            continue;
        }
        if (!c.activated) t.activate();
        t.send(diagnosticMessage(0x0E00, 0x1010, tp));
        const auto ack = t.next();
        ASSERT_TRUE(ack);
        EXPECT_EQ(ack->type, 0x8002) << "still served";
        const auto answer = t.next();
        ASSERT_TRUE(answer);
        EXPECT_EQ(parseDiagnostic(answer->type, answer->payload)->data, (Bytes{0x7E, 0x00}));
    }
}

TEST(DoipEntity, ClosesASocketWithoutActivationAfterTheInitialInactivityTime) {
    e2e::TempDir dir;
    doiptest::DoipSim sim(dir.path(), {{"doip", {{"initial_inactivity_ms", 200}}}});
    RawTester t(sim.port());
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(t.closed());
    // The clock starts after the connection is made, so the measured time can fall slightly short
    // of 200 ms; 150 leaves room for that.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(150));
}

TEST(DoipEntity, IdentificationRequestsAreAnsweredWhenTheirVinOrEidMatches) {
    e2e::TempDir dir;
    doiptest::DoipSim sim(dir.path(), {{"doip", {{"vin", "WBRISA00000000042"}, {"eid", "00 11 22 33 44 55"}}}});
    struct Case {
        Bytes request;
        bool answered;
    };
    // The refused VIN and EID differ from the configured ones only in their last character or
    // byte, so a comparison of just the beginning would be noticed.
    const Case cases[] = {
        {vehicleIdRequest(), true},
        {vehicleIdRequestVin("WBRISA00000000042"), true},
        {vehicleIdRequestVin("WBRISA00000000043"), false},
        {vehicleIdRequestEid({0x00, 0x11, 0x22, 0x33, 0x44, 0x55}), true},
        {vehicleIdRequestEid({0x00, 0x11, 0x22, 0x33, 0x44, 0x56}), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(hexText(c.request));
        // A socket for each case keeps a late reply from being taken for an answer to the next
        // request.
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const sockaddr_in a = loopback(sim.port());
        ::sendto(fd, c.request.data(), c.request.size(), 0, reinterpret_cast<const sockaddr*>(&a), sizeof a);
        pollfd p{fd, POLLIN, 0};
        // For the requests that must stay unanswered this waits the full time, and silence is the
        // expected result.
        const bool got = ::poll(&p, 1, 300 * BRISA_TEST_SLOWDOWN) == 1;
        EXPECT_EQ(got, c.answered);
        if (got) {
            // An announcement has an 8-byte header and at most 33 bytes of payload, so 64 bytes
            // hold it whole.
            std::uint8_t buf[64];
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            Message m;
            std::uint8_t code = 0;
            ASSERT_EQ(decodeDatagram({buf, static_cast<std::size_t>(n)}, m, code), StreamDecoder::Result::Message);
            const auto an = parseVehicleAnnouncement(m.payload);
            ASSERT_TRUE(an);
            EXPECT_EQ(an->vin, "WBRISA00000000042");
            // The configuration sets no logical address, so the default is expected here.
            EXPECT_EQ(an->logicalAddress, 0x1010);
        }
        ::close(fd);
    }
}

TEST(DoipEntity, OnlyTheConfiguredTesterAddressesAreActivated) {
    e2e::TempDir dir;
    doiptest::DoipSim sim(dir.path(), {{"doip", {{"tester_addresses", {"0E80", "0F00-0F01"}}}}});
    struct Case {
        std::uint16_t source;
        std::uint8_t code;
    };
    for (const Case c : {Case{0x0E80, activation::Success}, Case{0x0E00, activation::UnknownSourceAddress},
                         Case{0x0F00, activation::Success}, Case{0x0F01, activation::Success},
                         Case{0x0F02, activation::UnknownSourceAddress}, Case{0x0E7F, activation::UnknownSourceAddress}}) {
        SCOPED_TRACE(c.source);
        RawTester t(sim.port());
        t.send(routingActivationRequest({c.source, activation::Default, std::nullopt}));
        const auto m = t.next();
        ASSERT_TRUE(m);
        ASSERT_EQ(m->type, 0x0006);
        EXPECT_EQ(parseRoutingActivationResponse(m->payload)->code, c.code);
        if (c.code == activation::Success) t.expectServed(c.source);
        else EXPECT_TRUE(t.closed());
    }
}

TEST(DoipEntity, UdpAnswersPowerModeAndNacksWhatBelongsOnTcp) {
    e2e::TempDir dir;
    doiptest::DoipSim sim(dir.path());
    struct Case {
        const char* what;
        Bytes request;
        std::uint16_t answerType;
        std::uint8_t code;  // first payload byte: power mode or generic NACK code
    };
    const Case cases[] = {
        {"diagnostic power mode", encode(PayloadType::PowerModeRequest, {}), 0x4004, 0x01},
        {"routing activation", routingActivationRequest({0x0E00, activation::Default, std::nullopt}), 0x0000,
         generic_nack::UnknownPayloadType},
        {"diagnostic message", diagnosticMessage(0x0E00, 0x1010, Bytes{0x3E, 0x00}), 0x0000,
         generic_nack::UnknownPayloadType},
        {"alive check response", aliveCheckResponse(0x0E00), 0x0000, generic_nack::UnknownPayloadType},
        {"vehicle identification", vehicleIdRequest(), 0x0004, 'B'},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const sockaddr_in a = loopback(sim.port());
        ::sendto(fd, c.request.data(), c.request.size(), 0, reinterpret_cast<const sockaddr*>(&a), sizeof a);
        pollfd p{fd, POLLIN, 0};
        ASSERT_EQ(::poll(&p, 1, 2000 * BRISA_TEST_SLOWDOWN), 1) << "no answer";
        std::uint8_t buf[64];
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        ::close(fd);
        Message m;
        std::uint8_t code = 0;
        ASSERT_EQ(decodeDatagram({buf, static_cast<std::size_t>(n)}, m, code), StreamDecoder::Result::Message);
        EXPECT_EQ(m.type, c.answerType);
        ASSERT_FALSE(m.payload.empty());
        EXPECT_EQ(m.payload[0], c.code);
    }
}

TEST(DoipEntity, AnActivationOnASecondSocketAsksTheActiveTesterFirst) {
    struct Case {
        const char* what;
        bool activeAnswers;  // the active tester answers the alive check
        std::uint16_t source;  // of the new socket's activation
        std::uint8_t code;
    };
    const Case cases[] = {
        {"active tester answers, another address", true, 0x0E80, activation::AllSocketsActive},
        {"active tester answers, its address", true, 0x0E00, activation::SourceAddressActiveElsewhere},
        {"active tester silent, another address", false, 0x0E80, activation::Success},
        {"active tester silent, its address", false, 0x0E00, activation::Success},
    };
    e2e::TempDir dir;
    doiptest::DoipSim sim(dir.path(), {{"doip", {{"activation_alive_check_ms", 300 * BRISA_TEST_SLOWDOWN}}}});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RawTester active(sim.port());
        active.activate();
        RawTester fresh(sim.port());
        fresh.send(routingActivationRequest({c.source, activation::Default, std::nullopt}));
        const auto check = active.next();
        ASSERT_TRUE(check) << "the active tester is asked before the new one is answered";
        EXPECT_EQ(check->type, 0x0007);
        if (c.activeAnswers) active.send(aliveCheckResponse(0x0E00));
        const auto m = fresh.next();
        ASSERT_TRUE(m) << sim.err();
        ASSERT_EQ(m->type, 0x0006);
        EXPECT_EQ(parseRoutingActivationResponse(m->payload)->code, c.code);
        const bool replaced = c.code == activation::Success;
        EXPECT_TRUE((replaced ? active : fresh).closed());
        (replaced ? fresh : active).expectServed(replaced ? c.source : 0x0E00);
    }
}

TEST(DoipEntity, ATesterThatNeverReadsIsDroppedAtTheUnreadLimit) {
    e2e::TempDir dir;
    doiptest::DoipSim sim(dir.path(), {{"tester", {{"max_unread_bytes", 4096}}}});
    {
        RawTester t(sim.port(), 4096);
        t.activate();
        // About 29 bytes of acknowledgement and answer for each; 28 MB of requests in all, more than
        // the socket buffers on both sides hold.
        Bytes requests;
        for (int i = 0; i < 2000; ++i) {
            const Bytes one = diagnosticMessage(0x0E00, 0x1010, Bytes{0x3E, 0x00});
            requests.insert(requests.end(), one.begin(), one.end());
        }
        bool refused = false;
        for (int round = 0; round < 1000 && !refused; ++round) refused = !t.trySend(requests);
        EXPECT_TRUE(refused) << "the entity went on taking requests";
        EXPECT_TRUE(t.closed());
    }
    EXPECT_NE(sim.err().find("tester dropped: "), std::string::npos) << sim.err();
    EXPECT_NE(sim.err().find("bytes of DoIP messages left unread (limit 4096)"), std::string::npos) << sim.err();
    RawTester next(sim.port());
    next.activate();
    next.expectServed(0x0E00);
}

TEST(DoipEntity, ASlowTlsHandshakeHoldsUpNobodyAndEndsAtItsDeadline) {
    e2e::TempDir dir;
    const auto p = [&](const char* name) { return (dir.path() / name).string(); };
    ASSERT_EQ(doiptest::makeTestCertificates(dir.path()), "");
    doiptest::DoipSim sim(dir.path(), {{"doip", {{"initial_inactivity_ms", 1500 * BRISA_TEST_SLOWDOWN}}}},
                          {"--doip-tls", p("ecu.pem"), p("ecu.key")});
    // The start of a ClientHello, one byte every 100 ms, until the entity closes.
    std::atomic<bool> closed{false};
    std::thread slow([&] {
        RawTester t(sim.port());
        Bytes hello{0x16, 0x03, 0x01, 0x02, 0x00, 0x01, 0x00, 0x01, 0xFC, 0x03, 0x03};
        hello.resize(60 * BRISA_TEST_SLOWDOWN, 0x5A);  // 6 s of it, well past the deadline
        for (const std::uint8_t b : hello) {
            if (!t.trySend({b}, 100) || t.closedNow()) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        closed = t.closed();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    const int udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const sockaddr_in a = loopback(sim.port());
    const Bytes id = vehicleIdRequest();
    ::sendto(udp, id.data(), id.size(), 0, reinterpret_cast<const sockaddr*>(&a), sizeof a);
    pollfd udpReady{udp, POLLIN, 0};
    EXPECT_EQ(::poll(&udpReady, 1, 500 * BRISA_TEST_SLOWDOWN), 1) << "identification answered meanwhile";
    ::close(udp);

    DoipSettings s;
    s.address = "127.0.0.1";
    s.port = sim.port();
    s.tls = true;
    s.caFile = p("ca.pem");
    DoipClient c;
    std::string why;
    ASSERT_TRUE(c.connect(s, why)) << why << "\n" << sim.err();
    const Bytes request{0x10, 0x03};
    ASSERT_TRUE(c.send(request.data(), static_cast<std::uint16_t>(request.size())));
    Bytes answer(64);
    std::size_t n = 0;
    ASSERT_TRUE(c.read(answer.data(), answer.size(), n, 2000)) << c.lastError();
    EXPECT_EQ(answer.at(0), 0x50);
    c.disconnect();

    slow.join();
    EXPECT_TRUE(closed) << "the slow handshake was left running";
    EXPECT_NE(sim.err().find("TLS handshake not finished within " + std::to_string(1500 * BRISA_TEST_SLOWDOWN) + " ms"),
              std::string::npos)
        << sim.err();
}
