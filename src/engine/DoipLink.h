#pragma once
// A DoIP connection as the engine's link: the engine runs over Ethernet as it
// does over CAN (UDSNavigator(link, keys)).
#include "engine/VehicleLink.h"
#include "vehicle/doip/DoipClient.h"

namespace UDSClientAccess {

class DoipLink final : public VehicleLink {
public:
    explicit DoipLink(brisa::vehicle::doip::DoipClient& client) : client_(client) {}
    SendResult send(std::span<const std::uint8_t> bytes, Addressing to) override;
    // A link error is a closed connection; silence on an open one is a timeout.
    ReadResult read(std::span<std::uint8_t> buffer, std::uint16_t timeoutMs) override;
    // What the entity takes (its maximum data size), so blocks are sized to it.
    std::size_t maxMessageSize() const override { return client_.maxMessageSize(); }
    // The entity acknowledges each message: no pause between blocks, and a block
    // as large as granted. An entity that takes no more than a CAN message
    // (a gateway's) is driven as CAN is: its blocks are not shortened, so one
    // it cannot take fails at the send, saying why.
    LinkPacing pacing() const override {
        return maxMessageSize() > kCanPacing.blockLimit ? kAcknowledgedPacing : kCanPacing;
    }
    DeviceStatus disconnect() override;
    void startKeepAlive() override;
    void abort() override;
    bool recover() override;
    brisa::vehicle::doip::DoipClient& client() const { return client_; }

private:
    brisa::vehicle::doip::DoipClient& client_;
};

}  // namespace UDSClientAccess
