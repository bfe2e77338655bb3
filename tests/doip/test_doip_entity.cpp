// brisa-ecu-sim --doip at the byte level: what the entity answers to each
// message a tester may send, and when it closes the socket.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include "DoipSim.h"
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
    explicit RawTester(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        const sockaddr_in a = loopback(port);
        // ASSERT macros need a function returning void and cannot be used in a constructor, so a
        // failed connect is only recorded here.
        if (::connect(fd_, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) ADD_FAILURE() << "connect";
    }
    ~RawTester() { ::close(fd_); }
    // Without MSG_NOSIGNAL, writing to a socket the entity has already closed would raise SIGPIPE
    // and end the whole test program.
    void send(const Bytes& b) { ASSERT_EQ(::send(fd_, b.data(), b.size(), MSG_NOSIGNAL), static_cast<ssize_t>(b.size())); }
    std::optional<Message> next(int timeoutMs = 2000 * BRISA_TEST_SLOWDOWN) {
        for (;;) {
            Message m;
            std::uint8_t code = 0;
            // The decoder is asked before the socket because one recv() may bring two messages,
            // such as an acknowledgement and its answer. Polling first would leave the second one
            // waiting in the decoder until the timeout.
            if (decoder_.next(m, code) == StreamDecoder::Result::Message) return m;
            pollfd p{fd_, POLLIN, 0};
            // The timeout applies to each wait, not to the whole call, so a message that arrives
            // in pieces can take longer.
            if (::poll(&p, 1, timeoutMs) <= 0) return std::nullopt;
            std::uint8_t buf[4096];
            const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            // Zero is an orderly close and a negative value an error such as a reset; both count
            // as closed.
            if (n <= 0) {
                closed_ = true;
                return std::nullopt;
            }
            decoder_.feed(buf, static_cast<std::size_t>(n));
        }
    }
    // Discards any messages still to come until the socket closes. A full timeout without data
    // ends the loop too, and the result is then false.
    bool closed() {
        while (!closed_ && next()) {
        }
        return closed_;
    }
    // Registers 0x0E00 as the tester's address; later diagnostic messages must use it as their
    // source.
    void activate() {
        send(routingActivationRequest({0x0E00, activation::Default, std::nullopt}));
        const auto m = next();
        ASSERT_TRUE(m && m->type == 0x0006);
        ASSERT_EQ(parseRoutingActivationResponse(m->payload)->code, activation::Success);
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
    // In the second case the tester activates as 0x0E00 but sends as 0x0E01. Where closes is
    // false, the connection is tried again afterwards with a Tester Present, which must be served
    // normally.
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
    };
    e2e::TempDir dir;
    doiptest::DoipSim sim(dir.path());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new connection for each case, as several end with the entity closing it. The simulator
        // is shared, so it must also keep accepting testers after such a close.
        RawTester t(sim.port());
        if (c.activated) t.activate();
        t.send(c.request);
        const auto m = t.next();
        ASSERT_TRUE(m);
        EXPECT_EQ(m->type, c.answerType);
        // The code sits at a different place in each message type, so the type of the answer
        // chooses how it is read.
        const std::uint8_t code = m->type == 0x0006   ? parseRoutingActivationResponse(m->payload)->code
                                  : m->type == 0x8003 ? parseDiagnostic(m->type, m->payload)->code
                                                      : m->payload.at(0);  // generic NACK code, node type
        EXPECT_EQ(code, c.code);
        if (c.closes) {
            EXPECT_TRUE(t.closed());
            continue;
        }
        // The entity status case gets here without activation. A diagnostic message would then be
        // refused and the socket closed, as in the first case, so activation comes first.
        if (!c.activated) t.activate();
        t.send(diagnosticMessage(0x0E00, 0x1010, tp));
        // The acknowledgement comes before the answer, so the order of these two reads matters.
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
