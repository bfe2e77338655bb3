#include "vehicle/doip/DoipClient.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "vehicle/VehicleInterface.h"
#include "vehicle/doip/DoipActivation.h"
#include "vehicle/doip/DoipDiscovery.h"
#include "vehicle/doip/DoipStream.h"

namespace brisa::vehicle::doip {
namespace {

using detail::Clock;
using detail::msLeft;

// Messages given up on whose late acknowledgements are still recognised.
constexpr std::size_t kAbandonedKept = 16;

// Four digits at least, so 0x1A becomes "0x001A"; with the terminator that takes 7 of the 8 bytes.
std::string hex16(std::uint16_t v) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "0x%04X", v);
    return buf;
}

std::string hex8(std::uint8_t v) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "0x%02X", v);
    return buf;
}

}  // namespace

DoipClient::DoipClient() : cancelFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

DoipClient::~DoipClient() {
    disconnect();
    if (cancelFd_ >= 0) ::close(cancelFd_);
}

void DoipClient::syncCancelLocked() {
    const bool wanted = aborted_ || closing_;
    if (wanted == cancelSignalled_ || cancelFd_ < 0) return;
    std::uint64_t value = 1;
    if (wanted)
        (void)!::write(cancelFd_, &value, sizeof value);
    else
        (void)!::read(cancelFd_, &value, sizeof value);
    cancelSignalled_ = wanted;
}

void DoipClient::clearAbort() {
    std::lock_guard lock(cancelMutex_);
    aborted_ = false;
    syncCancelLocked();
}

std::string DoipClient::lastError() const {
    std::lock_guard lock(stateMutex_);
    return lastError_;
}

void DoipClient::setError(const std::string& text) {
    std::lock_guard lock(stateMutex_);
    lastError_ = text;
}

bool DoipClient::connected() const {
    std::lock_guard lock(stateMutex_);
    return !closed_;
}

bool DoipClient::connect(const DoipSettings& settings, std::string& why) {
    // The abort stays: one that came before this call ends it too.
    closeConnection();
    bool connected = !aborted_ && connectOnce(settings, why);
    if (connected && aborted_) {
        // It came after the last wait it could cut short; the connection is not handed out.
        closeConnection();
        connected = false;
    }
    if (!connected) {
        // An abort meanwhile is the reason, whatever step it cut short.
        if (aborted_)
            why = "aborted while connecting to " +
                  (settings.address.empty() ? std::string("the DoIP entity")
                                            : settings.address + ":" + std::to_string(settings.port));
        setError(why);
        return false;
    }
    return true;
}

bool DoipClient::connectOnce(const DoipSettings& settings, std::string& why) {
    if (settings.tls && settings.caFile.empty()) {
        why = "DoIP over TLS needs a CA file to check the entity's certificate; not connecting without one";
        setError(why);
        return false;
    }
    std::string host = settings.address;
    std::uint16_t port = settings.port;
    std::uint16_t ecu = settings.ecuAddress;
    if (settings.discover) {
        const std::uint16_t udpPort = settings.tls ? kPort : settings.port;
        const auto entities =
            detail::discover(settings.address, settings.interfaceName, udpPort, kCtrlTimeout, why, cancelFd_);
        const auto match = std::find_if(entities.begin(), entities.end(), [&](const DoipEntity& e) {
            return ecu == 0 || e.logicalAddress == ecu;
        });
        if (match == entities.end()) {
            if (!entities.empty()) why = "no DoIP entity with the logical address " + hex16(ecu) + " answered";
            setError(why);
            return false;
        }
        host = match->address;
        if (!settings.tls) port = match->port;
        ecu = match->logicalAddress;
    }
    if (host.empty()) {
        why = "no DoIP entity address given";
        setError(why);
        return false;
    }
    // From the TCP connection on, the entity waits this long for the activation.
    const auto deadline = Clock::now() + kInitialInactivity;
    const int fd = detail::connectTcp(host, port, deadline, cancelFd_, why);
    if (fd < 0) {
        setError(why);
        return false;
    }
    stream_ = std::make_unique<detail::DoipStream>(fd);
    writeFailed_ = false;
    if (settings.tls && !stream_->startTls(host, settings.caFile, deadline, cancelFd_, why)) {
        stream_.reset();
        setError(why);
        return false;
    }
    testerAddress_ = settings.testerAddress;
    functionalAddress_ = settings.functionalAddress;
    ecuAddress_ = ecu;
    decoder_ = StreamDecoder();
    detail::ActivationChannel channel{*stream_, decoder_, ioMutex_,
                                      [this](const std::vector<std::uint8_t>& bytes, std::string& failed) {
                                          if (writeLocked(bytes)) return true;
                                          failed = lastError();
                                          return false;
                                      },
                                      cancelFd_};
    const std::optional<std::uint16_t> entity = detail::activateRouting(channel, settings, why);
    if (!entity) {
        stream_.reset();
        setError(why);
        return false;
    }
    if (ecuAddress_ == 0) ecuAddress_ = *entity;
    askMaxDataSize(settings);
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    {
        std::lock_guard lock(stateMutex_);
        closed_ = false;
        closeReason_.clear();
        refusedNote_.clear();
        answers_.clear();
        pending_.clear();
    }
    reader_ = std::thread([this] { readerBody(); });
    lastSettings_ = settings;
    return true;
}

bool DoipClient::reconnect(std::string& why) {
    if (!lastSettings_) {
        why = "not connected before";
        setError(why);
        return false;
    }
    const DoipSettings settings = *lastSettings_;
    return connect(settings, why);
}

std::optional<std::uint32_t> DoipClient::entityMaxDataSize() const {
    std::lock_guard lock(stateMutex_);
    return entityMaxDataSize_;
}

std::string DoipClient::maxDataSizeNote() const {
    std::lock_guard lock(stateMutex_);
    return maxDataSizeNote_;
}

void DoipClient::askMaxDataSize(const DoipSettings& settings) {
    std::string why;
    const std::optional<EntityStatus> status = detail::askEntityStatus(stream_->fd(), settings.tls, cancelFd_, why);
    std::lock_guard lock(stateMutex_);
    entityMaxDataSize_ = status ? status->maxDataSize : std::nullopt;
    if (entityMaxDataSize_) {
        // The size covers a diagnostic message's payload: the two addresses and the UDS message.
        const std::size_t mds = *entityMaxDataSize_;
        maxUdsMessage_ = mds > 4 ? std::min(mds - 4, kMaxUdsMessage) : 0;
        maxDataSizeNote_ = "the DoIP entity takes diagnostic messages of up to " + std::to_string(mds) +
                           " bytes (maximum data size): UDS messages of up to " + std::to_string(maxUdsMessage_.load()) +
                           " bytes";
    } else {
        maxUdsMessage_ = kMaxUdsMessage;
        maxDataSizeNote_ = "the DoIP entity gave no maximum data size (" + why + "): UDS messages of up to " +
                           std::to_string(kMaxUdsMessage) + " bytes, our own limit";
    }
}

bool DoipClient::writeLocked(const std::vector<std::uint8_t>& bytes, std::chrono::milliseconds within) {
    // After a failed write nothing more goes out, and its reason stays.
    if (!stream_ || writeFailed_) return false;
    std::string why;
    if (stream_->writeAll(bytes.data(), bytes.size(), Clock::now() + within, cancelFd_, why)) return true;
    // A message cut short leaves the stream out of step: the connection is
    // over, and the reader, woken by the shutdown, ends.
    writeFailed_ = true;
    closeWith(why);
    setError(why);
    ::shutdown(stream_->fd(), SHUT_RDWR);
    return false;
}

void DoipClient::readerBody() {
    std::vector<std::uint8_t> buffer(1 << 16);
    for (;;) {
        // Whatever the decoder already holds first (bytes that came with the activation answer).
        for (;;) {
            Message m;
            std::uint8_t code = 0;
            const auto r = decoder_.next(m, code);
            if (r == StreamDecoder::Result::NeedMore) break;
            if (r == StreamDecoder::Result::Message) {
                dispatch(m);
                continue;
            }
            {
                std::lock_guard io(ioMutex_);
                writeLocked(genericNack(code), kCtrlTimeout);
            }
            {
                // Whatever waits for the entity then times out: it says why.
                std::lock_guard lock(stateMutex_);
                refusedNote_ = "; the entity's last message was refused with a generic NACK: " + genericNackName(code);
            }
            if (decoder_.failed()) {
                closeWith("bad DoIP header from the entity: " + genericNackName(code));
                return;
            }
        }
        bool buffered;
        {
            std::lock_guard io(ioMutex_);
            buffered = stream_->pendingTls();
        }
        if (!buffered) {
            pollfd p[2] = {{stream_->fd(), POLLIN, 0}, {wakeFd_, POLLIN, 0}};
            if (::poll(p, 2, -1) < 0 && errno != EINTR) {
                closeWith(std::string("connection failed: ") + std::strerror(errno));
                return;
            }
            if (p[1].revents) return;
            if (!p[0].revents) continue;
        }
        std::string why;
        long n;
        {
            std::lock_guard io(ioMutex_);
            n = stream_->readSome(buffer.data(), buffer.size(), why);
        }
        if (n < 0) {
            closeWith(why);
            return;
        }
        decoder_.feed(buffer.data(), static_cast<std::size_t>(n));
    }
}

void DoipClient::dispatch(const Message& m) {
    switch (static_cast<PayloadType>(m.type)) {
    case PayloadType::AliveCheckRequest: {
        // The entity drops testers that do not answer within T_TCP_Alive_Check.
        // An entity that takes no answer for A_DoIP_Ctrl reads nothing at all:
        // the reader gives up on it rather than wait there.
        std::lock_guard io(ioMutex_);
        writeLocked(aliveCheckResponse(testerAddress_), kCtrlTimeout);
        return;
    }
    case PayloadType::DiagnosticMessage: {
        auto d = parseDiagnostic(m.type, m.payload);
        if (!d || d->source != ecuAddress_ || d->target != testerAddress_) return;
        std::lock_guard lock(stateMutex_);
        answers_.push_back(std::move(d->data));
        notifyChanged();
        return;
    }
    case PayloadType::DiagnosticAck:
    case PayloadType::DiagnosticNack: {
        std::lock_guard lock(stateMutex_);
        acknowledged(m);
        return;
    }
    case PayloadType::GenericNack: {
        std::lock_guard lock(stateMutex_);
        lastError_ = "the DoIP entity refused a message: " +
                     genericNackName(m.payload.empty() ? std::uint8_t{0} : m.payload[0]);
        if (!pending_.empty()) {
            pending_.front()->done = true;
            pending_.front()->why = lastError_;
            pending_.pop_front();
        }
        notifyChanged();
        return;
    }
    default: return;
    }
}

void DoipClient::acknowledged(const Message& m) {
    const bool positive = m.type == static_cast<std::uint16_t>(PayloadType::DiagnosticAck);
    const auto d = parseDiagnostic(m.type, m.payload);
    const auto fail = [&](const std::string& why) {
        for (auto& t : pending_) {
            t->done = true;
            t->why = why;
        }
        pending_.clear();
        notifyChanged();
    };
    // With nothing waiting there is nothing it could wrongly confirm; the
    // decoder has already refused one too short for its addresses and code.
    if (pending_.empty() || !d) return;
    // Its source is the acknowledged message's target, its target our own address.
    const bool ours = d->target == testerAddress_;
    if (ours) {
        // Acknowledgements come in the order the messages went out: a late one for a message given up on is its own.
        if (const auto late = std::find(abandoned_.begin(), abandoned_.end(), d->source); late != abandoned_.end()) {
            abandoned_.erase(late);
            return;
        }
    }
    const auto it = !ours ? pending_.end()
                          : std::find_if(pending_.begin(), pending_.end(),
                                         [&](const std::shared_ptr<Ticket>& t) { return t->target == d->source; });
    if (it == pending_.end()) {
        std::string sent;
        for (const auto& t : pending_) sent += (sent.empty() ? "" : ", ") + hex16(t->target);
        fail(std::string("the DoIP entity sent a ") + (positive ? "positive" : "negative") + " acknowledgement from " +
             hex16(d->source) + " to " + hex16(d->target) + " for no message sent (waiting: from " + sent + " to " +
             hex16(testerAddress_) + ")");
        return;
    }
    Ticket& t = **it;
    t.done = true;
    t.ack = positive && d->code == 0x00;
    if (positive && !t.ack) {
        t.why = "diagnostic message to " + hex16(t.target) + ": the DoIP entity's positive acknowledgement has the code " +
                hex8(d->code) + " instead of 0x00; not taken as acknowledged";
    } else if (!positive) {
        t.why = "diagnostic message to " + hex16(t.target) + " refused by the DoIP entity: " + diagnosticNackName(d->code);
    }
    pending_.erase(it);
    notifyChanged();
}

void DoipClient::closeWith(const std::string& reason) {
    std::lock_guard lock(stateMutex_);
    if (closed_) return;
    closed_ = true;
    closeReason_ = reason;
    lastError_ = reason;
    for (auto& t : pending_) {
        t->done = true;
        t->why = reason;
    }
    pending_.clear();
    notifyChanged();
}

void DoipClient::notifyChanged() {
    changes_.fetch_add(1, std::memory_order_release);
    changed_.notify_all();
}

void DoipClient::spinForChange(std::uint64_t seen) const {
    const auto until = Clock::now() + kSpinBeforeSleep;
    while (changes_.load(std::memory_order_acquire) == seen && Clock::now() < until) std::this_thread::yield();
}

bool DoipClient::sendTo(std::uint16_t target, const std::uint8_t* data, std::size_t length, bool clearAnswers) {
    if (aborted_) return false;
    if (!data || !length) return false;
    if (const std::size_t largest = maxUdsMessage_; length > largest) {
        const auto mds = entityMaxDataSize();
        setError("a diagnostic message of " + std::to_string(length) + " bytes is more than " +
                 (mds ? "the DoIP entity takes (its maximum data size is " + std::to_string(*mds) + " bytes, " +
                            std::to_string(length + 4) + " with the addresses)"
                      : "DoIP carries here (" + std::to_string(largest) + ")") +
                 "; not sent");
        return false;
    }
    auto ticket = std::make_shared<Ticket>();
    ticket->target = target;
    const std::uint64_t seen = changes_.load(std::memory_order_acquire);
    {
        std::lock_guard io(ioMutex_);
        {
            std::lock_guard lock(stateMutex_);
            if (closed_ || aborted_) {
                if (closed_) lastError_ = closeReason_.empty() ? "not connected" : closeReason_;
                return false;
            }
            // Whatever the ECU sent earlier and nobody read must not answer this request.
            if (clearAnswers) answers_.clear();
            pending_.push_back(ticket);
        }
        if (!writeLocked(diagnosticMessage(testerAddress_, target, {data, length}))) {
            std::lock_guard lock(stateMutex_);
            std::erase(pending_, ticket);
            return false;
        }
    }
    spinForChange(seen);
    std::unique_lock lock(stateMutex_);
    const bool done = changed_.wait_for(lock, kCtrlTimeout, [&] { return ticket->done || closed_ || aborted_; });
    if (aborted_ && !ticket->done) return false;
    if (!done) {
        std::erase(pending_, ticket);
        abandoned_.push_back(target);
        if (abandoned_.size() > kAbandonedKept) abandoned_.pop_front();
        lastError_ = "no DoIP acknowledgement from the entity within " + std::to_string(kCtrlTimeout.count()) +
                     " ms for the message to " + hex16(target) + std::exchange(refusedNote_, {});
        return false;
    }
    if (!ticket->done || !ticket->ack) {
        lastError_ = !ticket->why.empty() ? ticket->why : closeReason_;
        return false;
    }
    return true;
}

bool DoipClient::send(const std::uint8_t* data, std::size_t length) {
    return sendTo(ecuAddress_, data, length, true);
}

bool DoipClient::sendFunctional(const std::uint8_t* data, std::size_t length) {
    // No clearing: the keep-alive sends while the job may be waiting for an answer.
    return sendTo(functionalAddress_, data, length, false);
}

bool DoipClient::read(std::uint8_t* buffer, std::size_t capacity, std::size_t& length, std::uint16_t timeoutMs) {
    length = 0;
    if (aborted_) return false;
    std::vector<std::uint8_t> answer;
    {
        const std::uint64_t seen = changes_.load(std::memory_order_acquire);
        std::unique_lock lock(stateMutex_);
        if (answers_.empty() && !closed_ && !aborted_) {
            lock.unlock();
            spinForChange(seen);
            lock.lock();
        }
        changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                          [&] { return !answers_.empty() || closed_ || aborted_; });
        if (aborted_) return false;
        if (answers_.empty()) {
            lastError_ = closed_ ? closeReason_
                                 : "no diagnostic message from " + hex16(ecuAddress_) + " within " +
                                       std::to_string(timeoutMs) + " ms" + std::exchange(refusedNote_, {});
            return false;
        }
        answer = std::move(answers_.front());
        answers_.pop_front();
    }
    if (answer.size() > capacity) throw ReceiveBufferTooSmall();
    std::memcpy(buffer, answer.data(), answer.size());
    length = answer.size();
    return true;
}

DeviceStatus DoipClient::disconnect() {
    const DeviceStatus status = closeConnection();
    clearAbort();
    return status;
}

DeviceStatus DoipClient::closeConnection() {
    {
        // Writes waiting for an entity that takes nothing (the keep-alive's,
        // the reader's) give up, so the joins below end.
        std::lock_guard lock(cancelMutex_);
        closing_ = true;
        syncCancelLocked();
    }
    stopKeepAlive();
    if (reader_.joinable()) {
        const std::uint64_t one = 1;
        (void)!::write(wakeFd_, &one, sizeof one);
        reader_.join();
    }
    if (wakeFd_ >= 0) ::close(wakeFd_);
    wakeFd_ = -1;
    bool wasOpen;
    {
        std::lock_guard lock(stateMutex_);
        wasOpen = !closed_;
        closed_ = true;
        if (closeReason_.empty()) closeReason_ = "not connected";
        answers_.clear();
        for (auto& t : pending_) t->done = true;
        pending_.clear();
        abandoned_.clear();
        notifyChanged();
    }
    {
        std::lock_guard io(ioMutex_);
        wasOpen = wasOpen || stream_ != nullptr;
        stream_.reset();
    }
    {
        std::lock_guard lock(cancelMutex_);
        closing_ = false;
        syncCancelLocked();
    }
    return wasOpen ? DEVICE_SUCCESS : DEVICE_FAILED;
}

void DoipClient::abort() {
    {
        std::lock_guard lock(cancelMutex_);
        aborted_ = true;
        syncCancelLocked();
    }
    {
        std::lock_guard lock(stateMutex_);
        notifyChanged();
    }
    stopKeepAlive();
}

// The first message goes out one period after the start. The mutex is released during the send,
// which can take as long as an acknowledgement does.
void DoipClient::keepAliveBody() {
    auto next = Clock::now() + kKeepAlivePeriod;
    std::unique_lock lock(keepAliveWaitMutex_);
    while (!keepAliveStop_) {
        if (keepAliveWake_.wait_until(lock, next, [this] { return keepAliveStop_; })) break;
        lock.unlock();
        // UDS TesterPresent with the bit that suppresses the positive response, so no answer of it
        // lands in the queue of the job.
        const std::uint8_t testerPresent[] = {0x3E, 0x80};
        sendFunctional(testerPresent, 2);
        lock.lock();
        const auto now = Clock::now();
        // Counts from the planned time, so the duration of a send does not add up. With a period
        // of 2000 ms and a send done at 2050, the next is due at 4000; if it finished only at
        // 7000, the next is due at 9000.
        next += kKeepAlivePeriod;
        // After a stall go on from now instead of catching up with a burst.
        if (next <= now) next = now + kKeepAlivePeriod;
    }
}

void DoipClient::startKeepAlive() {
    std::lock_guard guard(keepAliveMutex_);
    // A second start while the thread runs does nothing.
    if (keepAlive_.joinable()) return;
    {
        std::lock_guard lock(keepAliveWaitMutex_);
        keepAliveStop_ = false;
    }
    keepAlive_ = std::thread([this] { keepAliveBody(); });
}

void DoipClient::stopKeepAlive() {
    // Held across the join, so of two threads stopping at once the second waits and then finds
    // nothing to join. The keep-alive thread itself must not call this.
    std::lock_guard guard(keepAliveMutex_);
    if (!keepAlive_.joinable()) return;
    {
        // Setting the flag under the wait mutex keeps it from slipping in between the thread's
        // test and its sleep, which would delay the stop by up to a period.
        std::lock_guard lock(keepAliveWaitMutex_);
        keepAliveStop_ = true;
    }
    keepAliveWake_.notify_all();
    keepAlive_.join();
    keepAlive_ = std::thread();
}

}  // namespace brisa::vehicle::doip
