#pragma once
// The tester's side of DoIP (ISO 13400-2): discovery over UDP, a TCP (or TLS)
// connection with routing activation, diagnostic messages with their
// acknowledgements, alive checks answered, and the same abort and keep-alive
// semantics as PassThruChannel.
//
// Threads: a reader thread owns the receiving side from connect to
// disconnect. It answers alive checks at once, hands acknowledgements to the
// senders waiting for them (in the order the messages went out) and queues
// the ECU's diagnostic messages for read(). The job thread and the keep-alive
// thread send; ioMutex_ keeps their messages whole and in ticket order. An
// acknowledgement goes to the oldest waiting message whose target is its
// source and whose source (ours) is its target (the keep-alive's and the
// job's do not mix). One that matches no waiting message, and no message
// given up on, fails every waiting message with what it was: the entity
// acknowledged something we did not send, so none of ours counts as taken.
//
// Size: after the activation the entity's status (UDP 0x4001) gives its
// maximum data size; no diagnostic message larger than it is sent. An entity
// that does not answer within A_DoIP_Ctrl, or answers without the size,
// leaves our own 1 MiB cap in force (maxDataSizeNote() says which).
//
// No write waits without bound: a message gets kSendWindow, the reader's
// answers A_DoIP_Ctrl, and abort() or disconnect() end any wait at once. A
// write that did not finish closes the connection (the stream is out of step
// then), so an entity that stops reading cannot hold the reader, the job or
// disconnect(). No call raises SIGPIPE, over TLS either.
//
// Files: the byte stream (TCP or TLS, cancellable bounded waits) is
// DoipStream, UDP discovery and the entity status DoipDiscovery, routing
// activation DoipActivation; this class composes them with the reader, the
// acknowledgement bookkeeping, abort and keep-alive.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "models/Models.h"
#include "vehicle/doip/DoipMessage.h"

namespace brisa::vehicle::doip {

namespace detail {
class DoipStream;
}

struct DoipSettings {
    std::string address;          // entity IP or host name; with discover: where to send the request (empty: broadcast)
    bool discover = false;        // find the entity by vehicle identification first
    std::string interfaceName;    // broadcast on this interface
    std::uint16_t port = kPort;
    std::uint16_t testerAddress = 0x0E00;
    std::uint16_t ecuAddress = 0;  // 0: the entity's address from the activation answer
    std::uint16_t functionalAddress = 0xE400;
    std::uint8_t activationType = activation::Default;
    bool tls = false;
    std::string caFile;  // PEM file of the CA the entity's certificate must chain to
};

struct DoipEntity {
    std::string address;
    std::uint16_t port = kPort;
    std::string vin;
    std::uint16_t logicalAddress = 0;
    std::string eid, gid;  // hex text
};

// Vehicle identification: the request goes to target (empty: the broadcast
// address, of interfaceName when given) on port; every announcement that
// comes within `wait` is listed once. Empty with why when none came.
std::vector<DoipEntity> discover(const std::string& target, const std::string& interfaceName, std::uint16_t port,
                                 std::chrono::milliseconds wait, std::string& why);

// The vehicle announcements entities send on their own when they come up,
// heard on UDP `port` (13400, where testers listen) for `wait`; each entity
// once. Empty with why when none came or the port cannot be listened on.
std::vector<DoipEntity> listenForAnnouncements(std::uint16_t port, std::chrono::milliseconds wait, std::string& why);

// ISO 13400-2 timings the client keeps.
inline constexpr std::chrono::milliseconds kCtrlTimeout{2000};        // A_DoIP_Ctrl: acks, routing activation
inline constexpr std::chrono::milliseconds kInitialInactivity{2000};  // T_TCP_Initial_Inactivity: connect to activation
inline constexpr std::chrono::milliseconds kKeepAlivePeriod{2000};    // functional Tester Present, as on CAN
// The whole routing activation, a "confirmation required" wait included:
// five A_DoIP_Ctrl, so an entity that never confirms cannot hold the connect.
inline constexpr std::chrono::milliseconds kActivationDeadline{5 * kCtrlTimeout};

class DoipClient {
public:
    DoipClient();
    ~DoipClient();
    DoipClient(const DoipClient&) = delete;
    DoipClient& operator=(const DoipClient&) = delete;

    // TCP (or TLS) connection and routing activation; a connection still open
    // is closed first. An abort requested before the call or at any moment of
    // it ends it ("aborted while connecting to ..."), and the next ones, until
    // clearAbort() or disconnect().
    bool connect(const DoipSettings& settings, std::string& why);
    // connect() again with the settings of the last one that succeeded (after
    // the entity closed the connection); false with why when there is none.
    bool reconnect(std::string& why);
    // Physical, to the ECU; true once the entity acknowledged it. Answers left
    // unread from earlier requests are dropped first.
    bool send(const std::uint8_t* data, std::size_t length);
    // To the functional address; leaves unread answers alone.
    bool sendFunctional(const std::uint8_t* data, std::size_t length);
    // The next diagnostic message from the ECU. Throws ReceiveBufferTooSmall
    // when it does not fit in capacity (the message is consumed).
    bool read(std::uint8_t* buffer, std::size_t capacity, std::size_t& length, std::uint16_t timeoutMs);
    // Closes the connection, stops the keep-alive, clears the abort flag;
    // DEVICE_FAILED when nothing was connected.
    DeviceStatus disconnect();
    void startKeepAlive();
    void stopKeepAlive();
    // Every later send, read and connect() fails at once until clearAbort()
    // or disconnect(); a connect() under way, and a write waiting for the
    // entity to take data, end too. One call is enough, whenever it comes.
    void abort();
    bool abortRequested() const { return aborted_; }
    // Sends, reads and connects work again; the connection is left as it is.
    // A caller clears it when it starts an attempt of its own (a new job), so
    // that an abort from then on sticks.
    void clearAbort();
    std::string lastError() const;

    bool connected() const;
    // The ECU's logical address in use (the activation answer's when settings gave 0).
    std::uint16_t ecuAddress() const { return ecuAddress_; }
    // The largest UDS message (service id included) send() takes on this
    // connection: the entity's maximum data size less the two addresses,
    // within our own cap.
    std::size_t maxMessageSize() const { return maxUdsMessage_; }
    // The maximum data size from the entity's status answer; nullopt when it gave none.
    std::optional<std::uint32_t> entityMaxDataSize() const;
    // How maxMessageSize() was found, in words for a trace line.
    std::string maxDataSizeNote() const;

private:
    struct Ticket {
        std::uint16_t target = 0;
        bool done = false;
        bool ack = false;
        std::string why;  // when not ack: the reason, set by whoever ended the wait
    };

    bool sendTo(std::uint16_t target, const std::uint8_t* data, std::size_t length, bool clearAnswers);
    // Under ioMutex_. A write that does not finish within `within` (or is
    // cancelled) closes the connection.
    bool writeLocked(const std::vector<std::uint8_t>& bytes, std::chrono::milliseconds within = kSendWindow);
    bool connectOnce(const DoipSettings& settings, std::string& why);
    // disconnect() without clearing the abort.
    DeviceStatus closeConnection();
    void syncCancelLocked();  // under cancelMutex_
    void readerBody();
    void dispatch(const Message& m);
    void acknowledged(const Message& m);  // under stateMutex_
    void askMaxDataSize(const DoipSettings& settings);
    void closeWith(const std::string& reason);
    void setError(const std::string& text);
    void keepAliveBody();

    std::unique_ptr<detail::DoipStream> stream_;
    // Of the last successful connect; connect and reconnect run on one thread at a time.
    std::optional<DoipSettings> lastSettings_;
    StreamDecoder decoder_;  // the connecting thread's until the reader starts, then the reader's
    std::uint16_t testerAddress_ = 0x0E00;
    std::uint16_t ecuAddress_ = 0;
    std::uint16_t functionalAddress_ = 0xE400;

    std::mutex ioMutex_;  // writes, and with TLS every call into the session
    bool writeFailed_ = false;  // under ioMutex_: the stream is out of step
    mutable std::mutex stateMutex_;
    std::condition_variable changed_;
    // Counts every change changed_ announces. On a fast link an acknowledgement
    // or answer comes within microseconds: the job thread looks for it a short
    // while before it sleeps, saving a sleep and wake per message.
    std::atomic<std::uint64_t> changes_{0};
    static constexpr std::chrono::microseconds kSpinBeforeSleep{50};
    void notifyChanged();
    void spinForChange(std::uint64_t seen) const;
    std::deque<std::shared_ptr<Ticket>> pending_;   // under stateMutex_
    // Targets of messages whose acknowledgement timed out, oldest first: a
    // late one is theirs, not a stranger's.
    std::deque<std::uint16_t> abandoned_;            // under stateMutex_
    std::atomic<std::size_t> maxUdsMessage_{kMaxUdsMessage};
    std::optional<std::uint32_t> entityMaxDataSize_;  // under stateMutex_
    std::string maxDataSizeNote_;                     // under stateMutex_
    std::deque<std::vector<std::uint8_t>> answers_;  // under stateMutex_
    bool closed_ = true;                             // under stateMutex_
    std::string closeReason_;                        // under stateMutex_
    std::string refusedNote_;                        // under stateMutex_: the last message we NACKed, for a timeout
    std::string lastError_;                          // under stateMutex_
    std::atomic<bool> aborted_{false};

    // Long enough for the largest message on a slow link; the ack has its own A_DoIP_Ctrl.
    static constexpr std::chrono::milliseconds kSendWindow = 5 * kCtrlTimeout;

    std::thread reader_;
    int wakeFd_ = -1;  // eventfd that ends the reader
    // Readable exactly while an abort or a disconnect is under way: it ends
    // the connect's waits and any write waiting for the entity to take data.
    int cancelFd_ = -1;
    std::mutex cancelMutex_;
    bool closing_ = false;          // under cancelMutex_
    bool cancelSignalled_ = false;  // under cancelMutex_

    std::mutex keepAliveMutex_;  // start and stop
    std::mutex keepAliveWaitMutex_;
    std::condition_variable keepAliveWake_;
    bool keepAliveStop_ = false;  // under keepAliveWaitMutex_
    std::thread keepAlive_;
};

}  // namespace brisa::vehicle::doip
