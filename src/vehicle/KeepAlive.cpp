// Functional Tester Present (3E 80) every 2000 ms while a job asks for it,
// one keep-alive per channel.
//
// The thread waits on a condition variable rather than sleeping, so a stop
// takes effect at once instead of after up to one full period; the frames keep
// a fixed 2000 ms rhythm from the start.
#include <chrono>

#include "vehicle/PassThruChannel.h"
#include "vehicle/VehicleInterface.h"

namespace brisa::vehicle {
namespace {

constexpr std::chrono::milliseconds kPeriod{2000};

}  // namespace

PassThruChannel::~PassThruChannel() {
    // A thread still running at exit would end the process in std::terminate.
    stopKeepAlive();
}

void PassThruChannel::keepAliveBody() {
    auto next = std::chrono::steady_clock::now() + kPeriod;
    std::unique_lock lock(waitMutex_);
    while (!threadHelper_.stopFlag) {
        if (wake_.wait_until(lock, next, [this] { return threadHelper_.stopFlag.load(); })) break;
        lock.unlock();
        std::uint8_t buffer[100] = {0x3E, 0x80};
        sendFunctional(buffer, 2);
        lock.lock();
        const auto now = std::chrono::steady_clock::now();
        next += kPeriod;
        // After a stall (suspend, a send stuck in the library) go on from now
        // instead of sending a burst of frames to catch up.
        if (next <= now) next = now + kPeriod;
    }
}

void PassThruChannel::startKeepAlive() {
    std::lock_guard guard(threadMutex_);
    if (threadHelper_.GlobalThread.joinable()) return;
    threadHelper_.stopFlag = false;
    threadHelper_.GlobalThread = std::thread([this] { keepAliveBody(); });
}

void PassThruChannel::stopKeepAlive() {
    std::lock_guard guard(threadMutex_);
    if (!threadHelper_.GlobalThread.joinable()) return;
    {
        std::lock_guard lock(waitMutex_);
        threadHelper_.stopFlag = true;
    }
    wake_.notify_all();
    threadHelper_.GlobalThread.join();
    threadHelper_.GlobalThread = std::thread();
}

}  // namespace brisa::vehicle
