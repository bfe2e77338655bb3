#include "ecusim/UdsServer.h"

#include <algorithm>

#include "seedkey/DemoKey.h"

namespace brisa::ecusim {

namespace {

// An empty prefix matches every request. The size test must come first, since std::equal reads as
// many bytes as the prefix has.
bool startsWith(std::span<const std::uint8_t> data, const std::vector<std::uint8_t>& prefix) {
    return data.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), data.begin());
}

// Codes an ECU keeps to itself when the request came to the functional address.
bool silentWhenFunctional(std::uint8_t code) {
    return code == nrc::ServiceNotSupported || code == nrc::SubFunctionNotSupported || code == nrc::OutOfRange ||
           code == nrc::SubFunctionNotSupportedInSession || code == nrc::ServiceNotSupportedInSession;
}

std::vector<std::uint8_t> negative(std::uint8_t sid, std::uint8_t code) { return {0x7F, sid, code}; }

}  // namespace

std::string hex(std::span<const std::uint8_t> bytes) {
    static const char* digits = "0123456789ABCDEF";
    std::string s;
    s.reserve(bytes.size() * 2);
    for (auto b : bytes) {
        s += digits[b >> 4];
        s += digits[b & 0x0F];
    }
    return s;
}

UdsServer::UdsServer(EcuConfig config, TimePoint start)
    : cfg_(std::move(config)), start_(start), lastActivity_(start), rng_(std::random_device{}()) {
    for (const auto& r : cfg_.regions) {
        // `end` is the last address inside the region, hence the + 1: 0x8000 to 0xFFFF gives
        // 0x8000 bytes. Widening first keeps a region over the full 32-bit range from wrapping to
        // zero where size_t has 64 bits.
        const std::size_t n = std::size_t{r.end} - r.start + 1;
        regions_.push_back({r, std::vector<std::uint8_t>(n, cfg_.erasedByte), std::vector<bool>(n, true)});
    }
    // The working values are a copy. The configuration keeps the original ones, whose length
    // service2E checks against.
    for (const auto& [id, did] : cfg_.dids) didValues_[id] = did.value;
    faultMatches_.assign(cfg_.faults.size(), 0);
}

const std::vector<UdsServer::Service>& UdsServer::services() {
    static const std::vector<Service> table = {
        {.sid = 0x10, .handler = &UdsServer::service10, .inDefault = true, .inProgramming = true, .inExtended = true},
        {.sid = 0x11, .handler = &UdsServer::service11, .inDefault = true, .inProgramming = true, .inExtended = true},
        {.sid = 0x14, .handler = &UdsServer::service14, .inDefault = true, .inProgramming = false, .inExtended = true},
        {.sid = 0x22, .handler = &UdsServer::service22, .inDefault = true, .inProgramming = true, .inExtended = true},
        {.sid = 0x27, .handler = &UdsServer::service27, .inDefault = false, .inProgramming = true, .inExtended = true},
        {.sid = 0x28, .handler = &UdsServer::service28, .inDefault = false, .inProgramming = true, .inExtended = true},
        {.sid = 0x2E, .handler = &UdsServer::service2E, .inDefault = true, .inProgramming = true, .inExtended = true},
        {.sid = 0x31, .handler = &UdsServer::service31, .inDefault = false, .inProgramming = true, .inExtended = true},
        {.sid = 0x34, .handler = &UdsServer::service34, .inDefault = false, .inProgramming = true, .inExtended = false},
        {.sid = 0x36, .handler = &UdsServer::service36, .inDefault = false, .inProgramming = true, .inExtended = false},
        {.sid = 0x37, .handler = &UdsServer::service37, .inDefault = false, .inProgramming = true, .inExtended = false},
        {.sid = 0x3E, .handler = &UdsServer::service3E, .inDefault = true, .inProgramming = true, .inExtended = true},
        {.sid = 0x85, .handler = &UdsServer::service85, .inDefault = false, .inProgramming = true, .inExtended = true},
    };
    return table;
}

double UdsServer::ms(TimePoint t) const {
    return std::chrono::duration<double, std::milli>(t - start_).count();
}

std::vector<Answer> UdsServer::handle(std::span<const std::uint8_t> data, bool functional, TimePoint now) {
    std::vector<Answer> out;
    if (data.empty()) return out;
    // Must run before lastActivity_ is set, or a request arriving after S3 ran out would revive
    // the expired session.
    poll(now);
    lastActivity_ = now;
    const std::uint8_t sid = data[0];
    ++serviceCounts_[sid];
    if (sid == 0x3E) {
        if (functional) functionalTesterPresent_.push_back(ms(now));
        else ++physicalTesterPresent_;
    }
    // The very first request stays in job 1 even if startJob() was called before it; later the
    // number rises with the first request after each startJob().
    if (std::exchange(jobStarting_, false) && loggedAny_) ++job_;
    loggedAny_ = true;
    // At most 32 bytes are kept of each request, while the length records its full size.
    log_.push_back({job_, ms(now), functional, data.size(), {data.begin(), data.begin() + std::min<std::ptrdiff_t>(32, data.size())}, {}, 0});
    // Trimming comes before the reference is taken. The newest entry stays, since it belongs to
    // the current job and a limit of at least one leaves room for it.
    forgetOldRequests();
    Logged& entry = log_.back();

    // Every way out after logging passes through here, so that the log entry and busyUntil_ match
    // what is sent. Pending answers are counted; any other is stored as the final one.
    auto finish = [&](std::vector<Answer> answers) {
        for (const auto& a : answers) {
            if (a.bytes.size() == 3 && a.bytes[0] == 0x7F && a.bytes[2] == nrc::ResponsePending) ++entry.pending;
            else entry.answer = std::vector<std::uint8_t>(a.bytes.begin(), a.bytes.begin() + std::min<std::ptrdiff_t>(32, a.bytes.size()));
            busyUntil_ = std::max(busyUntil_, a.at);
        }
        return answers;
    };

    // While an earlier answer is still due, physical requests are refused without reaching the
    // faults or a handler. Functional ones pass, so tester present is still handled during a long
    // erase.
    if (!functional && now < busyUntil_) return finish({{now, negative(sid, nrc::Busy)}});

    // Injected faults: the first one in force decides.
    unsigned pendingFirst = 0;
    std::chrono::milliseconds pendingGap{0};
    if (!functional) {
        const FaultConfig* active = nullptr;
        for (std::size_t i = 0; i < cfg_.faults.size(); ++i) {
            const FaultConfig& f = cfg_.faults[i];
            if (!startsWith(data, f.request)) continue;
            // Each matching fault counts the request, even when an earlier one is already in
            // force, so their counts do not depend on each other.
            const unsigned n = ++faultMatches_[i];
            // Matches count from 1. With from 2 and times 3 the fault acts on matches 2, 3 and 4;
            // with times 0 it acts from `from` onwards without end.
            if (!active && n >= f.from && (f.times == 0 || n < f.from + f.times)) active = &f;
        }
        if (active) {
            switch (active->action) {
            // This and the silent fault return before the handler runs, so the request changes
            // nothing in session, memory or downloads.
            case FaultConfig::Action::Nrc: return finish({{now, negative(sid, active->nrc)}});
            case FaultConfig::Action::Silent: return finish({});
            case FaultConfig::Action::Pending:
                pendingFirst = active->pending;
                pendingGap = active->interval;
                break;
            case FaultConfig::Action::WrongCounter: wrongCounterNext_ = true; break;
            }
        }
    }

    Reply reply;
    const auto& table = services();
    const auto it = std::find_if(table.begin(), table.end(), [sid](const Service& s) { return s.sid == sid; });
    if (it == table.end()) {
        reply = Reply::negative(nrc::ServiceNotSupported);
    } else {
        const bool allowed = session_ == Session::Default      ? it->inDefault
                             : session_ == Session::Programming ? it->inProgramming
                                                                : it->inExtended;
        if (!allowed) reply = Reply::negative(nrc::ServiceNotSupportedInSession);
        else {
            const Request req{data, functional, now};
            reply = (this->*(it->handler))(req);
        }
    }
    // Cleared after every dispatch, so that a fault matching a service other than 36 does not
    // spoil a later transfer.
    wrongCounterNext_ = false;

    std::vector<Answer> answers;
    TimePoint t = now;
    // Injected pending answers push the real one back: 3 of them 100 ms apart go out at 0, 100 and
    // 200 ms, and the answer follows at 300 ms.
    for (unsigned i = 0; i < pendingFirst; ++i) {
        answers.push_back({t, negative(sid, nrc::ResponsePending)});
        t += pendingGap;
    }
    if (reply.work.count() > 0) {
        const TimePoint done = t + reply.work;
        // With 1000 ms of work and an interval of 400 ms, pending answers go out at 0, 400 and 800
        // ms and the final one at 1000 ms.
        for (TimePoint p = t; p < done; p += cfg_.pendingInterval) answers.push_back({p, negative(sid, nrc::ResponsePending)});
        t = done;
    }
    if (reply.nrc != 0) {
        // Silence is allowed only while nothing was sent; after a pending answer even these codes
        // go out.
        if (!(functional && silentWhenFunctional(reply.nrc) && answers.empty())) answers.push_back({t, negative(sid, reply.nrc)});
    } else if (!(reply.suppressible && answers.empty())) {
        // A pending answer obliges the ECU to answer in the end, suppress bit or not.
        answers.push_back({t, std::move(reply.bytes)});
    }
    return finish(std::move(answers));
}

// The session does not expire while the transport is busy or an answer is still due, so an erase
// longer than S3 does not end its own session.
void UdsServer::poll(TimePoint now) {
    if (session_ != Session::Default && !transportBusy_ && now >= lastActivity_ + cfg_.s3 && now >= busyUntil_)
        enterSession(Session::Default);
    if (delayUntil_ && now >= *delayUntil_) delayUntil_.reset();
}

void UdsServer::setTransportBusy(bool busy, TimePoint now) {
    // Repeated reports of the same state are ignored, so they do not restart S3.
    if (busy == transportBusy_) return;
    // A pause that ran out before this first frame still counts.
    if (busy) poll(now);
    else lastActivity_ = std::max(lastActivity_, now);
    transportBusy_ = busy;
}

// Uses the same conditions as poll(), so that calling poll() at the returned time has an effect.
// Empty means that no timer is running.
std::optional<TimePoint> UdsServer::deadline() const {
    std::optional<TimePoint> d;
    if (session_ != Session::Default && !transportBusy_) d = std::max(lastActivity_ + cfg_.s3, busyUntil_);
    if (delayUntil_ && (!d || *delayUntil_ < *d)) d = *delayUntil_;
    return d;
}

bool UdsServer::takeResetRequest() {
    return std::exchange(resetRequested_, false);
}

// The job counts from its first request, so that a tester connecting only to
// look (a device probe) leaves the last job's requests in view.
void UdsServer::startJob() { jobStarting_ = true; }

// With keepJobs 2 and current job 5, entries up to job 3 go, since 3 + 2 <= 5. A limit of 0 turns
// that rule off. Entries are in order of arrival, so the search can stop at the first one to keep.
void UdsServer::forgetOldRequests() {
    auto stale = [this](const Logged& l) {
        return (cfg_.keepJobs != 0 && l.job + cfg_.keepJobs <= job_) ||
               (cfg_.maxRequests != 0 && log_.size() > cfg_.maxRequests);
    };
    while (!log_.empty() && stale(log_.front())) {
        log_.pop_front();
        ++requestsDropped_;
    }
}

// Leaves the failed attempts and the delay alone, so changing the session does not shorten a
// security delay.
void UdsServer::lock() {
    unlocked_ = 0;
    seedLevel_ = 0;
    seed_.clear();
}

void UdsServer::enterSession(Session s) {
    session_ = s;
    lock();
    // An unfinished download goes to the list with `exited` still false and is reported as
    // incomplete. A finished one stays in download_ for checkRoutine.
    if (download_ && download_->active) {
        download_->active = false;
        downloads_.push_back(*download_);
        download_.reset();
    }
}

int UdsServer::regionOf(std::uint32_t address, std::uint32_t size) const {
    if (size == 0) return -1;
    // 64 bits keep the end from wrapping: address 0xFFFFFF00 with size 0x200 ends at 0x1000000FF,
    // beyond any region, instead of at 0xFF.
    const std::uint64_t last = std::uint64_t{address} + size - 1;
    for (std::size_t i = 0; i < regions_.size(); ++i) {
        const auto& r = regions_[i].cfg;
        if (address >= r.start && last <= r.end) return static_cast<int>(i);
    }
    return -1;
}

// The key is as long as the seed, which service27 relies on when it checks the length. Only levels
// 1 and 3 get here, so the second branch serves level 3. value_or evaluates its argument in any
// case, so the environment is consulted even when a mask is configured.
std::vector<std::uint8_t> UdsServer::expectedKey(std::uint8_t level, std::span<const std::uint8_t> seed) const {
    std::vector<std::uint8_t> key(seed.size());
    if (level == 1) seedkey::demoKeyLevel1(seed, key);
    else seedkey::xorKey(seed, cfg_.xorMask.value_or(seedkey::maskFromEnvironment()), key);
    return key;
}

}  // namespace brisa::ecusim
