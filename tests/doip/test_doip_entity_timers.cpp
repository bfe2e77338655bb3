// The simulator's DoIP entity alone, on a clock the test moves: its timers
// to the millisecond, and messages cut anywhere between deliveries, which a
// socket test cannot pin down.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "ecusim/DoipEntity.h"
#include "vehicle/doip/DoipMessage.h"

using namespace brisa::vehicle::doip;
using brisa::ecusim::DoipEntity;
using brisa::ecusim::TimePoint;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

namespace {

constexpr std::uint16_t kTester = 0x0E00, kEcu = 0x1010;

// An entity with a clock of its own and the messages it sends, decoded.
class Bench {
public:
    explicit Bench(brisa::ecusim::EcuConfig config = brisa::ecusim::defaultConfig())
        : entity(std::move(config), t0) {}

    TimePoint at(std::chrono::milliseconds ms) const { return t0 + ms; }
    DoipEntity::ConnectionId connect(std::chrono::milliseconds ms = 0ms) { return entity.connected(at(ms)); }
    void deliver(DoipEntity::ConnectionId id, const Bytes& bytes, std::chrono::milliseconds ms) {
        entity.received(id, bytes, at(ms));
    }
    void tick(std::chrono::milliseconds ms) {
        entity.tick(at(ms));
        entity.settle(at(ms));
    }
    // What the entity sent on the connection since the last look.
    std::vector<Message> sent(DoipEntity::ConnectionId id) {
        StreamDecoder& d = decoders_[id];
        const Bytes bytes = entity.takeOutput(id);
        d.feed(bytes.data(), bytes.size());
        std::vector<Message> out;
        Message m;
        std::uint8_t code = 0;
        while (d.next(m, code) == StreamDecoder::Result::Message) out.push_back(m);
        return out;
    }
    std::vector<std::uint16_t> sentTypes(DoipEntity::ConnectionId id) {
        std::vector<std::uint16_t> types;
        for (const Message& m : sent(id)) types.push_back(m.type);
        return types;
    }
    bool ended(DoipEntity::ConnectionId id) {
        for (const auto& e : entity.takeEndings()) endedIds_.push_back(e.id);
        return std::find(endedIds_.begin(), endedIds_.end(), id) != endedIds_.end();
    }
    // Routing activation of the tester address on the connection; the answer's code.
    std::optional<std::uint8_t> activate(DoipEntity::ConnectionId id, std::chrono::milliseconds ms,
                                         std::uint16_t tester = kTester) {
        deliver(id, routingActivationRequest({tester, activation::Default, std::nullopt}), ms);
        for (const Message& m : sent(id))
            if (const auto a = parseRoutingActivationResponse(m.payload);
                a && m.type == static_cast<std::uint16_t>(PayloadType::RoutingActivationResponse))
                return a->code;
        return std::nullopt;
    }

    const TimePoint t0 = brisa::ecusim::Clock::now();
    DoipEntity entity;

private:
    std::map<DoipEntity::ConnectionId, StreamDecoder> decoders_;
    std::vector<DoipEntity::ConnectionId> endedIds_;
};

constexpr auto kAliveCheck = static_cast<std::uint16_t>(PayloadType::AliveCheckRequest);

brisa::ecusim::EcuConfig withAliveCheck(std::chrono::milliseconds period) {
    auto c = brisa::ecusim::defaultConfig();
    c.doip.aliveCheck = period;
    return c;
}

}  // namespace

// The alive check goes out when its period is over, not a millisecond
// earlier; the tester then has 500 ms to answer, and an answer restarts the period.
TEST(DoipEntityTimers, TheAliveCheckComesOnTimeAndAnUnansweredOneEndsTheConnectionAfter500Ms) {
    Bench b(withAliveCheck(1000ms));
    const auto id = b.connect();
    ASSERT_EQ(b.activate(id, 10ms), activation::Success);
    EXPECT_EQ(b.entity.deadline(), b.at(1010ms));

    b.tick(1009ms);
    EXPECT_TRUE(b.sentTypes(id).empty()) << "not due yet";
    b.tick(1010ms);
    EXPECT_EQ(b.sentTypes(id), std::vector<std::uint16_t>{kAliveCheck});
    EXPECT_EQ(b.entity.deadline(), b.at(1510ms)) << "the answer's deadline";

    // Answered: the next check a period after the first.
    b.deliver(id, aliveCheckResponse(kTester), 1200ms);
    b.tick(2009ms);
    EXPECT_TRUE(b.sentTypes(id).empty());
    b.tick(2010ms);
    EXPECT_EQ(b.sentTypes(id), std::vector<std::uint16_t>{kAliveCheck});

    // Unanswered: open until the 500 ms are over, then ended without more output.
    b.tick(2509ms);
    EXPECT_FALSE(b.ended(id));
    b.tick(2510ms);
    EXPECT_TRUE(b.ended(id));
    EXPECT_TRUE(b.entity.connections().empty());
    EXPECT_FALSE(b.entity.activeConnection());
    EXPECT_EQ(b.entity.counts()["alive_checks_sent"], 2);
    EXPECT_EQ(b.entity.counts()["alive_checks_answered"], 1);
}

// A second tester's activation waits for the alive check of the active one:
// an answer keeps the socket with the first (the second is refused and ended
// after its answer), silence for the activation's alive check time hands it over.
TEST(DoipEntityTimers, ASecondActivationWaitsForTheActiveTestersAliveCheck) {
    for (const bool firstAnswers : {true, false}) {
        SCOPED_TRACE(firstAnswers ? "the active tester answers" : "the active tester is silent");
        auto config = brisa::ecusim::defaultConfig();
        config.doip.activationAliveCheck = 300ms;
        Bench b(config);
        const auto first = b.connect();
        ASSERT_EQ(b.activate(first, 0ms), activation::Success);
        const auto second = b.connect(100ms);
        EXPECT_EQ(b.activate(second, 100ms, 0x0E01), std::nullopt) << "no answer while the first is checked";
        EXPECT_EQ(b.sentTypes(first), std::vector<std::uint16_t>{kAliveCheck});
        EXPECT_EQ(b.entity.deadline(), b.at(400ms));
        if (firstAnswers) {
            b.deliver(first, aliveCheckResponse(kTester), 250ms);
            const auto answer = b.sent(second);
            ASSERT_EQ(answer.size(), 1u);
            EXPECT_EQ(parseRoutingActivationResponse(answer[0].payload)->code, activation::AllSocketsActive);
            EXPECT_TRUE(b.ended(second));
            b.tick(400ms);
            EXPECT_FALSE(b.ended(first));
            EXPECT_EQ(b.entity.activeConnection(), first);
        } else {
            b.tick(399ms);
            EXPECT_FALSE(b.ended(first));
            b.tick(400ms);
            EXPECT_TRUE(b.ended(first));
            const auto answer = b.sent(second);
            ASSERT_EQ(answer.size(), 1u);
            EXPECT_EQ(parseRoutingActivationResponse(answer[0].payload)->code, activation::Success);
            EXPECT_EQ(b.entity.activeConnection(), second);
        }
    }
}

// Without an activation a connection ends after the initial inactivity
// time, a TLS handshake counting from the connect and the activation from
// the handshake's end; an activated one after the general inactivity time.
TEST(DoipEntityTimers, EachInactivityTimeEndsItsConnectionOnTheMillisecond) {
    auto config = brisa::ecusim::defaultConfig();
    config.doip.initialInactivity = 2000ms;
    config.doip.generalInactivity = 5000ms;
    Bench b(config);
    const auto idle = b.connect(0ms);
    const auto tls = b.entity.connected(b.at(0ms), true);
    const auto tlsDone = b.entity.connected(b.at(0ms), true);
    b.entity.handshakeDone(tlsDone, b.at(1500ms));
    const auto active = b.connect(0ms);
    ASSERT_EQ(b.activate(active, 100ms), activation::Success);
    const struct {
        std::chrono::milliseconds at;
        std::vector<DoipEntity::ConnectionId> ids;
    } ends[] = {{2000ms, {idle, tls}}, {3500ms, {tlsDone}}, {5100ms, {active}}};
    for (const auto& e : ends) {
        SCOPED_TRACE(e.at.count());
        b.tick(e.at - 1ms);
        for (const auto id : e.ids) EXPECT_FALSE(b.ended(id)) << id;
        b.tick(e.at);
        for (const auto id : e.ids) EXPECT_TRUE(b.ended(id)) << id;
    }
    EXPECT_TRUE(b.entity.connections().empty());
}

// A request cut at every byte between two deliveries gets the same
// acknowledgement and answer as one delivered whole.
TEST(DoipEntityTimers, AMessageCutAnywhereBetweenDeliveriesIsServedAsWhole) {
    const Bytes request = diagnosticMessage(kTester, kEcu, Bytes{0x10, 0x03});
    std::vector<Message> whole;
    for (std::size_t cut = 0; cut <= request.size(); ++cut) {
        SCOPED_TRACE(cut);
        Bench b;
        const auto id = b.connect();
        ASSERT_EQ(b.activate(id, 0ms), activation::Success);
        const Bytes first(request.begin(), request.begin() + static_cast<std::ptrdiff_t>(cut));
        const Bytes rest(request.begin() + static_cast<std::ptrdiff_t>(cut), request.end());
        b.deliver(id, first, 1ms);
        if (cut < request.size()) {
            EXPECT_TRUE(b.sent(id).empty()) << "nothing before the message is whole";
        }
        b.deliver(id, rest, 2ms);
        b.tick(1000ms);
        const auto got = b.sent(id);
        ASSERT_EQ(got.size(), 2u);
        EXPECT_EQ(got[0].type, static_cast<std::uint16_t>(PayloadType::DiagnosticAck));
        const auto answer = parseDiagnostic(got[1].type, got[1].payload);
        ASSERT_TRUE(answer);
        EXPECT_EQ(Bytes(answer->data.begin(), answer->data.begin() + 2), (Bytes{0x50, 0x03}));
        if (cut == 0) whole = got;
        for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].payload, whole[i].payload);
        EXPECT_FALSE(b.ended(id));
    }
}
