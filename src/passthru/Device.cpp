#include "passthru/Device.h"

#include <linux/can.h>
#include <linux/can/error.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>

#include "isotp/CanSocket.h"

namespace brisa::passthru {

using namespace j2534;
using isotp::CanFrame;
using isotp::Clock;
using isotp::TimePoint;

namespace {

constexpr unsigned long kBatteryMillivolts = 12000;
// A bus that takes no frame for this long is stuck: nobody acknowledges, or
// it is off. Even at 10 kbit/s a frame takes 13 ms.
constexpr auto kStuckAfter = std::chrono::milliseconds(1000);
// A controller whose queue is full (ENOBUFS) gets the time of this many full
// frames before the next try: its queue (10 frames by default) does not run
// dry meanwhile, and each try sends several frames instead of waking per frame.
constexpr int kThrottleFrames = 4;

bool isFlowControl(const CanFrame& f) { return f.len > 0 && (f.data[0] >> 4) == 3; }

// Process-wide, not per device: the entry points find a channel's device by its handle.
std::atomic<unsigned long> handleCounter{1};
unsigned long nextHandle() { return handleCounter.fetch_add(1); }

}  // namespace

std::string stuckText(const std::string& bus) {
    return "transmit queue of " + bus + " full for 1 s: is an ECU acknowledging?";
}

std::string fullText(const std::string& bus, unsigned long ms) {
    return "transmit queue of " + bus + " full; not all sent in " + std::to_string(ms) + " ms";
}

std::optional<BusFault> classifyErrorFrame(const CanFrame& frame, const std::string& bus) {
    if (!(frame.id & isotp::kErrorFlag)) return std::nullopt;
    const std::uint32_t cls = frame.id & CAN_ERR_MASK;
    const std::uint8_t ctrl = frame.len > 1 ? frame.data[1] : 0;
    if (cls & CAN_ERR_BUSOFF)
        return BusFault{BusFault::Lasting,
                        isotp::firstThatFits({"bus-off on " + bus + " (bit rate, wiring?): `sudo ip link set " + bus +
                                                  " type can restart`",
                                              "bus-off on " + bus + ": `sudo ip link set " + bus + " type can restart`"})};
    if (cls & CAN_ERR_RESTARTED) return BusFault{BusFault::Cleared, {}};
    if (cls & CAN_ERR_TX_TIMEOUT)
        return BusFault{BusFault::Once, "transmit timeout on " + bus + " (is an ECU connected and acknowledging?)"};
    if ((cls & CAN_ERR_CRTL) && (ctrl & (CAN_ERR_CRTL_RX_OVERFLOW | CAN_ERR_CRTL_TX_OVERFLOW)))
        return BusFault{BusFault::Once, std::string("CAN controller ") +
                                            ((ctrl & CAN_ERR_CRTL_RX_OVERFLOW) ? "receive" : "transmit") +
                                            " overflow on " + bus + ": frames were lost"};
    return std::nullopt;
}

// One log per file in the process: lines of several devices stay whole.
static std::shared_ptr<isotp::CandumpLog> frameLogFromEnvironment() {
    const char* path = std::getenv("BRISA_CANDUMP");
    // An unset or an empty variable turns frame logging off.
    if (!path || !*path) return nullptr;
    static std::mutex mutex;
    // Weak pointers let a log go with the last device using it, and a later open of the same path
    // then makes a new one. The path text is the key, so two spellings of one file count as two
    // logs.
    static std::map<std::string, std::weak_ptr<isotp::CandumpLog>> logs;
    std::lock_guard lock(mutex);
    if (auto log = logs[path].lock()) return log;
    auto log = std::make_shared<isotp::CandumpLog>();
    std::string why;
    if (!log->open(path, why)) {
        // The flash matters more than its frame log.
        std::fprintf(stderr, "brisa: no frame log, cannot write %s: %s\n", path, why.c_str());
        return nullptr;
    }
    logs[path] = log;
    return log;
}

long Device::open(std::unique_ptr<FrameTransport> transport, DeviceOptions options, std::shared_ptr<Device>& out) {
    const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) return fail(ERR_FAILED, std::string("eventfd: ") + std::strerror(errno));
    const int holder = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (holder < 0) {
        ::close(wake);
        return fail(ERR_FAILED, std::string("eventfd: ") + std::strerror(errno));
    }

    std::shared_ptr<Device> dev(new Device());
    dev->bus_ = std::move(transport);
    dev->connected_ = true;
    dev->wakeFd_ = wake;
    dev->holderFd_ = holder;
    dev->realTiming_ = options.realTiming;
    dev->frameLog_ = frameLogFromEnvironment();
    dev->logName_ = dev->bus_->logName();
    dev->opened_ = Clock::now();
    // Nothing is listened to before a channel has a filter.
    dev->updateReceiveFilters();
    dev->thread_ = std::jthread([d = dev.get()](std::stop_token st) { d->run(st); });
    out = std::move(dev);
    return STATUS_NOERROR;
}

Device::~Device() { close(); }

void Device::close() {
    if (thread_.joinable()) {
        thread_.request_stop();
        wake();
        thread_.join();
    }
    std::unique_lock lock(mutex_);
    // A caller polling the bus lets go of it before the descriptor closes.
    closing_ = true;
    pokeHolder();
    changed_.wait(lock, [this] { return !busHeld_; });
    channels_.clear();
    if (connected_) lostText_ = bus_->lostText("closed");
    connected_ = false;
    bus_.reset();
    if (wakeFd_ >= 0) ::close(wakeFd_);
    wakeFd_ = -1;
    if (holderFd_ >= 0) ::close(holderFd_);
    holderFd_ = -1;
    changed_.notify_all();
}

// Raises the eventfd counter, which ends the ppoll in run even when the write comes before the
// thread goes to sleep. Several wakes add up in the counter, and one read in run clears them all.
void Device::wake() {
    if (wakeFd_ < 0) return;
    const std::uint64_t one = 1;
    (void)!::write(wakeFd_, &one, sizeof one);
}

void Device::pokeHolder() {
    if (!busHeld_ || holderFd_ < 0) return;
    const std::uint64_t one = 1;
    (void)!::write(holderFd_, &one, sizeof one);
}

void Device::kick() {
    if (busHeld_) pokeHolder();
    else wake();
}

// Counts microseconds from open. Where unsigned long has 32 bits the value wraps after about 71
// minutes.
unsigned long Device::timestamp(TimePoint now) const {
    return static_cast<unsigned long>(std::chrono::duration_cast<std::chrono::microseconds>(now - opened_).count());
}

Channel* Device::channelOf(unsigned long id) {
    const auto it = channels_.find(id);
    return it == channels_.end() ? nullptr : &it->second;
}

bool Device::hasChannel(unsigned long channel) {
    std::lock_guard lock(mutex_);
    return channelOf(channel) != nullptr;
}

// --- I/O thread ------------------------------------------------------------------

void Device::run(std::stop_token stop) {
    // Pacing wakes up every few hundred microseconds; the default timer slack would blur it.
    ::prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
    while (!stop.stop_requested()) {
        std::optional<TimePoint> deadline;
        int fd = -1;
        short events = POLLIN;
        bool due = false;
        {
            std::lock_guard lock(mutex_);
            deferNotify_ = true;
            service(Clock::now());
            // A caller holding the bus keeps its timers too, and wakes this thread when it is done.
            if (!busHeld_) {
                deadline = nextDeadline();
                fd = connected_ ? bus_->fd() : -1;
                if (waitsForRoom()) events |= POLLOUT;
            }
            due = endDeferral();
            if (due) pokeHolder();
        }
        if (due) changed_.notify_all();
        pollfd fds[2] = {{wakeFd_, POLLIN, 0}, {fd, events, 0}};
        timespec ts{};
        timespec* timeout = nullptr;
        if (deadline) {
            const auto left = std::max(*deadline - Clock::now(), Clock::duration::zero());
            const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
            ts.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
            ts.tv_nsec = static_cast<long>(ns % 1'000'000'000);
            timeout = &ts;
        }
        ::ppoll(fds, fd >= 0 ? 2 : 1, timeout, nullptr);
        if (fds[0].revents & POLLIN) {
            std::uint64_t n;
            (void)!::read(wakeFd_, &n, sizeof n);
        }
        if (fd >= 0 && fds[1].revents) {
            {
                std::lock_guard lock(mutex_);
                // A caller took the bus while this thread slept on it.
                if (busHeld_) continue;
                deferNotify_ = true;
                readBus();
                // What these frames set off (a block's consecutive frames after
                // a flow control) goes out before a woken caller takes the lock.
                service(Clock::now());
                endDeferral();
                due = true;
            }
            if (due) changed_.notify_all();
        }
    }
}

std::optional<TimePoint> Device::nextDeadline() {
    std::optional<TimePoint> deadline;
    auto take = [&deadline](std::optional<TimePoint> t) {
        if (t && (!deadline || *t < *deadline)) deadline = t;
    };
    for (auto& [id, ch] : channels_)
        for (auto& [fid, flt] : ch.filters) take(flt.link.deadline());
    // Frames the bus had no room for wait for the retry, not for their time.
    if (!outgoing_.empty()) take(txFullSince_ ? txRetryAt_ : outgoing_.front().due);
    return deadline;
}

void Device::readBus() {
    inbox_.clear();
    std::string why;
    const bool alive = connected_ && bus_->read(inbox_, why);
    const auto now = Clock::now();
    for (const auto& f : inbox_) onFrame(f, now);
    if (!alive && connected_) lose(why);
}

std::cv_status Device::waitForChange(std::unique_lock<std::mutex>& lock, TimePoint until, bool& held) {
    if (!held) {
        if (busHeld_ || !connected_ || closing_ || holderFd_ < 0) return changed_.wait_until(lock, until);
        busHeld_ = held = true;
        // Pacing and STmin waits are timed here now; the default slack would blur them as in run().
        holderSlack_ = ::prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);
        if (holderSlack_ > 1) ::prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
    }
    if (!connected_ || closing_) {
        releaseBus(held);
        return Clock::now() < until ? std::cv_status::no_timeout : std::cv_status::timeout;
    }
    std::optional<TimePoint> deadline = nextDeadline();
    if (!deadline || until < *deadline) deadline = until;
    const auto left = std::max(*deadline - Clock::now(), Clock::duration::zero());
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    const timespec ts{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
    pollfd fds[2] = {{holderFd_, POLLIN, 0}, {bus_->fd(), static_cast<short>(POLLIN | (waitsForRoom() ? POLLOUT : 0)), 0}};
    lock.unlock();
    ::ppoll(fds, 2, &ts, nullptr);
    if (fds[0].revents & POLLIN) {
        std::uint64_t n;
        (void)!::read(fds[0].fd, &n, sizeof n);
    }
    lock.lock();
    if (closing_) {
        releaseBus(held);
        return std::cv_status::no_timeout;
    }
    deferNotify_ = true;
    if (fds[1].revents) readBus();
    service(Clock::now());
    // Callers of other channels may wait for what came in.
    if (endDeferral()) changed_.notify_all();
    if (!connected_) releaseBus(held);
    return Clock::now() < until ? std::cv_status::no_timeout : std::cv_status::timeout;
}

void Device::releaseBus(bool& held) {
    if (!held) return;
    held = busHeld_ = false;
    if (holderSlack_ > 1) ::prctl(PR_SET_TIMERSLACK, static_cast<unsigned long>(holderSlack_), 0, 0, 0);
    // The I/O thread listens again, and another waiting caller may take the bus.
    wake();
    changed_.notify_all();
}

void Device::notify() {
    if (deferNotify_) {
        notifyDue_ = true;
    } else {
        changed_.notify_all();
        pokeHolder();
    }
}

bool Device::endDeferral() {
    // The caller notifies once it let go of the lock: a caller woken under it
    // would only wait for it again.
    deferNotify_ = false;
    return std::exchange(notifyDue_, false);
}

void Device::dropTransmissions() {
    for (const auto& o : outgoing_)
        if (o.last) complete(o.seq, false);
    outgoing_.clear();
    txFullSince_.reset();
    for (auto& [id, ch] : channels_) {
        for (auto& [fid, flt] : ch.filters) {
            for (auto& p : flt.queue) complete(p.seq, false);
            flt.queue.clear();
            flt.busy = false;
            flt.link.abortTransmission();
        }
        for (auto& p : ch.rawTx) complete(p.seq, false);
        ch.rawTx.clear();
    }
}

void Device::lose(const std::string& why) {
    connected_ = false;
    lostText_ = bus_->lostText(why);
    dropTransmissions();
    notify();
}

void Device::fault(const std::string& text) {
    // What waits to be sent would go out after the caller was told it failed.
    ++faults_;
    lastFault_ = text;
    dropTransmissions();
    notify();
}

// Bus-off is reported for as long as it lasts, even to a call that began after it. Any other fault
// reaches only calls that were already running: one that noted 3 sees 4 and gets the text, while
// one that starts afterwards notes 4 and gets nothing.
std::optional<std::string> Device::faultSince(std::uint64_t since) const {
    if (busOff_) return busOff_;
    if (faults_ != since) return lastFault_;
    return std::nullopt;
}

void Device::onErrorFrame(const CanFrame& f) {
    const auto what = classifyErrorFrame(f, bus_->name());
    if (!what) return;
    switch (what->kind) {
    case BusFault::Lasting:
        busOff_ = what->text;
        fault(what->text);
        break;
    case BusFault::Once: fault(what->text); break;
    case BusFault::Cleared: busOff_.reset(); break;
    }
}

void Device::updateReceiveFilters() {
    std::vector<ListenSpec> specs;
    for (const auto& [cid, ch] : channels_) ch.listen(specs);
    std::string why;
    // Without kernel filters every frame still gets filtered here, only at more cost.
    if (!bus_->setReceiveFilters(kernelFilters(specs), why))
        std::fprintf(stderr, "brisa: %s: %s\n", bus_->name().c_str(), why.c_str());
}

void Device::onFrame(const CanFrame& f, TimePoint now) {
    if (f.id & isotp::kErrorFlag) return onErrorFrame(f);
    // A frame came in, so the controller is on the bus again.
    busOff_.reset();
    if (frameLog_) frameLog_->frame(f, logName_);
    // Remote frames carry no data, so they are neither ISO-TP nor a message;
    // the kernel filter keeps them out, a descriptor has none.
    if (f.id & isotp::kRemoteFlag) return;
    for (auto& [cid, ch] : channels_) {
        if (!ch.iso()) {
            if (auto msg = ch.admit(f, timestamp(now))) deliver(ch, std::move(*msg));
            continue;
        }
        if (Filter* flt = ch.receiverOf(f)) {
            flt->link.onFrame(f, now);
            serviceFilter(ch, *flt, now);
        }
    }
}

void Device::service(TimePoint now) {
    for (auto& [cid, ch] : channels_) {
        for (auto& [fid, flt] : ch.filters) serviceFilter(ch, flt, now);
        while (!ch.rawTx.empty()) {
            Pending p = std::move(ch.rawTx.front());
            ch.rawTx.pop_front();
            queueFrame(Channel::frameOf(p), now, p.seq);
            sentWithLastFrame(p.seq, ch.echoOf(p, timestamp(now)), ch.id);
        }
    }
    if (!connected_) return;
    if (outgoing_.empty()) {
        txFullSince_.reset();
        return;
    }
    // A controller whose queue is full gets its time before the next try.
    if (txFullSince_ && txThrottled_ && now < txRetryAt_) return;
    // Everything due goes to the bus in one call: a block's consecutive frames
    // without pacing are hundreds of frames.
    due_.clear();
    // A full bus takes a few frames a try: copying a whole block for each would cost more than the try.
    const std::size_t most = txFullSince_ ? 32 : outgoing_.size();
    for (const auto& o : outgoing_) {
        if (o.due > now || due_.size() == most) break;
        due_.push_back(o.frame);
    }
    if (due_.empty()) return;
    std::size_t sent = 0;
    std::string why;
    const SendResult result = bus_->sendAll(due_, sent, why);
    if (sent > 0) {
        // STmin counts from when the frames really left, which under load is later than when they were made.
        const TimePoint left = Clock::now();
        const bool allOut = sent == outgoing_.size();
        for (auto& [id, ch] : channels_)
            for (auto& [fid, flt] : ch.filters) {
                if (!flt.framesQueued) continue;
                flt.link.framesSentAt(left);
                if (allOut) flt.framesQueued = false;
            }
        if (frameLog_)
            for (std::size_t i = 0; i < sent; ++i) frameLog_->frame(due_[i], logName_);
        // A message is sent when the bus took its last frame, not before.
        for (std::size_t i = 0; i < sent; ++i) {
            Outgoing o = std::move(outgoing_.front());
            outgoing_.pop_front();
            if (!o.last) continue;
            if (o.echo)
                if (Channel* ch = channelOf(o.channel)) deliver(*ch, std::move(*o.echo));
            complete(o.seq, true);
        }
    }
    switch (result) {
    case SendResult::Sent: txFullSince_.reset(); break;
    case SendResult::Full:
    case SendResult::Throttled:
        if (sent > 0 || !txFullSince_) txFullSince_ = now;
        txThrottled_ = result == SendResult::Throttled;
        txRetryAt_ = txThrottled_ ? now + throttleRetry() : *txFullSince_ + kStuckAfter;
        if (now - *txFullSince_ >= kStuckAfter) fault(stuckText(bus_->name()));
        break;
    case SendResult::Fault: fault(isotp::sendFaultText(bus_->name(), why)); break;
    case SendResult::Lost: lose(why); break;
    }
}

void Device::serviceFilter(Channel& ch, Filter& flt, TimePoint now) {
    // Loops so that messages queued behind one another go out in one pass.
    for (;;) {
        flt.link.poll(now);
        if (!flt.busy && !flt.queue.empty() && connected_) {
            const Pending& p = flt.queue.front();
            flt.link.setPadding(framePadding(p.txFlags));
            flt.link.send(std::span(p.data).subspan(4), now);
            flt.busy = true;
        }
        for (auto& f : flt.link.takeFrames()) {
            // The link's data frames are those of the message it sends; flow controls are its receptions'.
            const bool ours = flt.busy && !flt.queue.empty() && !isFlowControl(f);
            queueFrame(f, now, ours ? flt.queue.front().seq : 0);
            flt.framesQueued = true;
        }
        for (auto& e : flt.link.takeEvents()) {
            switch (e.kind) {
            case isotp::EventKind::FirstFrame: deliver(ch, flt.indication(timestamp(now))); break;
            case isotp::EventKind::Received: deliver(ch, flt.message(e.data, timestamp(now))); break;
            case isotp::EventKind::Sent:
            case isotp::EventKind::TxFailed:
                if (flt.busy && !flt.queue.empty()) {
                    Pending p = std::move(flt.queue.front());
                    flt.queue.pop_front();
                    flt.busy = false;
                    // Made, not yet sent: that is when the bus takes its last frame.
                    if (e.kind == isotp::EventKind::Sent) sentWithLastFrame(p.seq, ch.echoOf(p, timestamp(now)), ch.id);
                    else complete(p.seq, false);
                    flt.link.setPadding(framePadding(flt.flowControlFlags));
                }
                break;
            case isotp::EventKind::RxFailed: break;  // the partial message is dropped
            }
        }
        if (flt.busy || flt.queue.empty() || !connected_) return;
    }
}

Clock::duration Device::throttleRetry() const {
    unsigned long baud = 500000;
    if (!channels_.empty()) baud = channels_.begin()->second.baud;
    const CanFrame full{0x7FF, 8, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}};
    const auto wait = kThrottleFrames * isotp::frameDuration(full, static_cast<std::uint32_t>(baud));
    return std::clamp<Clock::duration>(wait, std::chrono::microseconds(100), std::chrono::milliseconds(2));
}

void Device::queueFrame(const CanFrame& f, TimePoint now, std::uint64_t seq) {
    outgoing_.push_back({pacer_.schedule(f, now), f, seq, false, 0, std::nullopt});
}

void Device::sentWithLastFrame(std::uint64_t seq, std::optional<Received> echo, unsigned long channel) {
    for (auto it = outgoing_.rbegin(); it != outgoing_.rend(); ++it)
        if (it->seq == seq) {
            it->last = true;
            it->channel = channel;
            it->echo = std::move(echo);
            return;
        }
    // Every frame of it is on the bus already.
    if (echo)
        if (Channel* ch = channelOf(channel)) deliver(*ch, std::move(*echo));
    complete(seq, true);
}

void Device::withdraw(const std::vector<std::uint64_t>& seqs) {
    if (seqs.empty()) return;
    const auto given = [&seqs](std::uint64_t s) { return std::find(seqs.begin(), seqs.end(), s) != seqs.end(); };
    std::erase_if(outgoing_, [&](const Outgoing& o) { return o.seq != 0 && given(o.seq); });
    if (outgoing_.empty()) txFullSince_.reset();
    for (auto& [cid, ch] : channels_) {
        for (auto& [fid, flt] : ch.filters) {
            if (flt.busy && !flt.queue.empty() && given(flt.queue.front().seq)) {
                flt.link.abortTransmission();
                flt.busy = false;
            }
            std::erase_if(flt.queue, [&](const Pending& p) { return given(p.seq); });
        }
        std::erase_if(ch.rawTx, [&](const Pending& p) { return given(p.seq); });
    }
}

void Device::deliver(Channel& ch, Received msg) {
    ch.push(std::move(msg));
    notify();
}

// Only a write with a timeout registers its numbers, so for other messages there is nothing to
// record. An entry goes from empty to true or false, and the waiting write removes it.
void Device::complete(std::uint64_t seq, bool ok) {
    const auto it = awaited_.find(seq);
    if (it == awaited_.end()) return;
    it->second = ok;
    notify();
}

void Device::drop(const std::vector<std::uint64_t>& seqs) {
    for (const auto s : seqs) complete(s, false);
}

// --- calls -----------------------------------------------------------------------

long Device::connect(unsigned long protocol, unsigned long flags, unsigned long baud, unsigned long& channel) {
    std::lock_guard lock(mutex_);
    if (!connected_) return fail(ERR_DEVICE_NOT_CONNECTED, lostText_);
    if (const long rc = checkConnect(protocol, flags, baud); rc != STATUS_NOERROR) return rc;
    std::string why;
    if (const long rc = bus_->checkBitrate(baud, why); rc != STATUS_NOERROR) return fail(rc, why);
    for (const auto& [id, ch] : channels_)
        if (ch.protocol == protocol) return fail(ERR_CHANNEL_IN_USE, "a channel of this protocol is open");
    channel = nextHandle();
    Channel& ch = channels_[channel];
    ch.id = channel;
    ch.protocol = protocol;
    ch.flags = flags;
    ch.baud = baud;
    if (realTiming_) pacer_.setBitrate(static_cast<std::uint32_t>(baud));
    return STATUS_NOERROR;
}

long Device::disconnect(unsigned long channel) {
    std::lock_guard lock(mutex_);
    Channel* ch = channelOf(channel);
    if (!ch) return fail(ERR_INVALID_CHANNEL_ID, "no such channel");
    drop(ch->queued());
    channels_.erase(channel);
    updateReceiveFilters();
    notify();
    return STATUS_NOERROR;
}

long Device::read(unsigned long channel, PASSTHRU_MSG* msgs, unsigned long& count, unsigned long timeoutMs) {
    const unsigned long wanted = count;
    count = 0;
    std::unique_lock lock(mutex_);
    BusHold hold{*this};
    const std::uint64_t since = faults_;
    const auto until = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        Channel* ch = channelOf(channel);
        if (!ch) return fail(ERR_INVALID_CHANNEL_ID, "no such channel");
        while (count < wanted && !ch->rx.empty()) {
            const Received& m = ch->rx.front();
            PASSTHRU_MSG& out = msgs[count];
            std::memset(&out, 0, offsetof(PASSTHRU_MSG, Data));
            out.ProtocolID = m.protocol;
            out.RxStatus = m.rxStatus;
            out.Timestamp = m.timestamp;
            out.DataSize = m.data.size();
            out.ExtraDataIndex = m.data.size();
            std::memcpy(out.Data, m.data.data(), m.data.size());
            ch->rx.pop_front();
            ++count;
        }
        if (count == wanted) return STATUS_NOERROR;
        if (count == 0)
            if (const auto why = faultSince(since)) return fail(ERR_FAILED, *why);
        if (timeoutMs == 0) return count ? STATUS_NOERROR : fail(ERR_BUFFER_EMPTY, "no message received");
        if (!connected_ && count == 0) return fail(ERR_DEVICE_NOT_CONNECTED, lostText_);
        if (waitForChange(lock, until, hold.held) == std::cv_status::timeout) {
            ch = channelOf(channel);
            if (ch && !ch->rx.empty()) continue;  // arrived just at the deadline
            return fail(ERR_TIMEOUT, count ? "fewer messages than requested" : "no message within the timeout");
        }
    }
}

long Device::write(unsigned long channel, const PASSTHRU_MSG* msgs, unsigned long& count, unsigned long timeoutMs) {
    const unsigned long given = count;
    count = 0;
    std::unique_lock lock(mutex_);
    Channel* ch = channelOf(channel);
    if (!ch) return fail(ERR_INVALID_CHANNEL_ID, "no such channel");
    if (!connected_) return fail(ERR_DEVICE_NOT_CONNECTED, lostText_);
    if (busOff_) return fail(ERR_FAILED, *busOff_);
    const std::uint64_t since = faults_;
    std::vector<std::uint64_t> mine;
    long status = STATUS_NOERROR;
    for (unsigned long i = 0; i < given; ++i) {
        status = ch->enqueue(msgs[i], nextSeq_);
        if (status != STATUS_NOERROR) break;
        mine.push_back(nextSeq_++);
        ++count;
    }
    for (auto s : mine) awaited_[s] = std::nullopt;
    // What is due goes out from this thread, a wake-up sooner than the I/O
    // thread could; that thread still looks at the link's new timers.
    if (!mine.empty()) service(Clock::now());
    // A caller about to hold the bus minds the link's new timers itself.
    const bool waits = timeoutMs > 0 && !mine.empty();
    if (!waits || busHeld_ || !connected_) kick();
    if (!waits) {
        // Queued is success (J2534); what the bus already refused is not.
        unsigned long refused = 0;
        for (auto s : mine) {
            if (awaited_[s] == false) ++refused;
            awaited_.erase(s);
        }
        count -= refused;
        if (refused == 0 || status != STATUS_NOERROR) return status;
        if (!connected_) return fail(ERR_DEVICE_NOT_CONNECTED, lostText_);
        return fail(ERR_FAILED, lastFault_);
    }

    // Wait until our messages are on the bus, or time runs out.
    const auto until = Clock::now() + std::chrono::milliseconds(timeoutMs);
    // Messages finish in order mostly: each look starts at the first one still open.
    std::size_t open = 0;
    auto finished = [&] {
        while (open < mine.size() && awaited_[mine[open]].has_value()) ++open;
        return open == mine.size();
    };
    BusHold hold{*this};
    while (!finished() && waitForChange(lock, until, hold.held) == std::cv_status::no_timeout) {
    }
    const bool full = txFullSince_.has_value();
    unsigned long sent = 0;
    std::vector<std::uint64_t> late;
    for (auto s : mine) {
        const std::optional<bool> done = awaited_[s];
        if (done.value_or(false)) ++sent;
        if (!done) late.push_back(s);
        awaited_.erase(s);
    }
    // Told it failed, the caller must not see it go out later.
    withdraw(late);
    if (!late.empty()) kick();
    if (status != STATUS_NOERROR) {
        count = sent;
        return status;
    }
    if (sent < count) {
        count = sent;
        if (!connected_) return fail(ERR_DEVICE_NOT_CONNECTED, lostText_);
        if (faults_ != since) return fail(ERR_FAILED, lastFault_);
        if (full) return fail(ERR_TIMEOUT, fullText(bus_->name(), timeoutMs));
        return fail(ERR_TIMEOUT, "not all messages were sent");
    }
    return STATUS_NOERROR;
}

long Device::startFilter(unsigned long channel, unsigned long type, const PASSTHRU_MSG* mask,
                                const PASSTHRU_MSG* pattern, const PASSTHRU_MSG* flowControl, unsigned long& filter) {
    std::lock_guard lock(mutex_);
    Channel* ch = channelOf(channel);
    if (!ch) return fail(ERR_INVALID_CHANNEL_ID, "no such channel");
    if (const long rc = ch->startFilter(type, mask, pattern, flowControl, filter); rc != STATUS_NOERROR) return rc;
    updateReceiveFilters();
    return STATUS_NOERROR;
}

long Device::stopFilter(unsigned long channel, unsigned long filter) {
    std::lock_guard lock(mutex_);
    Channel* ch = channelOf(channel);
    if (!ch) return fail(ERR_INVALID_CHANNEL_ID, "no such channel");
    std::vector<std::uint64_t> dropped;
    if (const long rc = ch->stopFilter(filter, dropped); rc != STATUS_NOERROR) return rc;
    drop(dropped);
    updateReceiveFilters();
    return STATUS_NOERROR;
}

long Device::ioctl(unsigned long channel, unsigned long id, void* input, void* output) {
    std::lock_guard lock(mutex_);
    if (id == READ_VBATT) {
        if (!output) return fail(ERR_NULL_PARAMETER, "output missing");
        *static_cast<unsigned long*>(output) = kBatteryMillivolts;
        return STATUS_NOERROR;
    }
    if (id == READ_PROG_VOLTAGE) return fail(ERR_NOT_SUPPORTED, "no programming voltage");
    Channel* ch = channelOf(channel);
    if (!ch) return fail(ERR_INVALID_CHANNEL_ID, "no such channel");
    switch (id) {
    case GET_CONFIG:
    case SET_CONFIG:
        return ch->configure(id, static_cast<SCONFIG_LIST*>(input), [this](unsigned long baud) {
            std::string why;
            if (const long rc = bus_->checkBitrate(baud, why); rc != STATUS_NOERROR) return fail(rc, why);
            if (realTiming_) pacer_.setBitrate(static_cast<std::uint32_t>(baud));
            return STATUS_NOERROR;
        });
    case CLEAR_TX_BUFFER: {
        std::vector<std::uint64_t> dropped;
        ch->clearTransmit(dropped);
        drop(dropped);
        return STATUS_NOERROR;
    }
    case CLEAR_RX_BUFFER: ch->rx.clear(); return STATUS_NOERROR;
    case CLEAR_PERIODIC_MSGS: return STATUS_NOERROR;
    case CLEAR_MSG_FILTERS: {
        std::vector<std::uint64_t> dropped;
        ch->clearFilters(dropped);
        drop(dropped);
        updateReceiveFilters();
        return STATUS_NOERROR;
    }
    case FIVE_BAUD_INIT:
    case FAST_INIT:
    case CLEAR_FUNCT_MSG_LOOKUP_TABLE:
    case ADD_TO_FUNCT_MSG_LOOKUP_TABLE:
    case DELETE_FROM_FUNCT_MSG_LOOKUP_TABLE: return fail(ERR_NOT_SUPPORTED, "not applicable to CAN");
    default: return fail(ERR_INVALID_IOCTL_ID, "unknown ioctl " + std::to_string(id));
    }
}

}  // namespace brisa::passthru
