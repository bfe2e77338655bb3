#pragma once
// libbrisa-socketcan.so against an ECU on the other end of a socketpair: the
// test drives the ECU's ISO-TP link itself, so it can set the flow control,
// see every frame with its arrival time and put foreign or error frames on
// the "bus".
#include <dlfcn.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "isotp/CanSocket.h"
#include "isotp/IsoTp.h"
#include "vehicle/J2534.h"

namespace cantest {

using Bytes = std::vector<std::uint8_t>;
using brisa::isotp::CanFrame;
using brisa::isotp::Clock;

// Only an unset variable falls back to the compiled-in path; one set to an empty text still wins.
inline std::string buildDir() {
    const char* b = std::getenv("BRISA_BUILD_DIR");
    return b ? b : BRISA_TEST_BUILD_DIR;
}

// The handle is not closed again, so the function pointers stay valid until the process ends.
struct Api {
    void* handle = nullptr;
    PTOPEN Open = nullptr;
    PTCLOSE Close = nullptr;
    PTCONNECT Connect = nullptr;
    PTREADMSGS ReadMsgs = nullptr;
    PTWRITEMSGS WriteMsgs = nullptr;
    PTSTARTMSGFILTER StartMsgFilter = nullptr;
    PTIOCTL Ioctl = nullptr;
    j2534::BasicEntryPoints<unsigned long>::GetLastError GetLastError = nullptr;

    static Api& get() {
        // Loading happens on the first call; if it throws, the next call tries again.
        static Api api = load();
        return api;
    }
    std::string lastError() const {
        char text[80] = {};
        GetLastError(text);
        return text;
    }

private:
    static Api load() {
        Api a;
        const std::string path = buildDir() + "/lib/libbrisa-socketcan.so";
        // RTLD_NOW makes an unresolved symbol fail here rather than in the middle of a test;
        // RTLD_LOCAL keeps the library's symbols from serving libraries loaded later.
        a.handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!a.handle) throw std::runtime_error(::dlerror());
        // The cast takes its type from the field, so the compiler can't notice a name paired with
        // the wrong field.
        auto sym = [&](auto& fn, const char* name) {
            fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(::dlsym(a.handle, name));
            if (!fn) throw std::runtime_error(std::string("missing ") + name);
        };
        sym(a.Open, "PassThruOpen");
        sym(a.Close, "PassThruClose");
        sym(a.Connect, "PassThruConnect");
        sym(a.ReadMsgs, "PassThruReadMsgs");
        sym(a.WriteMsgs, "PassThruWriteMsgs");
        sym(a.StartMsgFilter, "PassThruStartMsgFilter");
        sym(a.Ioctl, "PassThruIoctl");
        sym(a.GetLastError, "PassThruGetLastError");
        return a;
    }
};

// Data starts with the CAN identifier in four bytes, high byte first, and DataSize counts them:
// 0x7E8 with a 3-byte payload gives 00 00 07 E8 and a size of 7. The payload has to fit in what
// Data has left after those four.
inline PASSTHRU_MSG isoMessage(std::uint32_t id, const Bytes& payload) {
    PASSTHRU_MSG m{};
    m.ProtocolID = j2534::ISO15765;
    m.TxFlags = j2534::ISO15765_FRAME_PAD;
    for (int i = 0; i < 4; ++i) m.Data[i] = static_cast<std::uint8_t>(id >> (24 - 8 * i));
    std::copy(payload.begin(), payload.end(), m.Data + 4);
    m.DataSize = payload.size() + 4;
    return m;
}

// Byte 0 is the service; the others follow i * 13 + 5, so 18, 31, 44. As 13 is odd, the values
// repeat only after 256 positions, and a lost or swapped frame shows up in a comparison.
inline Bytes pattern(std::size_t n, std::uint8_t first) {
    Bytes v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i == 0 ? first : i * 13 + 5);
    return v;
}

// The ECU end: answers each request on 7E0 from 7E8 with answer(request).
class Ecu {
public:
    struct Seen {
        // Taken when the ECU thread has read or written the frame, so it includes that thread's
        // wake-up delay.
        Clock::time_point at;
        CanFrame frame;
        bool sent;  // by the ECU
    };

    Ecu(int fd, std::uint8_t blockSize, std::uint8_t stMin, std::function<Bytes(const Bytes&)> answer)
        : fd_(fd), answer_(std::move(answer)) {
        brisa::isotp::LinkConfig c;
        c.txId = 0x7E8;
        c.rxId = 0x7E0;
        c.blockSize = blockSize;
        c.stMin = stMin;
        link_ = brisa::isotp::Link(c);
        thread_ = std::thread([this] { run(); });
    }
    ~Ecu() {
        stop_ = true;
        thread_.join();
    }
    // A frame straight onto the bus, outside the link.
    void inject(const CanFrame& f) {
        std::lock_guard lock(mutex_);
        injected_.push_back(f);
    }
    // Another node that puts this frame on the bus after every frame of the ECU.
    void interleave(const CanFrame& f) {
        std::lock_guard lock(mutex_);
        interleaved_ = f;
    }
    std::vector<Seen> seen() {
        std::lock_guard lock(mutex_);
        return seen_;
    }
    std::vector<Bytes> requests() {
        std::lock_guard lock(mutex_);
        return requests_;
    }

private:
    void put(const CanFrame& f) {
        std::string why;
        if (brisa::isotp::writeCanRecord(fd_, f, 1000, why)) seen_.push_back({Clock::now(), f, true});
        if (interleaved_ && brisa::isotp::writeCanRecord(fd_, *interleaved_, 1000, why))
            seen_.push_back({Clock::now(), *interleaved_, true});
    }
    void run() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            ::poll(&p, 1, 1);
            std::lock_guard lock(mutex_);
            for (const auto& f : injected_) put(f);
            injected_.clear();
            bool closed = false;
            std::string why;
            while (auto f = brisa::isotp::readCanRecord(fd_, closed, why)) {
                seen_.push_back({Clock::now(), *f, false});
                if (f->id == 0x7E0) link_.onFrame(*f, Clock::now());
            }
            if (closed) return;
            link_.poll(Clock::now());
            for (auto& e : link_.takeEvents())
                if (e.kind == brisa::isotp::EventKind::Received) {
                    requests_.push_back(e.data);
                    link_.send(answer_(e.data), Clock::now());
                }
            for (const auto& f : link_.takeFrames()) put(f);
        }
    }

    int fd_;
    std::function<Bytes(const Bytes&)> answer_;
    brisa::isotp::Link link_;
    std::mutex mutex_;
    std::vector<CanFrame> injected_;
    std::optional<CanFrame> interleaved_;
    std::vector<Seen> seen_;
    std::vector<Bytes> requests_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// An open device on one end of a socketpair, an ISO15765 channel with the
// filter 7E8 -> 7E0; the other end is ecuFd().
class Bench {
public:
    // keepNear: the test keeps a descriptor of the library's end too (the same
    // socket), so it can fill the library's transmit queue itself.
    explicit Bench(unsigned long baud = 500000, bool keepNear = false) : api_(Api::get()) {
        int sv[2];
        if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) throw std::runtime_error("socketpair");
        ecuFd_ = brisa::isotp::UniqueFd(sv[1]);
        name_ = "fd:" + std::to_string(sv[0]);
        const long rc = api_.Open(name_.data(), &device_);
        if (keepNear) near_ = brisa::isotp::UniqueFd(sv[0]);
        else ::close(sv[0]);  // the library holds its own copy
        if (rc != 0) throw std::runtime_error("PassThruOpen: " + api_.lastError());
        if (api_.Connect(device_, j2534::ISO15765, 0, baud, &channel_) != 0)
            throw std::runtime_error("PassThruConnect: " + api_.lastError());
        PASSTHRU_MSG mask = isoMessage(0xFFFFFFFF, {}), pat = isoMessage(0x7E8, {}), fc = isoMessage(0x7E0, {});
        unsigned long id = 0;
        if (api_.StartMsgFilter(channel_, j2534::FLOW_CONTROL_FILTER, &mask, &pat, &fc, &id) != 0)
            throw std::runtime_error("PassThruStartMsgFilter: " + api_.lastError());
    }
    ~Bench() { close(); }
    // Device ids start at 1.
    long close() {
        const unsigned long d = std::exchange(device_, 0);
        return d ? api_.Close(d) : 0;
    }

    int ecuFd() const { return ecuFd_.get(); }
    // Fills the library's socket until it takes no more; the records stay unread. How many it took.
    std::size_t fillTransmitQueue() {
        const brisa::isotp::Record rec = brisa::isotp::encodeRecord({0x7DF, 8, {0x02, 0x3E, 0x80}});
        std::size_t n = 0;
        while (::send(near_.get(), rec.data(), rec.size(), MSG_DONTWAIT | MSG_NOSIGNAL) == 16) ++n;
        return n;
    }
    void closeEcuEnd() { ecuFd_.reset(); }
    unsigned long channel() const { return channel_; }
    const std::string& name() const { return name_; }
    const Api& api() const { return api_; }

    long send(const Bytes& payload, unsigned long timeoutMs = 2000) {
        unsigned long n = 1;
        return send({payload}, timeoutMs, n);
    }
    // Several messages in one call; written: pNumMsgs as the library left it.
    long send(const std::vector<Bytes>& payloads, unsigned long timeoutMs, unsigned long& written) {
        std::vector<PASSTHRU_MSG> m;
        for (const auto& p : payloads) m.push_back(isoMessage(0x7E0, p));
        written = m.size();
        return api_.WriteMsgs(channel_, m.data(), &written, timeoutMs);
    }
    // The next whole message (first-frame indications skipped), or the status.
    long read(Bytes& out, unsigned long timeoutMs) {
        for (;;) {
            unsigned long n = 1;
            const long rc = api_.ReadMsgs(channel_, &msg_, &n, timeoutMs);
            if (rc != 0) return rc;
            if (msg_.RxStatus & (j2534::ISO15765_FIRST_FRAME | j2534::TX_MSG_TYPE)) continue;
            out.assign(msg_.Data + 4, msg_.Data + msg_.DataSize);
            return 0;
        }
    }

private:
    const Api& api_;
    brisa::isotp::UniqueFd ecuFd_, near_;
    std::string name_;
    unsigned long device_ = 0, channel_ = 0;
    PASSTHRU_MSG msg_{};
};

}  // namespace cantest
