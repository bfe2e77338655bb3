#include "vehicle/doip/DoipActivation.h"

#include <poll.h>

#include <cstdio>

namespace brisa::vehicle::doip::detail {
namespace {

std::string hex16(std::uint16_t v) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "0x%04X", v);
    return buf;
}

}  // namespace

std::optional<std::uint16_t> activateRouting(ActivationChannel& c, const DoipSettings& settings, std::string& why) {
    {
        std::lock_guard io(c.io);
        std::string failed;
        if (!c.write(routingActivationRequest({settings.testerAddress, settings.activationType, std::nullopt}),
                     failed)) {
            why = "routing activation request not sent: " + failed;
            return std::nullopt;
        }
    }
    // Each answer within A_DoIP_Ctrl; after "confirmation required" the final
    // one may take longer, but the whole activation never more than its deadline.
    const auto end = Clock::now() + kActivationDeadline;
    auto deadline = Clock::now() + kCtrlTimeout;
    int confirmations = 0;
    std::vector<std::uint8_t> buffer(16384);
    std::string ignored;  // a failed answer shows as the next read's failure
    for (;;) {
        Message m;
        std::uint8_t code = 0;
        const auto r = c.decoder.next(m, code);
        if (r == StreamDecoder::Result::Error) {
            std::lock_guard io(c.io);
            c.write(genericNack(code), ignored);
            if (c.decoder.failed()) {
                why = "routing activation: bad DoIP header from the entity: " + genericNackName(code);
                return std::nullopt;
            }
            continue;
        }
        if (r == StreamDecoder::Result::Message) {
            if (m.type == static_cast<std::uint16_t>(PayloadType::AliveCheckRequest)) {
                std::lock_guard io(c.io);
                c.write(aliveCheckResponse(settings.testerAddress), ignored);
                continue;
            }
            if (m.type == static_cast<std::uint16_t>(PayloadType::GenericNack) && !m.payload.empty()) {
                why = "routing activation: the DoIP entity refused the request: " + genericNackName(m.payload[0]);
                return std::nullopt;
            }
            if (m.type != static_cast<std::uint16_t>(PayloadType::RoutingActivationResponse)) continue;
            const auto a = parseRoutingActivationResponse(m.payload);
            if (!a) continue;
            if (a->testerAddress != settings.testerAddress) {
                why = "routing activation answered for the tester address " + hex16(a->testerAddress) +
                      ", not for ours (" + hex16(settings.testerAddress) + ")";
                return std::nullopt;
            }
            if (a->code == activation::ConfirmationRequired) {
                // The entity asks someone in the vehicle; its final answer comes later.
                ++confirmations;
                deadline = end;
                continue;
            }
            if (a->code != activation::Success) {
                why = "routing activation refused by the DoIP entity: " + activationCodeName(a->code);
                return std::nullopt;
            }
            return a->entityAddress;
        }
        bool tlsBuffered;
        {
            std::lock_guard io(c.io);
            tlsBuffered = c.stream.pendingTls();
        }
        if (!tlsBuffered) {
            const int ready = msLeft(deadline) == 0 ? 0 : waitFor(c.stream.fd(), POLLIN, deadline, c.cancelFd);
            if (ready < 0) {
                why = "routing activation cancelled";
                return std::nullopt;
            }
            if (ready == 0 && confirmations > 0) {
                why = "no final routing activation answer within " + std::to_string(kActivationDeadline.count()) +
                      " ms: the DoIP entity answered " + activationCodeName(activation::ConfirmationRequired) + " " +
                      std::to_string(confirmations) + (confirmations == 1 ? " time" : " times") +
                      " and never gave a final answer";
                return std::nullopt;
            }
            if (ready == 0) {
                why = "no routing activation response within " + std::to_string(kCtrlTimeout.count()) + " ms";
                return std::nullopt;
            }
        }
        long n;
        {
            std::lock_guard io(c.io);
            n = c.stream.readSome(buffer.data(), buffer.size(), why);
        }
        if (n < 0) {
            why = "routing activation: " + why;
            return std::nullopt;
        }
        c.decoder.feed(buffer.data(), static_cast<std::size_t>(n));
    }
}

}  // namespace brisa::vehicle::doip::detail
