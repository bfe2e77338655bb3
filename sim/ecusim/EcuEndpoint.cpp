#include "ecusim/EcuEndpoint.h"

#include <algorithm>
#include <iostream>

namespace brisa::ecusim {

EcuEndpoint::EcuEndpoint(EcuConfig config, TimePoint start, std::uint32_t bitrate, bool verbose)
    : server_(std::move(config), start), verbose_(verbose), pacer_(bitrate) {
    reset(start);
}

void EcuEndpoint::reset(TimePoint now) {
    const auto& c = server_.config();
    link_ = isotp::Link{isotp::LinkConfig{
        .txId = c.responseId, .rxId = c.physicalId, .blockSize = c.blockSize, .stMin = c.stMin, .padding = c.padding}};
    answers_.clear();
    outgoing_.clear();
    due_.clear();
    tellTransportState(now);
}

void EcuEndpoint::onFrame(const isotp::CanFrame& f, TimePoint now) {
    const auto& c = server_.config();
    if (f.id == c.physicalId) {
        link_.onFrame(f, now);
        // A first frame stops S3 now, not when the bus loop next gets round to it.
        tellTransportState(now);
    } else if (f.id == c.functionalId && f.len > 0 && (f.data[0] >> 4) == 0) {
        // Functional requests come as single frames only.
        const std::size_t n = f.data[0] & 0x0F;
        if (n >= 1 && n <= 7 && n + 1 <= f.len) request({f.data.begin() + 1, n}, true, now);
    }
}

void EcuEndpoint::request(std::span<const std::uint8_t> data, bool functional, TimePoint now) {
    if (verbose_)
        std::cerr << (functional ? "func " : "phys ") << hex(data.first(std::min<std::size_t>(data.size(), 24))) << "\n";
    // In time order, after queued answers of the same time. Inserted one by one
    // rather than re-sorted: a flood of requests queues thousands of answers.
    for (auto& a : server_.handle(data, functional, now)) {
        const auto at = std::upper_bound(answers_.begin(), answers_.end(), a.at,
                                         [](TimePoint t, const Answer& x) { return t < x.at; });
        answers_.insert(at, std::move(a));
    }
    if (server_.takeResetRequest()) resetPending_ = true;
    tellTransportState(now);
}

// Busy from a request's first frame until the last frame of its answer is on
// the bus; the frames queued by the pacer count, they are not sent yet.
void EcuEndpoint::tellTransportState(TimePoint now) {
    server_.setTransportBusy(link_.receiving() || link_.sending() || !answers_.empty() || !outgoing_.empty(), now);
}

void EcuEndpoint::process(TimePoint now) {
    for (bool again = true; again;) {
        again = false;
        server_.poll(now);
        while (!answers_.empty() && answers_.front().at <= now && !link_.sending()) {
            const auto& a = answers_.front();
            if (verbose_) std::cerr << "  -> " << hex({a.bytes.data(), std::min<std::size_t>(a.bytes.size(), 24)}) << "\n";
            link_.send(a.bytes, now);
            answers_.pop_front();
        }
        link_.poll(now);
        for (auto& e : link_.takeEvents()) {
            if (e.kind == isotp::EventKind::Received) {
                request(e.data, false, now);
                again = true;
            } else if (verbose_ && (e.kind == isotp::EventKind::RxFailed || e.kind == isotp::EventKind::TxFailed)) {
                std::cerr << "transport aborted a message (" << static_cast<int>(e.error) << ")\n";
            }
        }
        for (const auto& f : link_.takeFrames()) outgoing_.push_back({pacer_.schedule(f, now), f});
        while (!outgoing_.empty() && outgoing_.front().due <= now) {
            due_.push_back(outgoing_.front().frame);
            outgoing_.pop_front();
        }
        if (!link_.sending() && !answers_.empty() && answers_.front().at <= now) again = true;
    }
    tellTransportState(now);
}

std::optional<TimePoint> EcuEndpoint::deadline() const {
    std::optional<TimePoint> d;
    auto take = [&d](std::optional<TimePoint> t) {
        if (t && (!d || *t < *d)) d = t;
    };
    take(server_.deadline());
    take(link_.deadline());
    if (!outgoing_.empty()) take(outgoing_.front().due);
    if (!answers_.empty() && !link_.sending()) take(answers_.front().at);
    return d;
}

std::vector<isotp::CanFrame> EcuEndpoint::takeFrames() {
    std::vector<isotp::CanFrame> out;
    out.swap(due_);
    return out;
}

bool EcuEndpoint::takeResetRequest() { return std::exchange(resetPending_, false); }

}  // namespace brisa::ecusim
