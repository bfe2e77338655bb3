// libbrisa-socketcan.so's bus: a Linux CAN interface through a CAN_RAW
// socket. The name given to PassThruOpen is the interface ("can0"; NULL or
// empty: $BRISA_CAN_INTERFACE, else can0) or "fd:N", an inherited descriptor
// of frame records, which frame logs call can0.
#include <libsocketcan.h>
#include <poll.h>

#include <cstdlib>

#include "isotp/CanSocket.h"
#include "isotp/CanTexts.h"
#include "passthru/Backend.h"
#include "socketcan/Bitrate.h"

namespace brisa::passthru {
namespace {

using namespace j2534;

// A read takes at most this many frames, so the device's lock is let go now and then on a busy bus.
constexpr int kReadBatch = 512;

class CanTransport final : public FrameTransport {
public:
    CanTransport(isotp::UniqueFd fd, std::string name) : fd_(std::move(fd)), name_(std::move(name)) {}
    int fd() const override { return fd_.get(); }

    bool read(std::vector<isotp::CanFrame>& out, std::string& why) override {
        return isotp::readCanRecords(fd_.get(), out, kReadBatch, why);
    }

    SendResult send(const isotp::CanFrame& frame, std::string& why) override {
        std::size_t sent = 0;
        return sendAll({&frame, 1}, sent, why);
    }

    SendResult sendAll(std::span<const isotp::CanFrame> frames, std::size_t& sent, std::string& why) override {
        // Never waits here: the device waits for room without its lock.
        const isotp::WriteOutcome out = isotp::tryWriteCanRecords(fd_.get(), frames, why);
        sent = out.sent;
        switch (out.stop) {
        case isotp::WriteStop::Done: return SendResult::Sent;
        case isotp::WriteStop::Full: return SendResult::Full;
        case isotp::WriteStop::NoBuffers: return SendResult::Throttled;
        case isotp::WriteStop::Failed: break;
        }
        pollfd p{fd_.get(), 0, 0};
        ::poll(&p, 1, 0);
        return (p.revents & (POLLHUP | POLLNVAL)) ? SendResult::Lost : SendResult::Fault;
    }

    bool setReceiveFilters(const std::vector<std::pair<std::uint32_t, std::uint32_t>>& idMask,
                           std::string& why) override {
        return isotp::setReceiveFilters(fd_.get(), idMask, why);
    }

    long checkBitrate(unsigned long baud, std::string& why) override {
        std::optional<std::uint32_t> actual;
        can_bittiming bt{};
        if (!isotp::isDescriptorName(name_) && can_get_bittiming(name_.c_str(), &bt) == 0) actual = bt.bitrate;
        return socketcan::checkBitrate(actual, baud, name_, why);
    }

    std::string name() const override { return name_; }
    std::string logName() const override { return isotp::isDescriptorName(name_) ? "can0" : name_; }
    std::string lostText(const std::string& why) const override {
        return isotp::goneText(name_, why);
    }

private:
    isotp::UniqueFd fd_;
    std::string name_;
};

class SocketCanBackend final : public Backend {
public:
    long resolve(const char* name, OpenTarget& out) override {
        std::string iface = name ? name : "";
        if (iface.empty()) {
            const char* env = std::getenv("BRISA_CAN_INTERFACE");
            iface = env && *env ? env : "can0";
        }
        out.key = out.address = iface;
        return STATUS_NOERROR;
    }

    long open(const OpenTarget& target, std::unique_ptr<FrameTransport>& out) override {
        std::string why;
        isotp::UniqueFd fd = isotp::openCanEndpoint(target.address, why);
        if (!fd) return fail(ERR_DEVICE_NOT_CONNECTED, why);
        out = std::make_unique<CanTransport>(std::move(fd), target.address);
        return STATUS_NOERROR;
    }

    const char* inUseText() const override { return "the CAN interface is already open"; }
    const char* noProgrammingVoltageText() const override { return "no programming voltage on a CAN interface"; }
};

}  // namespace

Backend& backend() {
    static SocketCanBackend instance;
    return instance;
}

}  // namespace brisa::passthru
