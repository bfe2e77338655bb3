#pragma once
// A scripted ECU behind the engine's vehicle seam, on a simulated clock:
// every send takes the next scripted step and schedules its answers; a read
// returns the next answer that is due within its timeout, else it lets the
// timeout pass on the clock. Sleeps of the engine advance the same clock.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "engine/EngineClock.h"
#include "engine/VehicleLink.h"
#include "vehicle/VehicleInterface.h"

namespace enginetest {

using Bytes = std::vector<std::uint8_t>;

// The engine's time in a test: sleeps and timed-out reads only move it on.
struct SimClock final : UDSClientAccess::EngineClock {
    std::atomic<std::int64_t> now{0};
    void sleep(std::chrono::milliseconds d) override { now += d.count(); }
    std::int64_t nowMs() const override { return now.load(); }
};

struct Answer {
    std::int64_t delayMs;  // after the send (first answer) or after the previous answer
    Bytes bytes;
};

struct Step {
    std::vector<Answer> answers;
    // Called at the first read after this step's send (e.g. to abort).
    std::function<void()> duringRead = {};
};

struct Sent {
    Bytes bytes;
    std::int64_t at;
};

class ScriptedLink final : public UDSClientAccess::VehicleLink, public UDSClientAccess::KeyProvider {
public:
    // The answers to the next request (in send order).
    void then(std::vector<Answer> answers, std::function<void()> duringRead = {}) {
        std::lock_guard lock(mutex_);
        steps_.push_back({std::move(answers), std::move(duringRead)});
    }
    void thenSilence() { then({}); }

    UDSClientAccess::SendResult send(std::span<const std::uint8_t> bytes, UDSClientAccess::Addressing to) override {
        std::lock_guard lock(mutex_);
        addressing_.push_back(to);
        if (aborted_) return {};
        if (refuseSends_) return {false, failure_};
        bool reportsFailure = false;
        if (failNext_) {
            failNext_ = false;
            failure_ = failNextReason_;
            // Unless told otherwise the ECU never hears of it.
            if (!failNextAnswers_) return {false, failure_};
            reportsFailure = true;
        }
        sent_.push_back({Bytes(bytes.begin(), bytes.end()), clock.now.load()});
        due_.clear();  // like the real send, stale answers are dropped
        duringRead_ = {};
        if (!steps_.empty()) {
            std::int64_t at = clock.now.load();
            for (auto& a : steps_.front().answers) {
                at += a.delayMs;
                due_.push_back({at, a.bytes});
            }
            duringRead_ = std::move(steps_.front().duringRead);
            steps_.pop_front();
        }
        if (reportsFailure) return {false, failure_};
        return {true, {}};
    }

    // Nothing due in time: a timeout, or a link error while failure_ says one.
    UDSClientAccess::ReadResult read(std::span<std::uint8_t> buffer, std::uint16_t timeoutMs) override {
        using UDSClientAccess::ReadStatus;
        std::function<void()> hook;
        {
            std::lock_guard lock(mutex_);
            hook = std::exchange(duringRead_, {});
        }
        if (hook) hook();
        std::unique_lock lock(mutex_);
        ++reads_;
        if (blockReads_ && !aborted_) {
            blockedInRead_ = true;
            changed_.notify_all();
            changed_.wait(lock, [&] { return aborted_; });
            blockReads_ = false;  // once: the fail procedure's reads go on as scripted
        }
        if (aborted_) return {ReadStatus::Aborted, 0, {}};
        const std::int64_t deadline = clock.now.load() + timeoutMs;
        if (due_.empty() || due_.front().first > deadline) {
            clock.now = deadline;
            if (!failure_.empty()) return {ReadStatus::LinkError, 0, failure_};
            return {ReadStatus::Timeout, 0, {}};
        }
        auto [at, bytes] = due_.front();
        due_.pop_front();
        if (at > clock.now.load()) clock.now = at;
        if (bytes.size() > buffer.size()) return {ReadStatus::TooLong, 0, ReceiveBufferTooSmall().what()};
        std::copy(bytes.begin(), bytes.end(), buffer.begin());
        readAt_.push_back(clock.now.load());
        return {ReadStatus::Ok, bytes.size(), {}};
    }

    std::size_t maxMessageSize() const override { return maxMessage; }
    UDSClientAccess::LinkPacing pacing() const override { return linkPacing; }
    // A link like DoIP's: blocks as large as granted up to max, no pause between them.
    void acknowledging(std::size_t max) {
        maxMessage = max;
        linkPacing = UDSClientAccess::kAcknowledgedPacing;
    }
    std::string failureReason() const override {
        std::lock_guard lock(mutex_);
        return failure_;
    }
    // What failureReason() says from now on (the interface's words for a failed read).
    void failWith(std::string reason) {
        std::lock_guard lock(mutex_);
        failure_ = std::move(reason);
    }
    // The next send fails for that reason. With answersStillCome its step's
    // answers come all the same: an interface that reports a failure for a
    // frame that went out after all.
    void failNextSend(std::string reason, bool answersStillCome = false) {
        std::lock_guard lock(mutex_);
        failNext_ = true;
        failNextReason_ = std::move(reason);
        failNextAnswers_ = answersStillCome;
    }
    // Every send fails from now on, for that reason.
    void refuseSends(std::string reason) {
        std::lock_guard lock(mutex_);
        refuseSends_ = true;
        failure_ = std::move(reason);
    }

    DeviceStatus disconnect() override {
        std::lock_guard lock(mutex_);
        ++disconnects_;
        aborted_ = false;
        return DEVICE_SUCCESS;
    }
    void startKeepAlive() override {
        std::lock_guard lock(mutex_);
        ++keepAliveStarts_;
    }
    void abort() override {
        std::lock_guard lock(mutex_);
        aborted_ = true;
        ++aborts_;
        changed_.notify_all();
    }
    bool recover() override {
        std::lock_guard lock(mutex_);
        aborted_ = false;
        ++recovers_;
        return true;
    }
    bool loadSecurityLibrary(const std::string& path) override {
        std::lock_guard lock(mutex_);
        loads_.push_back(path);
        return libraryLoads;
    }
    UDSClientAccess::KeyResult computeKey(const std::uint8_t* seed, std::uint32_t seedSize,
                                          std::uint32_t securityLevel, std::uint8_t* key, std::uint32_t maxKeySize,
                                          std::uint32_t& actualKeySize) override {
        std::lock_guard lock(mutex_);
        keyCalls_.push_back({Bytes(seed, seed + seedSize), securityLevel, maxKeySize});
        // A recognisable key: each seed byte plus one, and a wrong length on purpose.
        for (std::uint32_t i = 0; i < seedSize && i < maxKeySize; ++i) key[i] = static_cast<std::uint8_t>(seed[i] + 1);
        actualKeySize = seedSize + 7;
        return {true, keyStatus};
    }

    // The next read blocks (in real time) until abort(); for the threaded tests.
    void blockReads() {
        std::lock_guard lock(mutex_);
        blockReads_ = true;
    }
    void waitUntilBlocked() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return blockedInRead_; });
    }

    struct KeyCall {
        Bytes seed;
        std::uint32_t level;
        std::uint32_t maxKeySize;
    };

    std::vector<Bytes> sentFrames() const {
        std::lock_guard lock(mutex_);
        std::vector<Bytes> out;
        for (const auto& s : sent_) out.push_back(s.bytes);
        return out;
    }
    std::vector<Sent> sent() const {
        std::lock_guard lock(mutex_);
        return sent_;
    }
    std::vector<UDSClientAccess::Addressing> addressing() const {
        std::lock_guard lock(mutex_);
        return addressing_;
    }
    std::vector<std::int64_t> readTimes() const {
        std::lock_guard lock(mutex_);
        return readAt_;
    }
    int disconnects() const {
        std::lock_guard lock(mutex_);
        return disconnects_;
    }
    int keepAliveStarts() const {
        std::lock_guard lock(mutex_);
        return keepAliveStarts_;
    }
    int aborts() const {
        std::lock_guard lock(mutex_);
        return aborts_;
    }
    int recovers() const {
        std::lock_guard lock(mutex_);
        return recovers_;
    }
    int reads() const {
        std::lock_guard lock(mutex_);
        return reads_;
    }
    std::vector<std::string> loads() const {
        std::lock_guard lock(mutex_);
        return loads_;
    }
    std::vector<KeyCall> keyCalls() const {
        std::lock_guard lock(mutex_);
        return keyCalls_;
    }

    bool libraryLoads = true;
    std::int32_t keyStatus = 0;  // what the library's GenerateKeyEx returns
    // A CAN link by default; see acknowledging() for a DoIP-like one.
    std::size_t maxMessage = UDSClientAccess::kCanPacing.blockLimit;
    UDSClientAccess::LinkPacing linkPacing = UDSClientAccess::kCanPacing;
    // Each link its clock, as each engine has its own; the engine under test is given this one.
    SimClock clock;

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Step> steps_;
    std::deque<std::pair<std::int64_t, Bytes>> due_;
    std::function<void()> duringRead_;
    std::vector<Sent> sent_;
    std::vector<UDSClientAccess::Addressing> addressing_;  // of every send, taken or not
    std::vector<std::int64_t> readAt_;
    std::vector<std::string> loads_;
    std::vector<KeyCall> keyCalls_;
    std::string failure_;
    bool refuseSends_ = false;
    bool failNext_ = false;
    bool failNextAnswers_ = false;
    std::string failNextReason_;
    bool aborted_ = false;
    bool blockReads_ = false;
    bool blockedInRead_ = false;
    int disconnects_ = 0;
    int keepAliveStarts_ = 0;
    int aborts_ = 0;
    int recovers_ = 0;
    int reads_ = 0;
};

}  // namespace enginetest
