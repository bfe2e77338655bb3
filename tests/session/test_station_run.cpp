// The station pool on the session, without a vehicle: channels whose
// projects cannot be opened end at once, so the pool's own rules show.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "session/StationRun.h"
#include "vehicle/VehicleInterface.h"

namespace {

using namespace ZelvoBrisa;

class Recorder final : public StationRunEvents {
public:
    struct Channel final : FlowEvents {
        std::vector<std::string> notes;
        std::optional<FlowEnd> end;
        void note(const std::string& text) override { notes.push_back(text); }
        void finished(const UDSClientAccess::JobOutcome&, const FlowSummary& s) override { end = s.end; }
    };
    explicit Recorder(std::size_t n) : channels(n) {}

    FlowEvents& channelEvents(std::size_t i) override {
        std::lock_guard lock(mutex);
        order.push_back("start " + std::to_string(i));
        return channels[i];
    }
    void channelEnded(std::size_t i, const FlowSummary&) override {
        std::lock_guard lock(mutex);
        order.push_back("end " + std::to_string(i));
    }
    void stationEnded() override {
        std::lock_guard lock(mutex);
        order.push_back("station");
    }

    std::mutex mutex;
    std::vector<Channel> channels;
    std::vector<std::string> order;
};

StationFile missingProjects(std::size_t n, std::size_t parallel, bool stopOnFailure) {
    StationFile s;
    for (std::size_t i = 0; i < n; ++i)
        s.channels.push_back({"C" + std::to_string(i), "/nonexistent/brisa-station-run/p" + std::to_string(i) + ".zProj",
                              "", std::nullopt, std::nullopt});
    s.parallel = parallel;
    s.stopOnFailure = stopOnFailure;
    s.devices = std::make_shared<const std::vector<J2534Device>>();
    return s;
}

TEST(StationRun, EveryChannelRunsUnlessAFailureStopsTheStation) {
    const struct {
        std::size_t channels, parallel;
        bool stopOnFailure;
        std::size_t run;  // channels that ran; with one worker and stop_on_failure only the first
    } cases[] = {
        {4, 4, false, 4},
        {4, 1, false, 4},
        {3, 9, false, 3},  // more workers than channels
        {4, 1, true, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.channels) + " channels, parallel " + std::to_string(c.parallel) +
                     (c.stopOnFailure ? ", stop on failure" : ""));
        Recorder events(c.channels);
        StationRun run(missingProjects(c.channels, c.parallel, c.stopOnFailure), "test");
        run.start(events);
        run.wait();
        EXPECT_TRUE(run.finished());
        std::size_t ran = 0;
        for (std::size_t i = 0; i < c.channels; ++i) {
            const Recorder::Channel& ch = events.channels[i];
            if (!ch.end) continue;
            ++ran;
            EXPECT_EQ(*ch.end, FlowEnd::NotStarted);
            // Each channel's reason is its own project's.
            ASSERT_FALSE(ch.notes.empty());
            EXPECT_NE(ch.notes.back().find("cannot open project /nonexistent/brisa-station-run/p" + std::to_string(i)),
                      std::string::npos)
                << ch.notes.back();
        }
        EXPECT_EQ(ran, c.run);
        // Every channel's end before the station's, and the station's once.
        ASSERT_FALSE(events.order.empty());
        EXPECT_EQ(events.order.back(), "station");
        EXPECT_EQ(std::count(events.order.begin(), events.order.end(), "station"), 1);
        EXPECT_EQ(events.order.size(), 2 * c.run + 1);
    }
}

TEST(StationRun, AnAbortBeforeTheStartRunsNoChannel) {
    Recorder events(3);
    StationRun run(missingProjects(3, 1, false), "test");
    run.abort();
    run.start(events);
    run.wait();
    EXPECT_TRUE(run.finished());
    EXPECT_EQ(events.order, std::vector<std::string>{"station"});
}

}  // namespace
