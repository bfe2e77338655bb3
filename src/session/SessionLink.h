#pragma once
// The engine's link of one session: it forwards to the link the last connect
// chose (PassThru for a CAN project, the session's own DoIP link for a DoIP
// one), since the engine takes its link once, at construction.
#include <atomic>
#include <functional>
#include <span>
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

    UDSClientAccess::SendResult send(std::span<const std::uint8_t> bytes, UDSClientAccess::Addressing to) override {
        UDSClientAccess::SendResult sent = target().send(bytes, to);
        if (!sent && onDoip()) noteCause();
        return sent;
    }
    UDSClientAccess::ReadResult read(std::span<std::uint8_t> buffer, std::uint16_t timeoutMs) override {
        UDSClientAccess::ReadResult got = target().read(buffer, timeoutMs);
        // Silence is the engine's to judge (a suppressed answer is no failure); a closed connection is not.
        if (got.status == UDSClientAccess::ReadStatus::LinkError && onDoip()) noteCause();
        return got;
    }
    std::size_t maxMessageSize() const override { return target().maxMessageSize(); }
    UDSClientAccess::LinkPacing pacing() const override { return target().pacing(); }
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
