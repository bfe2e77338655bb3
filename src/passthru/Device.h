#pragma once
// One PassThru device: one frame transport (a virtual bus, a CAN interface),
// channels for ISO15765 and raw CAN (their rules in Channel.h), and one I/O
// thread that runs the ISO-TP links, the frame pacing and the transport. A
// process may hold several.
//
// A caller that waits in read() or write() takes the bus from the I/O thread
// for that call: it polls the bus itself and runs what the frames set off
// (the consecutive frames after a flow control, the answer it waits for), so
// the kernel wakes the thread that wants the frames, not one that hands them
// on. One caller at a time holds the bus; others wait as before.
//
// Every public member locks the device, so the entry points may be called
// from any number of threads. Channel handles are unique in the process, so
// a handle names its device. Results are J2534 status codes; the reason of a
// failure is left in lastError().
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "isotp/BusSocket.h"
#include "isotp/CanTexts.h"
#include "isotp/Candump.h"
#include "passthru/Channel.h"
#include "passthru/LastError.h"
#include "passthru/Transport.h"
#include "vehicle/J2534.h"

namespace brisa::passthru {

// What calls hear when the bus takes no frame for a second, and what a write
// hears that gave up after ms on a bus with no room.
std::string stuckText(const std::string& bus);
std::string fullText(const std::string& bus, unsigned long ms);

// What an error frame (kErrorFlag in the id) means for the calls on the bus.
struct BusFault {
    enum Kind { Lasting, Once, Cleared } kind;
    std::string text;
};
// Nothing for the error frames a flash can ignore (warnings, lost arbitration).
std::optional<BusFault> classifyErrorFrame(const isotp::CanFrame& frame, const std::string& bus);

struct DeviceOptions {
    bool realTiming = false;  // frames take as long as on a bus of the channel's bit rate
};

class Device {
public:
    static long open(std::unique_ptr<FrameTransport> transport, DeviceOptions options, std::shared_ptr<Device>& out);
    ~Device();

    void close();
    long connect(unsigned long protocol, unsigned long flags, unsigned long baud, unsigned long& channel);
    long disconnect(unsigned long channel);
    bool hasChannel(unsigned long channel);
    long read(unsigned long channel, PASSTHRU_MSG* msgs, unsigned long& count, unsigned long timeoutMs);
    long write(unsigned long channel, const PASSTHRU_MSG* msgs, unsigned long& count, unsigned long timeoutMs);
    long startFilter(unsigned long channel, unsigned long type, const PASSTHRU_MSG* mask, const PASSTHRU_MSG* pattern,
                     const PASSTHRU_MSG* flowControl, unsigned long& filter);
    long stopFilter(unsigned long channel, unsigned long filter);
    long ioctl(unsigned long channel, unsigned long id, void* input, void* output);

private:
    Device() = default;

    void run(std::stop_token stop);
    void wake();  // the I/O thread
    // Under the lock: whoever polls the bus looks at the timers again.
    void kick();
    void pokeHolder();
    // Under the lock: the frames waiting on the bus, and what they set off.
    void readBus();
    // Under the lock, for read() and write(): until something may have
    // changed or `until`. Takes the bus when it is free (held then says so)
    // and keeps it across rounds; releaseBus() gives it back.
    std::cv_status waitForChange(std::unique_lock<std::mutex>& lock, isotp::TimePoint until, bool& held);
    void releaseBus(bool& held);
    // Gives the bus back when a call ends; declared after the call's lock, so it runs under it.
    struct BusHold {
        Device& device;
        bool held = false;
        ~BusHold() { device.releaseBus(held); }
    };
    std::optional<isotp::TimePoint> nextDeadline();
    void onFrame(const isotp::CanFrame& f, isotp::TimePoint now);
    void onErrorFrame(const isotp::CanFrame& f);
    void service(isotp::TimePoint now);
    void serviceFilter(Channel& ch, Filter& flt, isotp::TimePoint now);
    // seq: the message the frame belongs to (0: none, a flow control).
    void queueFrame(const isotp::CanFrame& f, isotp::TimePoint now, std::uint64_t seq = 0);
    // Under the lock: the message is sent once its last frame queued so far is on the bus.
    void sentWithLastFrame(std::uint64_t seq, std::optional<Received> echo, unsigned long channel);
    // Under the lock: these messages do not go out any more, whatever of them is still queued.
    void withdraw(const std::vector<std::uint64_t>& seqs);
    // Under the lock: whether the bus waits for room that poll() reports.
    bool waitsForRoom() const { return connected_ && txFullSince_ && !txThrottled_; }
    // How long a full controller queue (ENOBUFS) gets before the next try, at the channels' bit rate.
    isotp::Clock::duration throttleRetry() const;
    void deliver(Channel& ch, Received msg);
    // changed_.notify_all(), or left to the I/O thread once its pass let go of the lock.
    void notify();
    bool endDeferral();  // whether a notify is owed
    void complete(std::uint64_t seq, bool ok);
    void dropTransmissions();
    void lose(const std::string& why);
    void fault(const std::string& text);
    void updateReceiveFilters();
    // The fault a call that began at fault count `since` fails with, if any.
    std::optional<std::string> faultSince(std::uint64_t since) const;
    unsigned long timestamp(isotp::TimePoint now) const;
    Channel* channelOf(unsigned long id);
    // Under the lock: these messages fail, they will not go out.
    void drop(const std::vector<std::uint64_t>& seqs);

    std::mutex mutex_;
    std::condition_variable changed_;  // rx arrivals, transmissions done, bus lost, faults
    bool deferNotify_ = false;  // the I/O thread's pass is on: notify() leaves it to the pass
    bool notifyDue_ = false;
    std::unique_ptr<FrameTransport> bus_;
    bool connected_ = false;
    std::string lostText_;  // what calls hear once the bus is lost
    std::optional<std::string> busOff_;  // until the controller restarts
    std::uint64_t faults_ = 0;
    std::string lastFault_;
    int wakeFd_ = -1;
    int holderFd_ = -1;  // wakes the caller that holds the bus
    bool busHeld_ = false;  // a caller polls the bus; the I/O thread leaves it alone
    bool closing_ = false;
    int holderSlack_ = 0;  // the holder's own timer slack, given back with the bus
    std::vector<isotp::CanFrame> inbox_;  // one read's frames, kept for its capacity
    std::map<unsigned long, Channel> channels_;
    struct Outgoing {
        isotp::TimePoint due;
        isotp::CanFrame frame;
        std::uint64_t seq = 0;  // the message it belongs to
        bool last = false;      // that message is sent once this frame is
        unsigned long channel = 0;
        std::optional<Received> echo;  // the loopback copy, delivered then
    };
    std::deque<Outgoing> outgoing_;
    // The bus took none of outgoing_ since then; retried at txRetryAt_, or
    // when it is writable again unless throttled (ENOBUFS).
    std::optional<isotp::TimePoint> txFullSince_;
    bool txThrottled_ = false;
    isotp::TimePoint txRetryAt_{};
    std::vector<isotp::CanFrame> due_;  // the frames of one pass, kept for its capacity
    isotp::Pacer pacer_;
    bool realTiming_ = false;
    std::shared_ptr<isotp::CandumpLog> frameLog_;
    std::string logName_;
    std::uint64_t nextSeq_ = 1;
    std::map<std::uint64_t, std::optional<bool>> awaited_;  // seq -> transmitted? for writers that wait
    isotp::TimePoint opened_;
    std::jthread thread_;
};

}  // namespace brisa::passthru
