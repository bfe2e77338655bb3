// Event: raising on the job thread against subscription changes elsewhere.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "engine/Events.h"

using namespace UDSClientAccess;

namespace {

// A handler whose copy waits until released: a subscribe copying the list
// then stays inside its change for as long as the test wants.
struct SlowCopy {
    struct Gate {
        std::mutex mutex;
        std::condition_variable changed;
        bool holdCopies = false;
        bool copying = false;
        bool released = false;
        int calls = 0;
    };
    std::shared_ptr<Gate> gate;

    explicit SlowCopy(std::shared_ptr<Gate> g) : gate(std::move(g)) {}
    // Moving neither locks nor waits, so handing over a temporary cannot hang; a copy is what the
    // gate stops.
    SlowCopy(SlowCopy&&) noexcept = default;
    SlowCopy(const SlowCopy& other) : gate(other.gate) {
        std::unique_lock lock(gate->mutex);
        if (!gate->holdCopies) return;
        gate->copying = true;
        gate->changed.notify_all();
        // The wait gives up the mutex, so the test can set released and a raised handler can count
        // its call while the copy hangs here.
        gate->changed.wait(lock, [&] { return gate->released; });
    }
    void operator()() const {
        std::lock_guard lock(gate->mutex);
        ++gate->calls;
    }
};

TEST(Event, RaiseDoesNotWaitForASubscribeOnAnotherThread) {
    Event<> event;
    auto gate = std::make_shared<SlowCopy::Gate>();
    event += SlowCopy(gate);
    // Set after the first subscribe, which may copy the handler and would then hang on this
    // thread, and before the subscriber thread starts.
    gate->holdCopies = true;

    std::thread subscriber([&] { event += [] {}; });
    {
        std::unique_lock lock(gate->mutex);
        ASSERT_TRUE(gate->changed.wait_for(lock, std::chrono::seconds(10), [&] { return gate->copying; }));
    }
    auto raised = std::async(std::launch::async, [&] { event.raise(); });
    const bool done = raised.wait_for(std::chrono::seconds(2)) == std::future_status::ready;
    {
        // done is already taken, so the gate can open whether or not raise got through; without
        // this, join and get would block for good if raise had waited.
        std::lock_guard lock(gate->mutex);
        gate->released = true;
        gate->changed.notify_all();
    }
    subscriber.join();
    raised.get();
    EXPECT_TRUE(done) << "raise waited for the subscribe";
    std::lock_guard lock(gate->mutex);
    EXPECT_EQ(gate->calls, 1);
}

}  // namespace
