#include "ecusim/DoipEntity.h"

#include <algorithm>
#include <iostream>

namespace brisa::ecusim {
namespace {

namespace doip = brisa::vehicle::doip;
using doip::PayloadType;
using Bytes = DoipEntity::Bytes;

// T_TCP_Alive_Check: how long a tester has to answer an alive check.
constexpr std::chrono::milliseconds kAliveCheckAnswer{500};
// The largest message taken from a tester: a 64 KiB UDS request with its
// addresses, or the configured block with them when that is larger.
constexpr std::size_t kMaxPayload = 0x10000 + 4;
// A_DoIP_Announce_Num announcements, A_DoIP_Announce_Interval apart.
constexpr unsigned kAnnouncements = 3;
constexpr std::chrono::milliseconds kAnnouncementInterval{500};

bool startsWith(std::span<const std::uint8_t> data, const Bytes& prefix) {
    return data.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), data.begin());
}

EcuConfig prepared(EcuConfig cfg) {
    if (cfg.doip.maxBlock) cfg.maxBlockLength = *cfg.doip.maxBlock;
    return cfg;
}

Bytes powerModeResponse() {
    const std::uint8_t ready = 0x01;
    return doip::encode(PayloadType::PowerModeResponse, {&ready, 1});
}

}  // namespace

// One TCP connection and where it stands with the entity.
struct DoipEntity::Tester {
    ConnectionId id = 0;
    bool open = true;         // false once ended, by either side
    bool handshaking = false;  // TLS handshake not finished yet
    doip::StreamDecoder decoder;
    Bytes outbox;
    bool activated = false;  // registered: the one socket diagnostic messages are served on
    std::uint16_t address = 0;
    TimePoint connectedAt{}, lastActivity{}, nextAliveCheck{};
    std::optional<TimePoint> aliveDeadline;  // an alive check waits for its answer until then
    // A routing activation that waits for the active tester's alive check.
    std::optional<doip::RoutingActivationRequest> pendingActivation;
};

DoipEntity::DoipEntity(EcuConfig config, TimePoint now, bool verbose)
    : d_(config.doip), server_(prepared(std::move(config)), now), verbose_(verbose), now_(now) {
    faultMatches_.assign(d_.faults.size(), 0);
}

DoipEntity::~DoipEntity() = default;

std::size_t DoipEntity::maxPayload() const {
    if (d_.maxDataSize) return *d_.maxDataSize;
    return std::max<std::size_t>(kMaxPayload, d_.maxBlock.value_or(0) + 4u);
}

void DoipEntity::log(const std::string& line) const {
    if (verbose_) std::cerr << line << "\n";
}

void DoipEntity::count(const char* key) { counts_[key] = counts_.value(key, 0) + 1; }

DoipEntity::Tester* DoipEntity::find(ConnectionId id) {
    for (auto& t : testers_)
        if (t->id == id && t->open) return t.get();
    return nullptr;
}

DoipEntity::Tester* DoipEntity::active() {
    for (auto& t : testers_)
        if (t->open && t->activated) return t.get();
    return nullptr;
}

const DoipEntity::Tester* DoipEntity::active() const {
    for (const auto& t : testers_)
        if (t->open && t->activated) return t.get();
    return nullptr;
}

std::optional<DoipEntity::ConnectionId> DoipEntity::activeConnection() const {
    if (const Tester* t = active()) return t->id;
    return std::nullopt;
}

std::vector<DoipEntity::ConnectionId> DoipEntity::connections() const {
    std::vector<ConnectionId> ids;
    for (const auto& t : testers_)
        if (t->open) ids.push_back(t->id);
    return ids;
}

std::uint8_t DoipEntity::openSockets() const {
    const auto n = std::count_if(testers_.begin(), testers_.end(), [](const auto& t) { return t->open; });
    return static_cast<std::uint8_t>(std::min<long>(n, 0xFF));
}

doip::VehicleAnnouncement DoipEntity::announcement() const {
    doip::VehicleAnnouncement a;
    a.vin = d_.vin;
    a.logicalAddress = d_.logicalAddress;
    std::copy_n(d_.eid.begin(), doip::kEidSize, a.eid.begin());
    std::copy_n(d_.gid.begin(), doip::kEidSize, a.gid.begin());
    a.syncStatus = 0x00;
    return a;
}

DoipEntity::ConnectionId DoipEntity::connected(TimePoint now, bool handshaking) {
    now_ = now;
    auto t = std::make_unique<Tester>();
    t->id = nextId_++;
    t->handshaking = handshaking;
    t->decoder = doip::StreamDecoder(maxPayload());
    t->connectedAt = t->lastActivity = now;
    testers_.push_back(std::move(t));
    count("connections");
    log("tester connected");
    return testers_.back()->id;
}

void DoipEntity::handshakeDone(ConnectionId id, TimePoint now) {
    now_ = now;
    Tester* t = find(id);
    if (!t || !t->handshaking) return;
    t->handshaking = false;
    // The routing activation has its own initial inactivity time from here.
    t->connectedAt = t->lastActivity = now;
    log("TLS handshake done");
}

void DoipEntity::closed(ConnectionId id, const std::string& why, TimePoint now) {
    now_ = now;
    if (Tester* t = find(id)) drop(*t, why);
    // The loop knows already: no ending to report back.
    std::erase_if(endings_, [id](const Ending& e) { return e.id == id; });
}

void DoipEntity::queue(Tester& t, const Bytes& bytes) { t.outbox.insert(t.outbox.end(), bytes.begin(), bytes.end()); }

Bytes DoipEntity::takeOutput(ConnectionId id) {
    // Also a refused connection's, whose last words go out before its close.
    for (auto& t : testers_)
        if (t->id == id) return std::exchange(t->outbox, Bytes());
    return {};
}

std::vector<DoipEntity::Ending> DoipEntity::takeEndings() { return std::exchange(endings_, {}); }

// Ends the connection; a refusal keeps its output for the loop to send before the close.
void DoipEntity::drop(Tester& t, const std::string& why, bool sendOutputFirst) {
    if (!t.open) return;
    log("tester disconnected: " + why);
    t.open = false;
    if (!sendOutputFirst) t.outbox.clear();
    endings_.push_back({t.id, sendOutputFirst});
    if (t.activated) {
        answers_.clear();
        server_.setTransportBusy(false, now_);
    }
    t.activated = false;
    t.pendingActivation.reset();
}

void DoipEntity::reap() {
    // A refused connection's last words stay until the loop took them.
    std::erase_if(testers_, [this](const auto& t) {
        if (t->open) return false;
        return std::none_of(endings_.begin(), endings_.end(), [&](const Ending& e) { return e.id == t->id; });
    });
}

std::optional<Bytes> DoipEntity::datagram(std::span<const std::uint8_t> bytes, TimePoint now) {
    now_ = now;
    doip::Message m;
    std::uint8_t code = 0;
    if (doip::decodeDatagram(bytes, m, code, 64) != doip::StreamDecoder::Result::Message) return doip::genericNack(code);
    const auto a = announcement();
    switch (static_cast<PayloadType>(m.type)) {
    case PayloadType::VehicleIdRequest: break;
    case PayloadType::VehicleIdRequestEid:
        if (!std::equal(m.payload.begin(), m.payload.end(), a.eid.begin())) return std::nullopt;
        break;
    case PayloadType::VehicleIdRequestVin:
        if (std::string(m.payload.begin(), m.payload.end()) != a.vin) return std::nullopt;
        break;
    case PayloadType::EntityStatusRequest:
        return doip::entityStatusResponse({0x01, 1, openSockets(), static_cast<std::uint32_t>(maxPayload())});
    case PayloadType::PowerModeRequest: return powerModeResponse();
    // Types of the TCP socket are unknown on this port.
    case PayloadType::RoutingActivationRequest:
    case PayloadType::RoutingActivationResponse:
    case PayloadType::AliveCheckRequest:
    case PayloadType::AliveCheckResponse:
    case PayloadType::DiagnosticMessage:
    case PayloadType::DiagnosticAck:
    case PayloadType::DiagnosticNack:
        log("UDP " + doip::payloadTypeName(m.type) + " refused: not on UDP");
        return doip::genericNack(doip::generic_nack::UnknownPayloadType);
    default: return std::nullopt;
    }
    count("identification_requests");
    log("vehicle identification request answered");
    return doip::vehicleAnnouncement(a);
}

void DoipEntity::received(ConnectionId id, std::span<const std::uint8_t> bytes, TimePoint now) {
    now_ = now;
    Tester* tp = find(id);
    if (!tp || bytes.empty()) return;
    Tester& t = *tp;
    t.decoder.feed(bytes.data(), bytes.size());
    t.lastActivity = now;
    while (t.open) {
        doip::Message m;
        std::uint8_t code = 0;
        const auto r = t.decoder.next(m, code);
        if (r == doip::StreamDecoder::Result::NeedMore) break;
        if (r == doip::StreamDecoder::Result::Error) {
            queue(t, doip::genericNack(code));
            // Refusals end the connection.
            if (t.decoder.failed()) drop(t, "bad header: " + doip::genericNackName(code), true);
            continue;
        }
        message(t, m);
    }
}

void DoipEntity::message(Tester& t, const doip::Message& m) {
    switch (static_cast<PayloadType>(m.type)) {
    case PayloadType::RoutingActivationRequest: return activation(t, m);
    case PayloadType::AliveCheckResponse: return aliveCheckAnswered(t);
    case PayloadType::EntityStatusRequest:
        queue(t, doip::entityStatusResponse({0x01, 1, openSockets(), static_cast<std::uint32_t>(maxPayload())}));
        return;
    case PayloadType::PowerModeRequest: queue(t, powerModeResponse()); return;
    case PayloadType::DiagnosticMessage: return diagnostic(t, m);
    default: return;  // known types a tester has no business sending
    }
}

bool DoipEntity::knownTester(std::uint16_t address) const {
    return std::any_of(d_.testerAddresses.begin(), d_.testerAddresses.end(),
                       [address](const auto& r) { return address >= r.first && address <= r.second; });
}

void DoipEntity::answerActivation(Tester& t, std::uint16_t source, std::uint8_t code) {
    const doip::RoutingActivationResponse a{source, d_.logicalAddress, code, std::nullopt};
    log("routing activation from " +
        doip::hexText(std::vector<std::uint8_t>{static_cast<std::uint8_t>(source >> 8),
                                                static_cast<std::uint8_t>(source)}) +
        ": " + doip::activationCodeName(code));
    queue(t, doip::routingActivationResponse(a));
    if (code != doip::activation::Success) {
        drop(t, "routing activation refused", true);
        return;
    }
    if (!t.activated) {
        t.activated = true;
        t.address = source;
        t.nextAliveCheck = now_ + d_.aliveCheck;
        blocks_ = 0;
        answers_.clear();
        server_.startJob();
    }
}

void DoipEntity::activation(Tester& t, const doip::Message& m) {
    const auto r = doip::parseRoutingActivationRequest(m.payload);
    if (!r) return;
    count("routing_activations");
    std::optional<std::uint8_t> refused;
    if (d_.activationRefused) refused = *d_.activationRefused;
    else if (!knownTester(r->sourceAddress)) refused = doip::activation::UnknownSourceAddress;
    else if (r->activationType != doip::activation::Default && r->activationType != doip::activation::WwhObd)
        refused = doip::activation::UnsupportedType;
    else if (t.activated && r->sourceAddress != t.address)
        refused = doip::activation::DifferentSourceAddress;
    if (refused) return answerActivation(t, r->sourceAddress, *refused);
    Tester* in = active();
    if (!in || in == &t) return answerActivation(t, r->sourceAddress, doip::activation::Success);
    // The one socket is in use: the new tester gets it only if the active one no longer answers.
    t.pendingActivation = r;
    log("routing activation waits for the alive check of the active tester");
    if (!in->aliveDeadline) sendAliveCheck(*in, d_.activationAliveCheck);
}

void DoipEntity::sendAliveCheck(Tester& t, std::chrono::milliseconds answerWithin) {
    queue(t, doip::aliveCheckRequest());
    count("alive_checks_sent");
    t.aliveDeadline = now_ + answerWithin;
    t.nextAliveCheck = now_ + d_.aliveCheck;
}

void DoipEntity::aliveCheckAnswered(Tester& t) {
    if (!t.aliveDeadline) return;
    count("alive_checks_answered");
    t.aliveDeadline.reset();
    if (!t.activated) return;
    // Still there: activations waiting on other sockets are refused.
    for (auto& other : testers_) {
        if (!other->open || !other->pendingActivation) continue;
        const std::uint16_t source = other->pendingActivation->sourceAddress;
        other->pendingActivation.reset();
        answerActivation(*other, source,
                         source == t.address ? doip::activation::SourceAddressActiveElsewhere
                                             : doip::activation::AllSocketsActive);
    }
}

void DoipEntity::settle(TimePoint now) {
    now_ = now;
    for (auto& t : testers_) {
        if (!t->open || !t->pendingActivation) continue;
        if (Tester* in = active()) {
            if (!in->aliveDeadline) sendAliveCheck(*in, d_.activationAliveCheck);
            continue;
        }
        const std::uint16_t source = t->pendingActivation->sourceAddress;
        t->pendingActivation.reset();
        answerActivation(*t, source, doip::activation::Success);
    }
    reap();
}

// The DoIP fault in force for this request, if any (each entry counts its matches).
const DoipFaultConfig* DoipEntity::faultFor(std::span<const std::uint8_t> data) {
    const DoipFaultConfig* hit = nullptr;
    for (std::size_t i = 0; i < d_.faults.size(); ++i) {
        const auto& f = d_.faults[i];
        if (!startsWith(data, f.request)) continue;
        const unsigned n = ++faultMatches_[i];
        if (!hit && n >= f.from && (f.times == 0 || n < f.from + f.times)) hit = &f;
    }
    return hit;
}

void DoipEntity::diagnostic(Tester& t, const doip::Message& m) {
    const auto d = doip::parseDiagnostic(m.type, m.payload);
    if (!d) return;
    const std::span<const std::uint8_t> data(d->data);
    const Bytes head(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(data.size(), 8)));
    auto nack = [&](std::uint8_t code) {
        count("diagnostic_nacks");
        log("diagnostic message NACK: " + doip::diagnosticNackName(code));
        return doip::diagnosticNack(d->target, d->source, code, head);
    };
    // Diagnostic messages on a socket without activation end it.
    if (!t.activated || d->source != t.address) {
        queue(t, nack(doip::diag_nack::InvalidSourceAddress));
        drop(t, "diagnostic message without activation", true);
        return;
    }
    const bool functional = d->target == d_.functionalAddress;
    if (!functional && d->target != d_.logicalAddress) {
        queue(t, nack(doip::diag_nack::UnknownTargetAddress));
        return;
    }
    if (!functional) {
        if (const DoipFaultConfig* f = faultFor(data)) {
            if (f->nack) queue(t, nack(*f->nack));
            else log("diagnostic message left unacknowledged (fault)");
            return;
        }
        if (data[0] == 0x36 && d_.dropAfterBlocks && blocks_ >= d_.dropAfterBlocks) {
            std::cerr << "brisa-ecu-sim: connection dropped after " << blocks_ << " TransferData blocks (fault)\n";
            drop(t, "dropped mid-transfer");
            return;
        }
        if (data[0] == 0x36) ++blocks_;
    }
    queue(t, doip::diagnosticAck(d->target, d->source, head));
    if (verbose_)
        std::cerr << (functional ? "func " : "phys ") << hex(data.first(std::min<std::size_t>(data.size(), 24))) << "\n";
    for (auto& a : server_.handle(data, functional, now_)) {
        const auto at = std::upper_bound(answers_.begin(), answers_.end(), a.at,
                                         [](TimePoint x, const Answer& y) { return x < y.at; });
        answers_.insert(at, std::move(a));
    }
    server_.setTransportBusy(!answers_.empty(), now_);
    if (server_.takeResetRequest()) resetPending_ = true;
}

void DoipEntity::announceFrom(TimePoint first) {
    nextAnnouncement_ = first;
    announcementsLeft_ = kAnnouncements;
}

std::vector<Bytes> DoipEntity::takeAnnouncements() { return std::exchange(announcements_, {}); }

void DoipEntity::announcementSent() {
    count("announcements_sent");
    log("vehicle announcement sent to " + d_.announceTo);
}

void DoipEntity::tick(TimePoint now) {
    now_ = now;
    server_.poll(now);
    while (announcementsLeft_ > 0 && now >= nextAnnouncement_) {
        announcements_.push_back(doip::vehicleAnnouncement(announcement()));
        --announcementsLeft_;
        nextAnnouncement_ += kAnnouncementInterval;
    }
    if (Tester* t = active()) {
        while (!answers_.empty() && answers_.front().at <= now) {
            const auto& a = answers_.front();
            if (verbose_) std::cerr << "  -> " << hex({a.bytes.data(), std::min<std::size_t>(a.bytes.size(), 24)}) << "\n";
            queue(*t, doip::diagnosticMessage(d_.logicalAddress, t->address, a.bytes));
            answers_.pop_front();
        }
        server_.setTransportBusy(!answers_.empty(), now);
    }
    for (auto& p : testers_) {
        Tester& t = *p;
        if (!t.open) continue;
        if (t.handshaking) {
            if (now - t.connectedAt >= d_.initialInactivity) {
                std::cerr << "brisa-ecu-sim: TLS handshake not finished within " << d_.initialInactivity.count()
                          << " ms: tester dropped\n";
                drop(t, "TLS handshake too slow");
            }
        } else if (!t.activated && !t.pendingActivation && now - t.connectedAt >= d_.initialInactivity) {
            drop(t, "no routing activation within " + std::to_string(d_.initialInactivity.count()) + " ms");
        } else if (t.activated && now - t.lastActivity >= d_.generalInactivity) {
            drop(t, "inactive for " + std::to_string(d_.generalInactivity.count()) + " ms");
        } else if (t.aliveDeadline && now >= *t.aliveDeadline) {
            std::cerr << "brisa-ecu-sim: tester dropped: no answer to the alive check\n";
            drop(t, "alive check unanswered");
        } else if (t.activated && d_.aliveCheck.count() && !t.aliveDeadline && now >= t.nextAliveCheck) {
            sendAliveCheck(t, kAliveCheckAnswer);
        }
    }
}

bool DoipEntity::resetDue() const {
    const Tester* t = active();
    return resetPending_ && answers_.empty() && (!t || t->outbox.empty());
}

bool DoipEntity::writeOutput(const std::string& dir, const char* reason, TimePoint now, std::string& why) {
    now_ = now;
    resetPending_ = false;
    if (dir.empty()) return true;
    server_.setTransportReport("doip", counts_);
    return server_.writeOutput(dir, reason, now, why);
}

std::optional<TimePoint> DoipEntity::deadline() const {
    std::optional<TimePoint> next = server_.deadline();
    auto take = [&next](TimePoint t) {
        if (!next || t < *next) next = t;
    };
    if (announcementsLeft_ > 0) take(nextAnnouncement_);
    for (const auto& p : testers_) {
        const Tester& t = *p;
        if (!t.open) continue;
        if (t.activated && !answers_.empty()) take(answers_.front().at);
        if (t.activated) take(t.lastActivity + d_.generalInactivity);
        else if (!t.pendingActivation) take(t.connectedAt + d_.initialInactivity);
        if (t.aliveDeadline) take(*t.aliveDeadline);
        else if (t.activated && d_.aliveCheck.count()) take(t.nextAliveCheck);
    }
    return next;
}

}  // namespace brisa::ecusim
