// libbrisa-vpassthru.so's bus: the virtual CAN bus, frame records over TCP.
// The name given to PassThruOpen is the bus address HOST:PORT (NULL:
// $BRISA_VBUS, else 127.0.0.1:29536); BRISA_VBUS_TIMING=real paces frames
// at the channel's bit rate.
#include <cstdlib>
#include <cstring>

#include "isotp/BusSocket.h"
#include "passthru/Backend.h"

namespace brisa::passthru {
namespace {

using namespace j2534;

class VbusTransport final : public FrameTransport {
public:
    explicit VbusTransport(isotp::UniqueFd fd) : stream_(std::move(fd)) {}
    int fd() const override { return stream_.fd(); }
    bool read(std::vector<isotp::CanFrame>& out, std::string& /*why*/) override { return stream_.readAvailable(out); }
    SendResult send(const isotp::CanFrame& frame, std::string& why) override {
        std::size_t sent = 0;
        return sendAll({&frame, 1}, sent, why);
    }
    // One send for all of them: a TCP send per frame cost more than the rest of the device together.
    SendResult sendAll(std::span<const isotp::CanFrame> frames, std::size_t& sent, std::string& why) override {
        sent = 0;
        if (!stream_.writeAll(frames)) {
            why = "write failed";
            return SendResult::Lost;
        }
        sent = frames.size();
        return SendResult::Sent;
    }
    std::string name() const override { return "the virtual bus"; }
    std::string logName() const override { return "vbus0"; }
    std::string lostText(const std::string& /*why*/) const override { return "the virtual bus is gone"; }

private:
    isotp::FrameStream stream_;
};

class VbusBackend final : public Backend {
public:
    long resolve(const char* name, OpenTarget& out) override {
        std::string host;
        std::uint16_t port = 0;
        if (name && *name) {
            if (!isotp::parseHostPort(name, host, port))
                return fail(ERR_DEVICE_NOT_CONNECTED, std::string("device name is not HOST:PORT: ") + name);
        } else {
            std::string where = "127.0.0.1:29536";
            if (const char* env = std::getenv("BRISA_VBUS"); env && *env) where = env;
            if (!isotp::parseHostPort(where, host, port))
                return fail(ERR_DEVICE_NOT_CONNECTED, "BRISA_VBUS is not host:port: " + where);
        }
        // connectBus reads "localhost" as the loopback address.
        out.key = (host == "localhost" ? std::string("127.0.0.1") : host) + ":" + std::to_string(port);
        out.address = host + ":" + std::to_string(port);
        return STATUS_NOERROR;
    }

    long open(const OpenTarget& target, std::unique_ptr<FrameTransport>& out) override {
        std::string host, why;
        std::uint16_t port = 0;
        isotp::parseHostPort(target.address, host, port);
        isotp::UniqueFd fd = isotp::connectBus(host, port, why);
        if (!fd) return fail(ERR_DEVICE_NOT_CONNECTED, "no virtual bus: " + why);
        out = std::make_unique<VbusTransport>(std::move(fd));
        return STATUS_NOERROR;
    }

    DeviceOptions options() const override {
        const char* t = std::getenv("BRISA_VBUS_TIMING");
        return {.realTiming = t && std::strcmp(t, "real") == 0};
    }

    const char* inUseText() const override { return "the virtual device is already open"; }
    const char* noProgrammingVoltageText() const override { return "no programming voltage on the virtual bus"; }
};

}  // namespace

Backend& backend() {
    static VbusBackend instance;
    return instance;
}

}  // namespace brisa::passthru
