#pragma once
// The time of one engine: every wait it makes and every deadline it reads go
// through its own clock, so engines side by side never share a sleep and a
// test can run an engine on a simulated clock while another runs on time.
#include <chrono>
#include <cstdint>

namespace UDSClientAccess {

class EngineClock {
public:
    virtual ~EngineClock() = default;
    // Returns no earlier than d later on this clock.
    virtual void sleep(std::chrono::milliseconds d) = 0;
    // Monotonic milliseconds, for the deadlines of reads and pending waits.
    virtual std::int64_t nowMs() const = 0;

    void pauseMs(std::int64_t ms) {
        if (ms > 0) sleep(std::chrono::milliseconds(ms));
    }
};

// Real time: a sleep to an absolute deadline on the monotonic clock, its last
// stretch spun, never shorter than asked.
class SteadyClock final : public EngineClock {
public:
    void sleep(std::chrono::milliseconds d) override;
    std::int64_t nowMs() const override;
};

}  // namespace UDSClientAccess
