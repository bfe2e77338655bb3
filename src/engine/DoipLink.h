#pragma once
// A DoIP connection as the engine's link: the engine runs over Ethernet as it
// does over CAN (UDSNavigator(link, keys)).
#include "engine/VehicleLink.h"
#include "vehicle/doip/DoipClient.h"

namespace UDSClientAccess {

class DoipLink final : public VehicleLink {
public:
    explicit DoipLink(brisa::vehicle::doip::DoipClient& client) : client_(client) {}
    bool send(const std::uint8_t* data, std::size_t length) override;
    bool read(std::uint8_t* buffer, std::size_t capacity, std::size_t& length, std::uint16_t timeoutMs) override;
    // What the entity takes (its maximum data size), so blocks are sized to it.
    std::size_t maxMessageSize() const override { return client_.maxMessageSize(); }
    DeviceStatus disconnect() override;
    void startKeepAlive() override;
    void abort() override;
    bool recover() override;
    brisa::vehicle::doip::DoipClient& client() const { return client_; }

private:
    brisa::vehicle::doip::DoipClient& client_;
};

}  // namespace UDSClientAccess
