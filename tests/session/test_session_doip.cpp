// A flash session on DoIP projects against brisa-ecu-sim --doip: connect
// routes by the project and back to CAN, the reconnect rule, and aborts
// reaching a running DoIP job.
#include <gtest/gtest.h>

#include <mutex>

#include "doip/DoipSim.h"
#include "session/FlashSession.h"
#include "vehicle/SeedKeyLibrary.h"

namespace {

namespace fs = std::filesystem;
using namespace ZelvoBrisa;
using RovadavDataModels::CanDeviceSettingsAttributes;
using UDSClientAccess::JobOutcome;
using UDSClientAccess::JobResult;

// The CAN side of the session: never used for a DoIP project.
class SilentCanLink final : public UDSClientAccess::VehicleLink {
public:
    UDSClientAccess::SendResult send(std::span<const std::uint8_t>, UDSClientAccess::Addressing) override {
        ++sends;
        return {};
    }
    UDSClientAccess::ReadResult read(std::span<std::uint8_t>, std::uint16_t) override { return {}; }
    std::size_t maxMessageSize() const override { return UDSClientAccess::kCanPacing.blockLimit; }
    UDSClientAccess::LinkPacing pacing() const override { return UDSClientAccess::kCanPacing; }
    DeviceStatus disconnect() override { return DEVICE_SUCCESS; }
    void startKeepAlive() override {}
    void abort() override { ++aborts; }
    bool recover() override { return true; }
    std::atomic<int> sends{0}, aborts{0};
};

CanDeviceSettingsAttributes canProject() {
    CanDeviceSettingsAttributes s;
    s.BaudRate = "500Kbps";
    s.PhysicalCANID = "7E0";
    s.ResponseCANID = "7E8";
    s.FunctionalCANID = "7DF";
    return s;
}

CanDeviceSettingsAttributes doipProject(std::uint16_t port) {
    CanDeviceSettingsAttributes s = canProject();
    s.Doip.emplace();
    s.Doip->Address = "127.0.0.1:" + std::to_string(port);
    return s;
}

using doiptest::RefusingPort;

struct SessionUnderTest {
    SilentCanLink can;
    brisa::vehicle::SeedKeyLibrary library;
    UDSClientAccess::SeedKeyProvider keys{library};
    int canConnects = 0;
    FlashSession session;
    explicit SessionUnderTest(ReconnectRule rule)
        : session(rule, can, keys,
                  [this](const brisa::BusConfig&) {
                      ++canConnects;
                      return DEVICE_SUCCESS;
                  }) {}
};

}  // namespace

TEST(SessionOverDoip, ConnectRoutesByTheProjectAndBackToCan) {
    e2e::TempDir dir;
    doiptest::DoipSim sim(dir.path());
    SessionUnderTest t(ReconnectRule::Strict);

    const ConnectResult doip = t.session.connect(doipProject(sim.port()));
    EXPECT_EQ(doip.step, ConnectStep::Connected) << doip.reason;
    EXPECT_TRUE(t.session.onDoip());
    EXPECT_TRUE(t.session.doipClient().connected());
    EXPECT_EQ(t.session.doipClient().ecuAddress(), 0x1010) << "the activation answer's";
    EXPECT_EQ(t.canConnects, 0);

    const ConnectResult can = t.session.connect(canProject());
    EXPECT_EQ(can.step, ConnectStep::Connected);
    EXPECT_EQ(t.canConnects, 1);
    EXPECT_FALSE(t.session.onDoip());
    EXPECT_FALSE(t.session.doipClient().connected()) << "the DoIP connection is closed on the way back";
}

TEST(SessionOverDoip, AFailedConnectSaysWhyAndFollowsTheReconnectRule) {
    e2e::TempDir dir;
    RefusingPort refusing;
    doiptest::DoipSim sim(dir.path());

    CanDeviceSettingsAttributes bad = doipProject(sim.port());
    bad.Doip->EcuAddress = "XYZ";
    SessionUnderTest strict(ReconnectRule::Strict);
    const ConnectResult refused = strict.session.connect(bad);
    EXPECT_EQ(refused.step, ConnectStep::BadIdentifier);
    EXPECT_NE(refused.reason.find("DoIP/EcuAddress"), std::string::npos) << refused.reason;
    EXPECT_EQ(strict.canConnects, 0) << "a DoIP project never goes to the CAN device";
    EXPECT_FALSE(strict.session.doipClient().connected()) << "values that cannot be used connect nothing";
    EXPECT_TRUE(strict.session.onDoip());

    struct Case {
        ReconnectRule rule;
        ConnectStep afterSuccess;
    };
    for (const Case c : {Case{ReconnectRule::Strict, ConnectStep::FirstFailure},
                         Case{ReconnectRule::TolerateAfterFirstSuccess, ConnectStep::ToleratedFailure}}) {
        SessionUnderTest t(c.rule);
        const ConnectResult first = t.session.connect(doipProject(refusing.port()));
        EXPECT_EQ(first.step, ConnectStep::FirstFailure);
        EXPECT_FALSE(first.reason.empty());
        EXPECT_EQ(t.session.connect(doipProject(sim.port())).step, ConnectStep::Connected);
        const ConnectResult later = t.session.connect(doipProject(refusing.port()));
        EXPECT_EQ(later.step, c.afterSuccess);
        EXPECT_FALSE(later.reason.empty());
        EXPECT_TRUE(t.session.onDoip()) << "a tolerated failure must not go on over CAN";
    }
    EXPECT_EQ(sim.stop(), 0);
}

namespace {

// Extended session (answered after a while of "pending"), an empty CODE
// procedure, an ECU reset as the fail procedure.
const char* kSlowProject =
    "<TemplateInfo><SupportedDatablockTypes><Type>CODE</Type></SupportedDatablockTypes>"
    "<PreProgrammingProcedure><Services><SID>10H</SID><Service_Process_Name>Extended Session</Service_Process_Name>"
    "<Request><SessionType>03</SessionType><SuppressPositiveResponse>false</SuppressPositiveResponse></Request>"
    "<Response><SessionType>03</SessionType><SessionParameterRecord>true</SessionParameterRecord></Response>"
    "<ServiceGapTimeout>20</ServiceGapTimeout></Services></PreProgrammingProcedure>"
    "<DataBlockProgrammingProcedure><DataBlock Name=\"CODE\"></DataBlock></DataBlockProgrammingProcedure>"
    "<PostProgrammingProcedure></PostProgrammingProcedure><FailProgrammingProcedure><Services><SID>11H</SID>"
    "<Service_Process_Name>Reset After Failure</Service_Process_Name><Request><ResetType>01</ResetType></Request>"
    "</Services></FailProgrammingProcedure></TemplateInfo>";

}  // namespace

TEST(SessionOverDoip, AnAbortReachesARunningDoipJob) {
    e2e::TempDir dir;
    const fs::path root = dir.path();
    ::setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);
    std::ofstream(root / "job.zProj") << kSlowProject;
    enum class Abort { None, Session };
    for (const Abort how : {Abort::None, Abort::Session}) {
        SCOPED_TRACE(static_cast<int>(how));
        const fs::path simDir = root / ("sim" + std::to_string(static_cast<int>(how)));
        doiptest::DoipSim sim(simDir, {{"faults", {{{"request", "10 03"}, {"pending", 20 * BRISA_TEST_SLOWDOWN}, {"interval_ms", 100}}}}});
        SessionUnderTest t(ReconnectRule::Strict);
        std::mutex mutex;
        std::string lines;
        t.session.engine().ProcessingResults += [&](const std::string& text, std::uint8_t) {
            std::lock_guard lock(mutex);
            lines += text + "\n";
        };
        ASSERT_EQ(t.session.connect(doipProject(sim.port())).step, ConnectStep::Connected);

        const fs::path working = root / "cache" / "Temp" / "ZelvoFlashingFiles" / "Flashing_1";
        fs::create_directories(working);
        std::ofstream(working / "code.bin") << std::string(16, '\x5A');
        UDSClientAccess::JobSettings job;
        job.Folder_path = working.string();
        job.Flashingfiles["File1"] = {{1, (working / "code.bin").string(), "CODE", 16, 0x00010000}};
        t.session.start((root / "job.zProj").string(), job);
        if (how != Abort::None) {
            // Well inside the ECU's "pending" time: the job waits on the DoIP link.
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            t.session.abort();
        }
        t.session.waitForJob();
        sim.stop();
        std::lock_guard lock(mutex);
        if (how == Abort::None) {
            EXPECT_EQ(t.session.engine().LastOutcome(), JobResult::Flashed) << lines;
        } else {
            EXPECT_NE(t.session.engine().LastOutcome(), JobResult::Flashed) << lines;
            EXPECT_NE(lines.find("Reset After Failure"), std::string::npos) << "the fail procedure ran\n" << lines;
            EXPECT_EQ(lines.find("DoIP: "), std::string::npos) << "an abort is no link failure\n" << lines;
        }
        EXPECT_EQ(t.can.aborts.load(), 0) << "the CAN link was not the one in use";
        EXPECT_EQ(t.can.sends.load(), 0);
    }
    ::unsetenv("XDG_CACHE_HOME");
}

// The window's Abort and Disconnect reaches its own session's job, not those
// of the process's other sessions (a station's channels).
TEST(SessionOverDoip, AnAbortReachesOnlyItsOwnSession) {
    SessionUnderTest mine(ReconnectRule::TolerateAfterFirstSuccess);
    SessionUnderTest other(ReconnectRule::Strict);
    mine.session.abort();
    EXPECT_EQ(mine.can.aborts.load(), 1);
    EXPECT_EQ(other.can.aborts.load(), 0);
    other.session.abort();
    EXPECT_EQ(mine.can.aborts.load(), 1);
    EXPECT_EQ(other.can.aborts.load(), 1);
}
