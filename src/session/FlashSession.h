#pragma once
// One flash session: what a Flash command does below its front end, for the
// window, brisa-flash and a station channel alike. It connects (identifier
// conversion and the reconnect rule), prepares the selected datablocks into a
// job folder of its own, starts the job on its engine with the job's
// settings, aborts, and reports the typed outcome (JobFinished).
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "engine/UDSNavigator.h"
#include "engine/VehicleLink.h"
#include "flashfiles/HexFile_FO.h"
#include "project/DoipProject.h"
#include "session/JobHistory.h"
#include "session/SessionLink.h"
#include "models/BusConfig.h"
#include "models/Models.h"
#include "platform/LibraryTrust.h"
#include "vehicle/doip/DoipClient.h"
#include "vehicle/PassThruChannel.h"
#include "vehicle/SeedKeyLibrary.h"

namespace ZelvoBrisa {

struct CanIdentifiers {
    std::uint32_t physical = 0;
    std::uint32_t response = 0;
    std::uint32_t functional = 0;
};
struct IdentifierConversion {
    CanIdentifiers ids;
    std::optional<std::string> error;  // what HexStringToInt threw, for the first text it refused
};
// The saved physical, response and functional identifiers, each with HexStringToInt.
IdentifierConversion convertIdentifiers(const RovadavDataModels::CanDeviceSettingsAttributes& saved);

// The connect step of a Flash command.
enum class ConnectStep {
    Connected,          // connected now
    ToleratedFailure,   // failed, but an earlier connect succeeded: go on
    FirstFailure,       // failed before any success: tell the operator, stay idle
    BadIdentifier,      // a bus value (bit rate, identifier) of the project cannot be used
};
struct ConnectResult {
    ConnectStep step = ConnectStep::Connected;
    std::string reason;  // for BadIdentifier; for DoIP also why the connect failed
};

// The reconnect rule: the first success sets initialConnection; a failure
// after that is tolerated.
ConnectStep connectStep(bool connected, std::atomic<std::int32_t>& initialConnection);

// How a session takes a failed connect.
enum class ReconnectRule {
    TolerateAfterFirstSuccess,  // the window: once connected, a later failure is passed over
    Strict,                     // runner and station: a job that cannot connect does not start
};

using DeviceConnector = std::function<DeviceStatus(const brisa::BusConfig& bus)>;
// The connect step of a Flash command on bus: connectDevice with it, then
// the rule (initialConnection is set by the first success).
ConnectResult connectWithRule(const brisa::BusConfig& bus, ReconnectRule rule,
                              std::atomic<std::int32_t>& initialConnection, const DeviceConnector& connectDevice);
// The same on the saved settings' bus, read once (readBusConfig; a value it
// refuses is a BadIdentifier with its reason, and nothing is connected).
ConnectResult connectWithRule(const RovadavDataModels::CanDeviceSettingsAttributes& saved, ReconnectRule rule,
                              std::atomic<std::int32_t>& initialConnection, const DeviceConnector& connectDevice);

// The checked DoIP values as the client takes them.
brisa::vehicle::doip::DoipSettings doipSettings(const DoipValues& values);

// The seed-key library a project's stored path names: a relative path with a
// folder in it is read next to the project, as the flash files are; a bare
// name is left to the library search path, an absolute path stays.
std::string seedKeyLibraryPath(const std::string& stored, const std::string& projectPath);

class FlashSession {
public:
    // A session on the front end's own channel (the window's, brisa-flash's or
    // a station channel's), with its own link and seed-key library binding.
    FlashSession(ReconnectRule rule, brisa::vehicle::PassThruChannel& channel);
    // Tests: a scripted link, key provider and device connect (DoIP projects
    // still go through the session's own DoIP client).
    FlashSession(ReconnectRule rule, UDSClientAccess::VehicleLink& link, UDSClientAccess::KeyProvider& keys,
                 DeviceConnector connectDevice);
    ~FlashSession();
    FlashSession(const FlashSession&) = delete;
    FlashSession& operator=(const FlashSession&) = delete;

    UDSClientAccess::UDSNavigator& engine() { return *engine_; }
    // The job's events (job thread); JobFinished carries the outcome.
    UDSClientAccess::Event<const UDSClientAccess::JobOutcome&>& JobFinished() { return engine_->JobFinished; }

    // The device connect() uses (descriptor NAME or file stem); empty: "J2534".
    void selectDevice(const std::string& name);
    // The device alone, as the window's backend asks for it.
    DeviceStatus connectDevice(const brisa::BusConfig& bus);
    // The DoIP link alone, as connectDevice is for CAN: DEVICE_SUCCESS once
    // routing activation succeeded; why says what failed (a value of the
    // element, activation refused with its code's name, TLS verification, no
    // entity found...). A relative CaFile is read from projectPath's folder.
    DeviceStatus connectDoipDevice(const RovadavDataModels::DoipAttributes& doip, const std::string& projectPath,
                                   std::string& why);
    // saved.Doip set: connectDoipDevice (bad values: BadIdentifier with the
    // reason), else the project's bus (readBusConfig) and connectDevice; then the rule.
    ConnectResult connect(const RovadavDataModels::CanDeviceSettingsAttributes& saved);
    // True when the last connect chose the DoIP link.
    bool onDoip() const { return link_->onDoip(); }
    // The PassThru channel a CAN project connects (its devices and last error); null for a scripted session.
    brisa::vehicle::PassThruChannel* channel() const { return channel_; }
    // The session's DoIP client (its last error, the ECU's logical address).
    brisa::vehicle::doip::DoipClient& doipClient() { return *doipClient_; }
    std::atomic<std::int32_t>& initialConnection() { return can_deviceconnection_intial; }

    // The selected datablocks (paths as the files are opened) into one new
    // job folder; the template values (the project's own, else a copy of the
    // last scan's) serve the preparation and the job. On a refusal the
    // folder is already gone.
    ZelvoParserLib::PreparationResult prepare(const RovadavDataModels::DatablockMap& blocks,
                                              RovadavDataModels::FlashFileMap& flashfiles,
                                              const std::function<void(ZelvoParserLib::SegmentRow)>& postRow,
                                              const ZelvoParserLib::PauseFunction& pause = ZelvoParserLib::sleepPause,
                                              const std::optional<TemplateValues>& templates = std::nullopt);
    // A prepared job that will not start: its folder removed, the interface closed.
    void abandon();

    // Starts a job of settings (Progress at 0). Settings without templates or
    // folder get those of the last prepare.
    void start(const std::string& projectPath, UDSClientAccess::JobSettings settings);
    // The operator's Abort (and the window's Disconnect): this session's job,
    // on whichever link it is (DoIP too); with no job, the next one fails at
    // its first request.
    void abort() {
        history_->noteAbort();
        engine_->abortJob();
    }
    // A seed-key library trusted for this session's runs (the operator named
    // it, or said yes in the window); false when the path cannot be checked.
    // Held by the session's seed-key binding: another session does not trust it.
    void trustForThisRun(const brisa::platform::LibraryCheck& check);
    bool trustForThisRun(const std::string& path);
    // checkLibrary and seedKeyProblem with what this session trusts.
    brisa::platform::LibraryCheck checkSeedKeyLibrary(const std::string& path) const;
    std::optional<std::string> seedKeyProblem(const std::string& projectPath, const std::string& library) const;
    // The flash history of this session's jobs.
    JobHistory& history() { return *history_; }
    void waitForJob() { engine_->WaitForJob(); }
    bool running() const { return engine_->JobRunning(); }
    std::int32_t progress() const { return engine_->Progress.load(); }
    std::string elapsedTime() const { return engine_->Stopwatch.GetElapsedTime(); }

private:
    void build(UDSClientAccess::VehicleLink& can, UDSClientAccess::KeyProvider& keys);
    // The run trust of the session's seed-key binding (the default binding's when it has none of its own).
    brisa::platform::RunTrust& runTrust() const;
    void useCan();

    ReconnectRule rule_;
    brisa::vehicle::PassThruChannel* channel_ = nullptr;
    std::unique_ptr<UDSClientAccess::VehicleLink> ownLink_;
    std::unique_ptr<brisa::vehicle::SeedKeyLibrary> ownLibrary_;
    std::unique_ptr<UDSClientAccess::KeyProvider> ownKeys_;
    // Each session its own DoIP client: a station's channels connect at once.
    std::unique_ptr<brisa::vehicle::doip::DoipClient> doipClient_;
    std::unique_ptr<SessionLink> link_;
    DeviceConnector connectDevice_;
    std::unique_ptr<UDSClientAccess::UDSNavigator> engine_;
    std::unique_ptr<JobHistory> history_;
    // What the last connect and prepare used, for the history.
    RovadavDataModels::CanDeviceSettingsAttributes connected_;
    RovadavDataModels::DatablockMap preparedBlocks_;
    JobHistory::Device doipDevice_;
    // Set by the first successful connect of this session.
    std::atomic<std::int32_t> can_deviceconnection_intial{0};
    // What the last prepare made, for the job start.
    std::string preparedFolder_;
    std::optional<ZelvoBrisa::TemplateValues> preparedTemplates_;
};

// "" ends a successful job, "Fail" a failed one; neither is a result line.
bool isJobEndLine(const std::string& text);

}  // namespace ZelvoBrisa
