#pragma once
// The engine's link of one session: it forwards to the link the last connect
// chose (PassThru for a CAN project, the session's own DoIP link for a DoIP
// one), since the engine takes its link once, at construction.
#include <atomic>
#include <functional>
#include <string>

#include "engine/DoipLink.h"
#include "engine/VehicleLink.h"

namespace ZelvoBrisa {

class SessionLink final : public UDSClientAccess::VehicleLink {
public:
    SessionLink(UDSClientAccess::VehicleLink& can, brisa::vehicle::doip::DoipClient& doip)
        : can_(can), doip_(doip), doipLink_(doip), target_(&can) {}

    void useCan() { target_.store(&can_); }
    void useDoip() {
        lastCause_.clear();
        target_.store(&doipLink_);
    }
    bool onDoip() const { return target_.load() == &doipLink_; }
    UDSClientAccess::VehicleLink& target() const { return *target_.load(); }

    // Called on the job thread with what went wrong below a failed DoIP send
    // or read (a NACK, a missing acknowledgement, a closed connection), once
    // per cause: the engine's own line says only that the service failed.
    void onDoipFailure(std::function<void(const std::string&)> report) { report_ = std::move(report); }

    bool send(const std::uint8_t* data, std::size_t length) override {
        const bool sent = target().send(data, length);
        if (!sent && onDoip()) noteCause();
        return sent;
    }
    bool read(std::uint8_t* buffer, std::size_t capacity, std::size_t& length, std::uint16_t timeoutMs) override {
        const bool got = target().read(buffer, capacity, length, timeoutMs);
        // Silence is the engine's to judge (a suppressed answer is no failure); a closed connection is not.
        if (!got && onDoip() && !doip_.connected()) noteCause();
        return got;
    }
    std::size_t maxMessageSize() const override { return target().maxMessageSize(); }
    DeviceStatus disconnect() override { return target().disconnect(); }
    void startKeepAlive() override { target().startKeepAlive(); }
    void abort() override { target().abort(); }
    std::string failureReason() const override { return target().failureReason(); }
    bool recover() override {
        const bool usable = target().recover();
        if (!usable && onDoip()) noteCause();
        return usable;
    }

private:
    void noteCause() {
        if (doip_.abortRequested() || !report_) return;
        const std::string cause = doip_.lastError();
        if (cause.empty() || cause == lastCause_) return;
        lastCause_ = cause;
        report_("DoIP: " + cause);
    }

    UDSClientAccess::VehicleLink& can_;
    brisa::vehicle::doip::DoipClient& doip_;
    UDSClientAccess::DoipLink doipLink_;
    std::atomic<UDSClientAccess::VehicleLink*> target_;
    std::function<void(const std::string&)> report_;
    std::string lastCause_;  // the job thread's
};

}  // namespace ZelvoBrisa
