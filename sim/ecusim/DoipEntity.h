#pragma once
// The virtual ECU's DoIP entity without sockets: what testers' connections
// deliver and UDP datagrams go in with the time, what to send and which
// connections to end come out, as UdsServer::handle does for UDS. Routing
// activation (one activated tester; a second one waits for the first one's
// alive check), alive checks, initial and general inactivity, the TLS
// handshake's time limit, diagnostic messages with their acknowledgements and
// the DoIP faults of the configuration are all here; the poll loop
// (DoipServer.cpp) only carries bytes and asks for the timers at deadline().
//
// Every call takes the time as `now`; nothing here reads a clock, blocks or
// starts a thread. Output for a connection waits in takeOutput(); a
// connection the entity ended is listed once by takeEndings() and gets
// nothing more. Warnings (a tester dropped for a fault, say) go to stderr as
// the program prints them; verbose lines only when asked for.
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ecusim/EcuConfig.h"
#include "ecusim/UdsServer.h"
#include "vehicle/doip/DoipMessage.h"

namespace brisa::ecusim {

class DoipEntity {
public:
    using ConnectionId = std::uint64_t;
    using Bytes = std::vector<std::uint8_t>;

    DoipEntity(EcuConfig config, TimePoint now, bool verbose = false);
    ~DoipEntity();
    DoipEntity(const DoipEntity&) = delete;
    DoipEntity& operator=(const DoipEntity&) = delete;

    // A tester's TCP connection; handshaking while its TLS handshake goes on
    // (it must end within the initial inactivity time).
    ConnectionId connected(TimePoint now, bool handshaking = false);
    void handshakeDone(ConnectionId id, TimePoint now);
    // Bytes the connection delivered, in any slices.
    void received(ConnectionId id, std::span<const std::uint8_t> bytes, TimePoint now);
    // The connection is gone from the loop's side (closed, failed, answers left unread).
    void closed(ConnectionId id, const std::string& why, TimePoint now);
    // One UDP datagram; the answer to its sender, if any.
    std::optional<Bytes> datagram(std::span<const std::uint8_t> bytes, TimePoint now);

    // Timers: answers that fell due, alive checks, inactivity, announcements.
    void tick(TimePoint now);
    // Routing activations that waited for a tester that is gone go ahead.
    void settle(TimePoint now);
    // The next moment tick() has something to do; nullopt: nothing planned.
    std::optional<TimePoint> deadline() const;

    // What to send on the connection, oldest first (moved out).
    Bytes takeOutput(ConnectionId id);
    struct Ending {
        ConnectionId id;
        bool sendOutputFirst;  // a refusal: its last words go out before the close
    };
    // Connections the entity ended since the last call.
    std::vector<Ending> takeEndings();
    // Open connections, in the order they came.
    std::vector<ConnectionId> connections() const;
    // The connection diagnostic messages are served on.
    std::optional<ConnectionId> activeConnection() const;

    // Vehicle announcements from `first` on (A_DoIP_Announce_Num, A_DoIP_Announce_Interval apart).
    void announceFrom(TimePoint first);
    // Announcements that fell due, for the configured address.
    std::vector<Bytes> takeAnnouncements();
    void announcementSent();

    // An ECU reset was answered and every answer is out of the entity: time to write the output.
    bool resetDue() const;
    // Memory and report into dir (none when empty); false with why. Clears resetDue().
    bool writeOutput(const std::string& dir, const char* reason, TimePoint now, std::string& why);

    // The largest payload taken from a tester.
    std::size_t maxPayload() const;
    // The counts of the report's "doip" section.
    const nlohmann::json& counts() const { return counts_; }

private:
    struct Tester;
    Tester* find(ConnectionId id);
    void log(const std::string& line) const;
    void count(const char* key);
    Tester* active();
    const Tester* active() const;
    std::uint8_t openSockets() const;
    vehicle::doip::VehicleAnnouncement announcement() const;
    void drop(Tester& t, const std::string& why, bool sendOutputFirst = false);
    void queue(Tester& t, const Bytes& bytes);
    void message(Tester& t, const vehicle::doip::Message& m);
    bool knownTester(std::uint16_t address) const;
    void answerActivation(Tester& t, std::uint16_t source, std::uint8_t code);
    void activation(Tester& t, const vehicle::doip::Message& m);
    void sendAliveCheck(Tester& t, std::chrono::milliseconds answerWithin);
    void aliveCheckAnswered(Tester& t);
    const DoipFaultConfig* faultFor(std::span<const std::uint8_t> data);
    void diagnostic(Tester& t, const vehicle::doip::Message& m);
    void reap();

    DoipConfig d_;
    UdsServer server_;
    bool verbose_;
    TimePoint now_;
    ConnectionId nextId_ = 1;
    std::vector<std::unique_ptr<Tester>> testers_;
    std::vector<Ending> endings_;
    unsigned announcementsLeft_ = 0;
    TimePoint nextAnnouncement_{};
    std::vector<Bytes> announcements_;
    // The job of the active tester.
    unsigned blocks_ = 0;
    std::deque<Answer> answers_;
    std::vector<unsigned> faultMatches_;
    bool resetPending_ = false;
    nlohmann::json counts_ = nlohmann::json::object();
};

}  // namespace brisa::ecusim
