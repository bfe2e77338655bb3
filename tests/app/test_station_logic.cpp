// A station on the Flash page without a display: rows, Flash and Abort for
// every channel, and one channel in the usual grids.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "AppFakes.h"
#include "app/AppTexts.h"
#include "app/StationLogic.h"
#include "platform/Notifier.h"

namespace apptest {
namespace {

using ::testing::ElementsAre;

class FakeStationView : public StationView {
public:
    bool inStation = false;
    std::string title, button = "Flash", status;
    bool alarm = false;
    std::vector<StationRow> rows;
    std::vector<StationLine> results;
    std::vector<ZelvoParserLib::SegmentRow> segments;
    std::size_t traceRows = 0;
    std::vector<std::string> information;
    std::int64_t progress = -1, progressMax = -1;

    void showStation(const std::string& t, const std::vector<StationRow>& r) override {
        inStation = true;
        title = t;
        rows = r;
    }
    void updateStationRow(std::size_t i, const StationRow& r) override { rows.at(i) = r; }
    void leaveStation() override { inStation = false; }
    void setStationButton(const std::string& t, bool a) override {
        button = t;
        alarm = a;
    }
    void setStationStatus(const std::string& t) override { status = t; }
    void setStationProgress(std::int64_t v, std::int64_t m) override {
        progress = v;
        progressMax = m;
    }
    void showChannel(const std::vector<StationLine>& r, const std::vector<ZelvoParserLib::SegmentRow>& s,
                     const std::vector<TraceEntryPtr>& t) override {
        results = r;
        segments = s;
        traceRows = t.size();
    }
    void appendChannelResult(const StationLine& l) override { results.push_back(l); }
    void appendChannelSegment(const ZelvoParserLib::SegmentRow& r) override { segments.push_back(r); }
    void appendChannelTrace(const std::vector<TraceEntryPtr>& t) override { traceRows += t.size(); }
    void appendStationInformation(const std::string& t) override { information.push_back(t); }
    std::optional<std::string> chooseOpenFile(const std::string&, const std::string&, const std::string&) override {
        return openAnswer;
    }
    bool confirm(const std::string&, const std::string&) override { return true; }
    void closeWindow() override { closed = true; }

    std::optional<std::string> openAnswer;
    bool closed = false;
};

class FakeStationBackend : public StationBackend {
public:
    void start(const StationFile& s, StationEvents& e) override {
        ++starts;
        channels = s.channels.size();
        events = &e;
    }
    void abortAll() override { ++aborts; }
    void wait() override {}

    int starts = 0, aborts = 0;
    std::size_t channels = 0;
    StationEvents* events = nullptr;
};

class StationPage : public ::testing::Test {
protected:
    void SetUp() override { previous = brisa::platform::setNotifier(&notes); }
    void TearDown() override { brisa::platform::setNotifier(previous); }

    StationFile twoChannels() const {
        StationFile s;
        s.channels.push_back({"Front", dir.path / "front.zProj", "DevA", std::nullopt, std::nullopt});
        s.channels.push_back({"Rear", dir.path / "rear.zProj", "DevB", std::nullopt, std::nullopt});
        s.parallel = 2;
        return s;
    }

    TempDir dir;
    brisa::platform::RecordingNotifier notes;
    brisa::platform::Notifier* previous = nullptr;
    FakeStationView view;
    FakeStationBackend backend;
    UiQueue ui;
    StationLogic logic{view, backend, [this](std::function<void()> w) { ui.post(std::move(w)); }};
};

TEST_F(StationPage, ARefusedStationFileShowsTheReadersReasonAndKeepsThePage) {
    view.openAnswer = dir.file("station.json", R"({"channels": [{"name": "A", "projet": "a.zProj", "device": "D"}]})");
    logic.onOpenStation();
    EXPECT_FALSE(logic.active());
    EXPECT_FALSE(view.inStation);
    ASSERT_EQ(notes.messages().size(), 1u);
    EXPECT_EQ(notes.messages()[0].text, "Error: channel \"A\": key \"projet\" is not known");
    EXPECT_EQ(notes.messages()[0].icon, brisa::platform::MessageIcon::Error);
}

TEST_F(StationPage, FlashStartsEveryChannelAbortReachesAllAndARowShowsItsChannel) {
    logic.show(twoChannels(), "line.json");
    ASSERT_TRUE(view.inStation);
    ASSERT_EQ(view.rows.size(), 2u);
    EXPECT_EQ(view.rows[1].name, "Rear");
    EXPECT_EQ(view.rows[1].project, "rear.zProj");
    EXPECT_EQ(view.rows[1].device, "DevB");
    EXPECT_EQ(view.rows[1].state, "waiting");

    logic.onFlashClicked();
    EXPECT_EQ(backend.starts, 1);
    EXPECT_EQ(backend.channels, 2u);
    EXPECT_EQ(view.button, "Abort");
    EXPECT_TRUE(view.alarm);

    // The channels report from their own threads.
    StationEvents& events = *backend.events;
    std::thread channelThread([&] {
        events.channelState(0, ChannelState::Flashing);
        events.channelTotal(0, 1000);
        events.channelProgress(0, 250);
        events.channelResult(0, "00:00:01.00", "Erase memory", 0);
        events.channelState(1, ChannelState::Connecting);
        events.channelNote(1, "cannot connect the PassThru device DevB");
        events.channelTotal(1, 3000);
    });
    channelThread.join();
    ui.drain();
    EXPECT_EQ(view.rows[0].state, "flashing");
    EXPECT_EQ(view.rows[0].bytes, 250);
    EXPECT_EQ(view.rows[0].lastLine, "Erase memory");
    EXPECT_EQ(view.rows[1].lastLine, "cannot connect the PassThru device DevB");
    EXPECT_THAT(view.information, ElementsAre("[Rear] cannot connect the PassThru device DevB"));
    EXPECT_EQ(view.progress, 250);
    EXPECT_EQ(view.progressMax, 4000);

    // Flash while they run is Abort for the whole station.
    logic.onFlashClicked();
    EXPECT_EQ(backend.aborts, 1);
    EXPECT_EQ(backend.starts, 1);

    // The chosen row's results fill the grids, and its new lines follow.
    logic.onRowActivated(0);
    ASSERT_EQ(view.results.size(), 1u);
    EXPECT_EQ(view.results[0].text, "Erase memory");
    events.channelResult(0, "00:00:02.00", "Failure in erasing", 1);
    events.channelResult(1, "00:00:02.00", "not this channel's", 0);
    events.channelTrace(0, std::make_shared<const TraceEntry>());
    events.channelEnded(0, "interrupted");
    events.channelEnded(1, "not started");
    events.stationEnded();
    ui.drain();
    ASSERT_EQ(view.results.size(), 2u);
    EXPECT_EQ(view.results[1].colour, ResultColour::Red);
    EXPECT_EQ(view.traceRows, 1u);
    EXPECT_EQ(view.rows[0].state, "aborted");
    EXPECT_EQ(view.rows[1].state, "failed");
    EXPECT_FALSE(logic.running());
    EXPECT_EQ(view.button, "Flash");
    EXPECT_EQ(view.status, "Station: 0 of 2 flashed");

    // A single project opened: back to its page.
    logic.leave();
    EXPECT_FALSE(view.inStation);
    EXPECT_FALSE(logic.active());
}

// Channels stop_on_failure never started read "not run", not "waiting".
TEST_F(StationPage, ChannelsLeftWaitingReadNotRunWhenTheStationEnds) {
    logic.show(twoChannels(), "line.json");
    logic.onFlashClicked();
    backend.events->channelEnded(0, "success");
    backend.events->stationEnded();
    ui.drain();
    EXPECT_EQ(view.rows[0].state, "flashed");
    EXPECT_EQ(view.rows[1].state, "not run");
    EXPECT_EQ(view.status, "Station: 1 of 2 flashed");
}

}  // namespace
}  // namespace apptest
