// Functional Tester Present (3E 80) every 2000 ms while a job asks for it.
//
// The thread waits on a condition variable rather than sleeping, so a stop
// takes effect at once instead of after up to one full period; the frames keep
// a fixed 2000 ms rhythm from the start.
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include "vehicle/VehicleInterface.h"

namespace {

constexpr std::chrono::milliseconds kPeriod{2000};

// Serialises create and stop: the window's thread (abort) and the job thread
// (closing) may both stop at once, and a std::thread must be joined only once.
std::mutex threadMutex;
// Guards the wait on stopFlag, so a stop request cannot slip in unseen.
std::mutex waitMutex;
std::condition_variable wake;

void stopAtExit() { StopThread(); }

}  // namespace

void tester_present_thread() {
    auto next = std::chrono::steady_clock::now() + kPeriod;
    std::unique_lock lock(waitMutex);
    while (!ThreadHelper::stopFlag) {
        if (wake.wait_until(lock, next, [] { return ThreadHelper::stopFlag.load(); })) break;
        lock.unlock();
        std::uint8_t buffer[100] = {0x3E, 0x80};
        Send_Data_I15765_Functional_CAN_ID(buffer, 2);
        lock.lock();
        const auto now = std::chrono::steady_clock::now();
        next += kPeriod;
        // After a stall (suspend, a send stuck in the library) go on from now
        // instead of sending a burst of frames to catch up.
        if (next <= now) next = now + kPeriod;
    }
}

void create_tester_present_thread() {
    std::lock_guard guard(threadMutex);
    if (ThreadHelper::GlobalThread.joinable()) return;
    // A thread still running at exit would end the process in std::terminate.
    static const bool registered = std::atexit(stopAtExit) == 0;
    (void)registered;
    ThreadHelper::stopFlag = false;
    ThreadHelper::GlobalThread = std::thread(tester_present_thread);
}

void StopThread() {
    std::lock_guard guard(threadMutex);
    if (!ThreadHelper::GlobalThread.joinable()) return;
    {
        std::lock_guard lock(waitMutex);
        ThreadHelper::stopFlag = true;
    }
    wake.notify_all();
    ThreadHelper::GlobalThread.join();
    ThreadHelper::GlobalThread = std::thread();
}
