// The DoIP client's connection life-cycle against entities the test plays:
// routing activation answers (and their absence) with aborts during the
// connect, TLS peers that break off while SIGPIPE has its default action, and
// an entity that floods alive checks and reads nothing.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <thread>

#include "DoipSim.h"
#include "HostileEntity.h"
#include "vehicle/doip/DoipClient.h"

using namespace brisa::vehicle::doip;
using namespace std::chrono_literals;
using doiptest::HostileEntity;
using doiptest::Peer;
using Bytes = std::vector<std::uint8_t>;

namespace {

DoipSettings settingsFor(const HostileEntity& e) {
    DoipSettings s;
    s.address = "127.0.0.1";
    s.port = e.port();
    return s;
}

std::vector<std::uint8_t> activationAnswer(std::uint8_t code, std::uint16_t tester = 0x0E00) {
    return routingActivationResponse({tester, 0x1010, code, std::nullopt});
}

void activate(Peer& p) {
    if (p.expect(PayloadType::RoutingActivationRequest)) p.send(activationAnswer(activation::Success));
}

// Takes the connection and says nothing, reads nothing.
void silent(Peer& p) {
    while (!p.stopping()) std::this_thread::sleep_for(20ms);
}

// "Confirmation required" every 1.5 s and never a final answer.
void confirmationForever(Peer& p) {
    if (!p.expect(PayloadType::RoutingActivationRequest)) return;
    Message m;
    do {
        if (!p.send(activationAnswer(activation::ConfirmationRequired))) return;
    } while (p.next(m, 1500) != Peer::Got::Closed);
}

// Alive check requests as fast as the socket takes them, and nothing read.
void floodAliveChecks(Peer& p) {
    activate(p);
    const auto request = aliveCheckRequest();
    while (!p.stopping() && p.send(request)) {
    }
}

// Death tests re-run the test in a fresh process, so the child has no threads of the parent.
void childInFreshProcess() {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
}

}  // namespace

TEST(DoipActivation, EachAnswerOrAnAbortEndsTheConnectWithItsReason) {
    e2e::TempDir dir;
    ASSERT_EQ(doiptest::makeTestCertificates(dir.path()), "");
    struct Case {
        const char* name;
        HostileEntity::Script script;
        std::chrono::milliseconds abortAfter;  // 0: no abort
        bool tls;
        bool connects;
        std::string error;
    };
    const Case cases[] = {
        {"confirmation required every 1.5 s", confirmationForever, 0ms, false, false,
         "no final routing activation answer within " + std::to_string(kActivationDeadline.count()) + " ms"},
        {"confirmed a second later",
         [](Peer& p) {
             if (!p.expect(PayloadType::RoutingActivationRequest)) return;
             p.send(activationAnswer(activation::ConfirmationRequired));
             std::this_thread::sleep_for(1s);
             p.send(activationAnswer(activation::Success));
         },
         0ms, false, true, ""},
        {"answered for another tester",
         [](Peer& p) {
             if (p.expect(PayloadType::RoutingActivationRequest))
                 p.send(activationAnswer(activation::Success, 0x0E01));
         },
         0ms, false, false, "routing activation answered for the tester address 0x0E01, not for ours (0x0E00)"},
        {"aborted while the confirmation is awaited", confirmationForever, 300ms, false, false,
         "aborted while connecting to 127.0.0.1:"},
        {"aborted while the entity is silent", silent, 300ms, false, false,
         "aborted while connecting to 127.0.0.1:"},
        {"aborted during a TLS handshake the entity never answers", silent, 300ms, true, false,
         "aborted while connecting to 127.0.0.1:"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HostileEntity entity(c.script);
        DoipSettings s = settingsFor(entity);
        if (c.tls) {
            s.tls = true;
            s.caFile = (dir.path() / "ca.pem").string();
        }
        DoipClient client;
        std::jthread aborter;
        if (c.abortAfter > 0ms)
            aborter = std::jthread([&] {
                std::this_thread::sleep_for(c.abortAfter);
                client.abort();
            });
        std::string why;
        const bool connected = client.connect(s, why);
        EXPECT_EQ(connected, c.connects) << why;
        if (!c.connects) {
            EXPECT_NE(why.find(c.error), std::string::npos) << why;
            EXPECT_EQ(client.lastError(), why);
        }
        aborter = {};
        client.disconnect();
    }
}

namespace {

struct TlsCase {
    const char* name;
    HostileEntity::Script script;
    int maxVersion;  // of the entity; 0 its default
    bool connects;
};

// In a process that never ignored SIGPIPE: connect, then send until a send
// fails, then disconnect. 0 when it went as the case says, with the reason on stderr.
int breakOffRun(const TlsCase& c) {
    ::signal(SIGPIPE, SIG_DFL);
    ::alarm(30 * BRISA_TEST_SLOWDOWN);
    e2e::TempDir dir;
    if (doiptest::makeTestCertificates(dir.path()) != "") return 10;
    const auto p = [&](const char* name) { return (dir.path() / name).string(); };
    int rc = 0;
    {
        HostileEntity entity(c.script, {p("ecu.pem"), p("ecu.key"), c.maxVersion});
        DoipSettings s = settingsFor(entity);
        s.tls = true;
        s.caFile = p("ca.pem");
        DoipClient client;
        std::string why;
        const bool connected = client.connect(s, why);
        if (!connected) {
            std::fprintf(stderr, "connect: %s\n", why.c_str());
            rc = c.connects ? 11 : 0;
        } else {
            const Bytes tp{0x3E, 0x00};
            bool sent = true;
            for (int i = 0; i < 50 && sent; ++i) {
                sent = client.send(tp.data(), tp.size());
                std::this_thread::sleep_for(20ms);
            }
            std::fprintf(stderr, "send: %s\n", client.lastError().c_str());
            rc = sent ? 12 : c.connects ? 0 : 13;
        }
        client.disconnect();
    }
    std::fflush(stderr);
    return rc;
}

}  // namespace

TEST(DoipTlsPeers, ABrokenOffOrOutdatedPeerEndsWithAReasonNotASignal) {
    childInFreshProcess();
    const TlsCase cases[] = {
        {"reset right after the activation",
         [](Peer& p) {
             activate(p);
             std::this_thread::sleep_for(100ms);  // the answer read before the reset
             p.reset();
         },
         0, true},
        {"reset while a request waits for its acknowledgement",
         [](Peer& p) {
             activate(p);
             if (p.expect(PayloadType::DiagnosticMessage)) p.reset();
         },
         0, true},
        {"a server of TLS 1.1 at most", [](Peer&) {}, TLS1_1_VERSION, false},
    };
    const char* reasons[] = {"send: the DoIP entity closed the connection",
                             "send: the DoIP entity closed the connection",
                             "connect: TLS: the DoIP entity at 127.0.0.1 offers no TLS version of 1.2 or later"};
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EXIT(std::exit(breakOffRun(cases[i])), testing::ExitedWithCode(0), reasons[i]);
    }
}

namespace {

enum class FloodEnd { Disconnect, AbortDuringSend, KeepAliveThenDisconnect };

// Against an entity that floods alive checks and reads nothing, each way of
// ending returns; a hang is ended by SIGALRM. 0 when it went as expected.
int floodRun(FloodEnd end) {
    ::alarm(30 * BRISA_TEST_SLOWDOWN);
    int rc = 0;
    {
        HostileEntity entity(floodAliveChecks, {}, 4096);
        DoipClient client;
        std::string why;
        if (!client.connect(settingsFor(entity), why)) {
            std::fprintf(stderr, "connect: %s\n", why.c_str());
            return 20;
        }
        // Long enough for both sides' buffers to fill.
        std::this_thread::sleep_for(500ms);
        switch (end) {
        case FloodEnd::Disconnect: break;
        case FloodEnd::AbortDuringSend: {
            std::jthread aborter([&] {
                std::this_thread::sleep_for(300ms);
                client.abort();
            });
            const Bytes block(0x10000, 0x36);
            if (client.send(block.data(), block.size())) rc = 21;
            std::fprintf(stderr, "send: %s\n", client.lastError().c_str());
            break;
        }
        case FloodEnd::KeepAliveThenDisconnect:
            client.startKeepAlive();
            std::this_thread::sleep_for(kKeepAlivePeriod + 500ms);
            break;
        }
        client.disconnect();
    }
    std::fflush(stderr);
    return rc;
}

}  // namespace

TEST(DoipAliveCheckFlood, DisconnectAndAbortEndWhileTheEntityFloodsAndReadsNothing) {
    childInFreshProcess();
    for (const FloodEnd end : {FloodEnd::Disconnect, FloodEnd::AbortDuringSend, FloodEnd::KeepAliveThenDisconnect}) {
        SCOPED_TRACE(static_cast<int>(end));
        EXPECT_EXIT(std::exit(floodRun(end)), testing::ExitedWithCode(0), "");
    }
}

// The reader gives up on an entity that takes no alive check answer, and says so.
TEST(DoipAliveCheckFlood, AnEntityThatTakesNoAnswerLosesTheConnectionWithTheReason) {
    HostileEntity entity(floodAliveChecks, {}, 4096);
    DoipClient client;
    std::string why;
    ASSERT_TRUE(client.connect(settingsFor(entity), why)) << why;
    const auto deadline = std::chrono::steady_clock::now() + 20s * BRISA_TEST_SLOWDOWN;
    while (client.connected() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(client.connected());
    EXPECT_NE(client.lastError().find("the DoIP entity takes no data"), std::string::npos) << client.lastError();
    const Bytes tp{0x3E, 0x00};
    EXPECT_FALSE(client.send(tp.data(), tp.size()));
    client.disconnect();
}

namespace {

// A UDP socket on the entity's port that hears the entity status request and
// calls onRequest, never answering: the wait after the activation.
class StatusListener {
public:
    StatusListener(std::uint16_t port, std::function<void()> onRequest)
        : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        thread_ = std::jthread([this, onRequest = std::move(onRequest)](std::stop_token stop) {
            while (!stop.stop_requested()) {
                pollfd p{fd_, POLLIN, 0};
                if (::poll(&p, 1, 20) <= 0) continue;
                std::uint8_t buffer[64];
                if (::recv(fd_, buffer, sizeof buffer, 0) > 0) onRequest();
            }
        });
    }
    ~StatusListener() {
        thread_ = {};
        ::close(fd_);
    }
    bool bound() const { return bound_; }

private:
    int fd_;
    bool bound_ = false;
    std::jthread thread_;
};

}  // namespace

// One abort, whenever it comes from just before connect() on, ends that
// connect and every later one until the caller clears it for a new attempt.
TEST(DoipActivation, OneAbortAtAnyMomentOfTheConnectStaysUntilCleared) {
    enum class When { BeforeConnect, OnAccept, OnActivationRequest, WhileStatusAwaited };
    const struct {
        const char* name;
        When when;
    } cases[] = {
        {"before connect() began", When::BeforeConnect},
        {"when the entity took the connection", When::OnAccept},
        {"when the activation request arrived", When::OnActivationRequest},
        {"after the activation, while the entity status is awaited", When::WhileStatusAwaited},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DoipClient client;
        const When when = c.when;
        HostileEntity entity([&client, when](Peer& p) {
            if (when == When::OnAccept) client.abort();
            if (!p.expect(PayloadType::RoutingActivationRequest)) return;
            if (when == When::OnActivationRequest) client.abort();
            p.send(activationAnswer(activation::Success));
        });
        std::optional<StatusListener> status;
        if (when == When::WhileStatusAwaited) {
            status.emplace(entity.port(), [&client] { client.abort(); });
            ASSERT_TRUE(status->bound());
        }
        if (when == When::BeforeConnect) client.abort();

        std::string why;
        EXPECT_FALSE(client.connect(settingsFor(entity), why));
        EXPECT_NE(why.find("aborted while connecting to 127.0.0.1:"), std::string::npos) << why;
        EXPECT_TRUE(client.abortRequested()) << "the abort outlives the connect it ended";
        EXPECT_FALSE(client.connected());
        if (when == When::BeforeConnect) {
            EXPECT_EQ(entity.accepted(), 0) << "nothing reached the entity";
        }

        const int taken = entity.accepted();
        why.clear();
        EXPECT_FALSE(client.connect(settingsFor(entity), why)) << "not cleared yet";
        EXPECT_NE(why.find("aborted while connecting"), std::string::npos) << why;
        EXPECT_EQ(entity.accepted(), taken);

        status.reset();
        HostileEntity next(activate);
        client.clearAbort();
        why.clear();
        EXPECT_TRUE(client.connect(settingsFor(next), why)) << why;
        EXPECT_TRUE(client.connected());
        client.disconnect();
    }
}

// An abort while discovery waits for an identification answer ends that wait, not only the connect after it.
TEST(DoipActivation, AnAbortDuringDiscoveryEndsItsWait) {
    DoipClient client;
    HostileEntity entity(activate);
    // Hears the identification request and never answers it.
    StatusListener silent(entity.port(), [&client] { client.abort(); });
    ASSERT_TRUE(silent.bound());
    DoipSettings s = settingsFor(entity);
    s.discover = true;
    const auto t0 = std::chrono::steady_clock::now();
    std::string why;
    EXPECT_FALSE(client.connect(s, why));
    EXPECT_NE(why.find("aborted while connecting to 127.0.0.1:"), std::string::npos) << why;
    EXPECT_LT(std::chrono::steady_clock::now() - t0, kCtrlTimeout) << "ended before discovery's own wait";
    EXPECT_EQ(entity.accepted(), 0);
}
