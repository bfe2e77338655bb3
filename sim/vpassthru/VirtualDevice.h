#pragma once
// One virtual PassThru device behind libbrisa-vpassthru.so: one TCP
// connection to one virtual CAN bus, channels for ISO15765 and raw CAN, and
// one I/O thread that runs the ISO-TP links, the frame pacing and the socket.
// A process may hold several, one per bus address.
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
#include <vector>

#include "isotp/BusSocket.h"
#include "isotp/IsoTp.h"
#include "vehicle/J2534.h"

namespace brisa::vpassthru {

// Text of the calling thread's last failure.
std::string& lastError();
long fail(long code, std::string text);

struct BusAddress {
    std::string host;
    std::uint16_t port = 0;
    // Tells open buses apart; "localhost" is folded into 127.0.0.1 as connectBus does.
    std::string key() const;
};

class VirtualDevice {
public:
    // The bus a device opens: `name` ("HOST:PORT") when given and not empty,
    // else BRISA_VBUS, else 127.0.0.1:29536.
    static long resolve(const char* name, BusAddress& out);
    static long open(const BusAddress& where, std::shared_ptr<VirtualDevice>& out);
    ~VirtualDevice();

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
    VirtualDevice() = default;

    struct Received {
        unsigned long protocol, rxStatus, timestamp;
        std::vector<std::uint8_t> data;
    };
    struct Pending {
        std::uint64_t seq;
        std::vector<std::uint8_t> data;  // identifier bytes included
        unsigned long txFlags;
    };
    struct Filter {
        unsigned long type;
        std::vector<std::uint8_t> mask, pattern;
        std::uint32_t flowControlId = 0;  // bus identifier, flow-control filters only
        unsigned long flowControlFlags = 0;
        isotp::Link link;
        std::deque<Pending> queue;
        bool busy = false;  // queue.front() is on the link
    };
    struct Channel {
        unsigned long protocol = 0, flags = 0, baud = 0;
        unsigned long loopback = 0, blockSize = 0, stMin = 0, waitFrameMax = 0;
        std::map<unsigned long, Filter> filters;
        unsigned long nextFilter = 1;
        std::deque<Received> rx;
        std::deque<Pending> rawTx;  // CAN channel
    };

    void run(std::stop_token stop);
    void wake();
    void onFrame(const isotp::CanFrame& f, isotp::TimePoint now);
    void service(isotp::TimePoint now);
    void serviceFilter(Channel& ch, Filter& flt, isotp::TimePoint now);
    void queueFrame(const isotp::CanFrame& f, isotp::TimePoint now);
    void deliver(Channel& ch, Received msg);
    void complete(std::uint64_t seq, bool ok);
    unsigned long timestamp(isotp::TimePoint now) const;
    Channel* channelOf(unsigned long id);
    long configure(Channel& ch, unsigned long id, SCONFIG_LIST* list);
    isotp::LinkConfig linkConfig(const Channel& ch, const Filter& flt) const;

    std::mutex mutex_;
    std::condition_variable changed_;  // rx arrivals, transmissions done, bus lost
    isotp::FrameStream bus_;
    bool connected_ = false;
    int wakeFd_ = -1;
    std::map<unsigned long, Channel> channels_;
    struct Outgoing {
        isotp::TimePoint due;
        isotp::CanFrame frame;
    };
    std::deque<Outgoing> outgoing_;
    isotp::Pacer pacer_;
    bool realTiming_ = false;
    std::uint64_t nextSeq_ = 1;
    std::map<std::uint64_t, std::optional<bool>> awaited_;  // seq -> transmitted? for writers that wait
    isotp::TimePoint opened_;
    std::jthread thread_;
};

}  // namespace brisa::vpassthru
