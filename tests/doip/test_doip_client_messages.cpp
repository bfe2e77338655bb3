// The DoIP client's message layer against scripted entities: which
// acknowledgement confirms which message, and the entity's maximum data size
// (entity status over UDP) bounding every diagnostic message.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "vehicle/doip/DoipClient.h"

using namespace brisa::vehicle::doip;
using Bytes = std::vector<std::uint8_t>;

namespace {

constexpr std::uint16_t kTester = 0x0E00, kEcu = 0x1010;

Bytes addressed(PayloadType type, std::uint16_t source, std::uint16_t target, std::optional<std::uint8_t> code) {
    Bytes p{static_cast<std::uint8_t>(source >> 8), static_cast<std::uint8_t>(source),
            static_cast<std::uint8_t>(target >> 8), static_cast<std::uint8_t>(target)};
    if (code) p.push_back(*code);
    return encode(type, p);
}
Bytes ack(std::uint16_t source, std::uint16_t target, std::uint8_t code = 0x00) {
    return addressed(PayloadType::DiagnosticAck, source, target, code);
}
Bytes nack(std::uint8_t code) { return addressed(PayloadType::DiagnosticNack, kEcu, kTester, code); }

// An entity on 127.0.0.1 (TCP and UDP on one port) that activates any
// tester and answers each diagnostic message as its script says. The UDP
// side answers the entity status request with statusAnswer (nothing when
// unset); with udp false no UDP socket is bound at all.
struct Script {
    std::function<std::vector<Bytes>(const Diagnostic&, int index)> onDiagnostic;
    std::optional<Bytes> statusAnswer;
    bool udp = true;
};

class ScriptedEntity {
public:
    explicit ScriptedEntity(Script script) : script_(std::move(script)) {
        for (int tries = 0; tries < 20 && port_ == 0; ++tries) {
            listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            socklen_t len = sizeof a;
            ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
            ::listen(listener_, 2);
            if (!script_.udp) {
                port_ = ntohs(a.sin_port);
                break;
            }
            udp_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            if (::bind(udp_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
                port_ = ntohs(a.sin_port);
                break;
            }
            ::close(udp_);
            ::close(listener_);
            udp_ = -1;
        }
        stop_ = ::eventfd(0, EFD_CLOEXEC);
        thread_ = std::thread([this] { run(); });
    }
    ~ScriptedEntity() {
        const std::uint64_t one = 1;
        (void)!::write(stop_, &one, sizeof one);
        thread_.join();
        for (int fd : {listener_, udp_, connection_, stop_})
            if (fd >= 0) ::close(fd);
    }
    std::uint16_t port() const { return port_; }
    int statusRequests() const { return statusRequests_; }
    // Payload sizes of the diagnostic messages received.
    std::vector<std::size_t> received() const {
        std::lock_guard lock(mutex_);
        return received_;
    }

private:
    void run() {
        StreamDecoder decoder(4u << 20);
        std::vector<std::uint8_t> buffer(1 << 16);
        int index = 0;
        for (;;) {
            pollfd p[4] = {{stop_, POLLIN, 0}, {listener_, POLLIN, 0}, {udp_, POLLIN, 0}, {connection_, POLLIN, 0}};
            ::poll(p, 4, -1);
            if (p[0].revents) return;
            if (p[1].revents && connection_ < 0) connection_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (p[2].revents) {
                sockaddr_in from{};
                socklen_t fromLen = sizeof from;
                const ssize_t n = ::recvfrom(udp_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
                Message m;
                std::uint8_t code = 0;
                if (n > 0 && decodeDatagram({buffer.data(), static_cast<std::size_t>(n)}, m, code) == StreamDecoder::Result::Message &&
                    m.type == static_cast<std::uint16_t>(PayloadType::EntityStatusRequest)) {
                    ++statusRequests_;
                    if (script_.statusAnswer)
                        ::sendto(udp_, script_.statusAnswer->data(), script_.statusAnswer->size(), 0,
                                 reinterpret_cast<sockaddr*>(&from), fromLen);
                }
            }
            if (connection_ < 0 || !p[3].revents) continue;
            const ssize_t n = ::recv(connection_, buffer.data(), buffer.size(), 0);
            if (n <= 0) {
                ::close(connection_);
                connection_ = -1;
                decoder = StreamDecoder(4u << 20);
                continue;
            }
            decoder.feed(buffer.data(), static_cast<std::size_t>(n));
            Message m;
            std::uint8_t code = 0;
            while (decoder.next(m, code) == StreamDecoder::Result::Message) {
                if (m.type == static_cast<std::uint16_t>(PayloadType::RoutingActivationRequest)) {
                    const auto r = parseRoutingActivationRequest(m.payload);
                    write(routingActivationResponse({r->sourceAddress, kEcu, activation::Success, std::nullopt}));
                } else if (const auto d = parseDiagnostic(m.type, m.payload)) {
                    {
                        std::lock_guard lock(mutex_);
                        received_.push_back(m.payload.size());
                    }
                    if (script_.onDiagnostic)
                        for (const Bytes& b : script_.onDiagnostic(*d, index)) write(b);
                    ++index;
                }
            }
        }
    }
    void write(const Bytes& b) { (void)!::send(connection_, b.data(), b.size(), MSG_NOSIGNAL); }

    Script script_;
    int listener_ = -1, udp_ = -1, connection_ = -1, stop_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<int> statusRequests_{0};
    mutable std::mutex mutex_;
    std::vector<std::size_t> received_;
    std::thread thread_;
};

DoipSettings settingsFor(const ScriptedEntity& e) {
    DoipSettings s;
    s.address = "127.0.0.1";
    s.port = e.port();
    s.testerAddress = kTester;
    return s;
}

// Every status answer a well-behaved entity could give: this one with a size.
Bytes statusWithSize(std::uint32_t size) { return entityStatusResponse({0x01, 1, 1, size}); }

}  // namespace

// Only an 8002 from the message's target to our address with code 00
// confirms it; everything else fails the send and says what came.
TEST(DoipClientAcks, AnAcknowledgementCountsOnlyWithTheMessagesAddressesAndCodeZero) {
    struct Case {
        const char* name;
        Bytes reply;
        bool sent;
        std::string error;
    };
    std::vector<Case> cases = {
        {"good", ack(kEcu, kTester), true, ""},
        {"wrong source", ack(0x2222, kTester), false,
         "positive acknowledgement from 0x2222 to 0x0E00 for no message sent (waiting: from 0x1010 to 0x0E00)"},
        {"wrong target", ack(kEcu, 0x0E01), false, "positive acknowledgement from 0x1010 to 0x0E01 for no message sent"},
        {"ack code 05", ack(kEcu, kTester, 0x05), false,
         "diagnostic message to 0x1010: the DoIP entity's positive acknowledgement has the code 0x05 instead of 0x00"},
        {"ack code FF", ack(kEcu, kTester, 0xFF), false, "has the code 0xFF instead of 0x00"},
        {"nack from another source", addressed(PayloadType::DiagnosticNack, 0x2222, kTester, 0x03), false,
         "negative acknowledgement from 0x2222 to 0x0E00 for no message sent"},
        // A header announcing 4 GiB: skipped as ISO 13400-2 has it, and the timeout says so.
        {"a message too large instead of the ack", Bytes{0x02, 0xFD, 0x80, 0x02, 0xFF, 0xFF, 0xFF, 0xFF}, false,
         "no DoIP acknowledgement from the entity within 2000 ms for the message to 0x1010; the entity's last "
         "message was refused with a generic NACK: message too large"},
    };
    for (std::uint8_t code : {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09})
        cases.push_back({"nack", nack(code), false,
                         "diagnostic message to 0x1010 refused by the DoIP entity: " + diagnosticNackName(code)});
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + hexText(c.reply));
        const Bytes answer = encode(PayloadType::DiagnosticMessage, Bytes{0x10, 0x10, 0x0E, 0x00, 0x50, 0x03});
        ScriptedEntity entity({[&](const Diagnostic&, int) { return std::vector<Bytes>{c.reply, answer}; },
                               statusWithSize(4096)});
        DoipClient client;
        std::string why;
        ASSERT_TRUE(client.connect(settingsFor(entity), why)) << why;
        const Bytes request{0x10, 0x03};
        EXPECT_EQ(client.send(request.data(), request.size()), c.sent) << client.lastError();
        if (c.sent) {
            std::uint8_t buffer[16];
            std::size_t n = 0;
            ASSERT_TRUE(client.read(buffer, sizeof buffer, n, 1000)) << client.lastError();
            EXPECT_EQ(Bytes(buffer, buffer + n), (Bytes{0x50, 0x03}));
        } else {
            EXPECT_NE(client.lastError().find(c.error), std::string::npos) << client.lastError();
        }
        EXPECT_TRUE(client.connected()) << "a bad acknowledgement fails the message, not the connection";
    }
}

// A message given up on (no acknowledgement in time) may still be
// acknowledged: its late NACK is its own and does not refuse the next one.
TEST(DoipClientAcks, ALateAcknowledgementBelongsToTheMessageGivenUpOn) {
    ScriptedEntity entity({[](const Diagnostic&, int index) {
                               if (index == 0) return std::vector<Bytes>{};
                               return std::vector<Bytes>{nack(0x06), ack(kEcu, kTester)};
                           },
                           statusWithSize(4096)});
    DoipClient client;
    std::string why;
    ASSERT_TRUE(client.connect(settingsFor(entity), why)) << why;
    const Bytes request{0x3E, 0x00};
    EXPECT_FALSE(client.send(request.data(), request.size()));
    EXPECT_NE(client.lastError().find("no DoIP acknowledgement"), std::string::npos) << client.lastError();
    EXPECT_TRUE(client.send(request.data(), request.size())) << client.lastError();
}

// The entity's maximum data size covers a diagnostic message's payload (the
// two addresses and the UDS message); without it our own cap stays.
TEST(DoipClientMaxDataSize, NoMessageLargerThanTheEntityTakesIsSent) {
    struct Case {
        const char* name;
        Script script;
        std::size_t largest;
        std::optional<std::uint32_t> mds;
        std::string note;
    };
    const Case cases[] = {
        {"small size", {{}, statusWithSize(260)}, 256, 260u,
         "the DoIP entity takes diagnostic messages of up to 260 bytes"},
        {"size beyond our own cap", {{}, statusWithSize(64u << 20)}, kMaxUdsMessage, 64u << 20, "up to 67108864 bytes"},
        {"without the size", {{}, entityStatusResponse({0x01, 1, 1, std::nullopt})}, kMaxUdsMessage, std::nullopt,
         "the DoIP entity gave no maximum data size (its entity status answer has no maximum data size)"},
        {"no answer", {{}, std::nullopt}, kMaxUdsMessage, std::nullopt, "no entity status answer on UDP port"},
        {"no UDP at all", {{}, std::nullopt, false}, kMaxUdsMessage, std::nullopt, "no entity status answer on UDP port"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Script script = c.script;
        script.onDiagnostic = [](const Diagnostic& d, int) { return std::vector<Bytes>{ack(d.target, d.source)}; };
        ScriptedEntity entity(script);
        DoipClient client;
        std::string why;
        ASSERT_TRUE(client.connect(settingsFor(entity), why)) << why;
        EXPECT_EQ(client.maxMessageSize(), c.largest);
        EXPECT_EQ(client.entityMaxDataSize(), c.mds);
        EXPECT_NE(client.maxDataSizeNote().find(c.note), std::string::npos) << client.maxDataSizeNote();
        if (c.script.udp) {
            EXPECT_EQ(entity.statusRequests(), 1);
        }

        // The largest message goes out whole; one byte more never leaves.
        const std::size_t size = std::min<std::size_t>(c.largest, 70000);
        Bytes request(size + 1, 0x36);
        EXPECT_TRUE(client.send(request.data(), size)) << client.lastError();
        if (c.largest == size) {
            EXPECT_FALSE(client.send(request.data(), size + 1));
            EXPECT_NE(client.lastError().find("a diagnostic message of " + std::to_string(size + 1) + " bytes is more than"),
                      std::string::npos)
                << client.lastError();
            if (c.mds) {
                EXPECT_NE(client.lastError().find("its maximum data size is " + std::to_string(*c.mds) + " bytes, " +
                                                  std::to_string(size + 5) + " with the addresses"),
                          std::string::npos)
                    << client.lastError();
            }
        }
        EXPECT_TRUE(client.send(request.data(), 2)) << "still connected: " << client.lastError();
        client.disconnect();
        EXPECT_EQ(entity.received(), (std::vector<std::size_t>{size + 4, 6})) << "nothing beyond the size reached it";
    }
}
