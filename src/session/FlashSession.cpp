#include "session/FlashSession.h"

#include <cstdio>
#include <exception>
#include <filesystem>
#include <utility>

#include "project/BusSettings.h"
#include "project/Preflight.h"
#include "project/ProjectPaths.h"
#include "project/XMLFileOperation.h"
#include "vehicle/VehicleInterface.h"

namespace ZelvoBrisa {

IdentifierConversion convertIdentifiers(const RovadavDataModels::CanDeviceSettingsAttributes& saved) {
    IdentifierConversion converted;
    try {
        converted.ids.physical = HexStringToInt(saved.PhysicalCANID);
        converted.ids.response = HexStringToInt(saved.ResponseCANID);
        converted.ids.functional = HexStringToInt(saved.FunctionalCANID);
    } catch (const std::exception& e) {
        // Conversion is all or nothing: if physical converts and response is refused, the physical
        // value is reset to 0 as well.
        converted.ids = {};
        converted.error = e.what();
    }
    return converted;
}

ConnectStep connectStep(bool connected, std::atomic<std::int32_t>& initialConnection) {
    if (connected) {
        initialConnection.store(1);
        return ConnectStep::Connected;
    }
    // A failure only reads the flag, so once set it stays set and later failures count as
    // tolerated.
    return initialConnection.load() ? ConnectStep::ToleratedFailure : ConnectStep::FirstFailure;
}

bool isJobEndLine(const std::string& text) { return text.empty() || text == "Fail"; }

}  // namespace ZelvoBrisa

namespace ZelvoBrisa {

using RovadavDataModels::CanDeviceSettingsAttributes;
using UDSClientAccess::JobSettings;
using UDSClientAccess::UDSNavigator;

ConnectResult connectWithRule(const CanDeviceSettingsAttributes& saved, ReconnectRule rule,
                              std::atomic<std::int32_t>& initialConnection, const DeviceConnector& connectDevice) {
    std::string why;
    const std::optional<brisa::BusConfig> bus = readBusConfig(saved, why);
    if (!bus) return {ConnectStep::BadIdentifier, why};
    return connectWithRule(*bus, rule, initialConnection, connectDevice);
}

ConnectResult connectWithRule(const brisa::BusConfig& bus, ReconnectRule rule,
                              std::atomic<std::int32_t>& initialConnection, const DeviceConnector& connectDevice) {
    const bool connected = connectDevice(bus) == DEVICE_SUCCESS;
    const ConnectStep step = connectStep(connected, initialConnection);
    if (rule == ReconnectRule::Strict && step == ConnectStep::ToleratedFailure) return {ConnectStep::FirstFailure, {}};
    return {step, {}};
}

brisa::vehicle::doip::DoipSettings doipSettings(const DoipValues& v) {
    brisa::vehicle::doip::DoipSettings s;
    s.address = v.host;
    s.discover = v.discover;
    s.interfaceName = v.interfaceName;
    s.port = v.port;
    s.testerAddress = v.testerAddress;
    s.ecuAddress = v.ecuAddress;
    s.functionalAddress = v.functionalAddress;
    s.activationType = v.activationType;
    s.tls = v.tls;
    s.caFile = v.caFile;
    return s;
}

std::string seedKeyLibraryPath(const std::string& stored, const std::string& projectPath) {
    // With a project path given, "keys/a.so" is resolved against the project's folder, while
    // "a.so" and "/opt/a.so" are returned unchanged. Without a project path there is no folder to
    // resolve against, so the text stays as stored.
    if (stored.empty() || projectPath.empty() || std::filesystem::path(stored).is_absolute() ||
        stored.find('/') == std::string::npos)
        return stored;
    return resolveDatablockPath(stored, projectFolderOf(projectPath));
}

FlashSession::FlashSession(ReconnectRule rule, brisa::vehicle::PassThruChannel& channel)
    : rule_(rule),
      channel_(&channel),
      ownLink_(std::make_unique<UDSClientAccess::PassThruLink>(channel)),
      ownLibrary_(std::make_unique<brisa::vehicle::SeedKeyLibrary>()),
      ownKeys_(std::make_unique<UDSClientAccess::SeedKeyProvider>(*ownLibrary_)) {
    connectDevice_ = [this](const brisa::BusConfig& bus) { return channel_->connect(bus); };
    build(*ownLink_, *ownKeys_);
}

FlashSession::FlashSession(ReconnectRule rule, UDSClientAccess::VehicleLink& link, UDSClientAccess::KeyProvider& keys,
                           DeviceConnector connectDevice)
    : rule_(rule), connectDevice_(std::move(connectDevice)) {
    build(link, keys);
}

void FlashSession::build(UDSClientAccess::VehicleLink& can, UDSClientAccess::KeyProvider& keys) {
    doipClient_ = std::make_unique<brisa::vehicle::doip::DoipClient>();
    link_ = std::make_unique<SessionLink>(can, *doipClient_);
    engine_ = std::make_unique<UDSNavigator>(*link_, keys);
    history_ = std::make_unique<JobHistory>(*engine_);
    link_->onDoipFailure([this](const std::string& cause) {
        engine_->ProcessingResults.raise(cause, UDSClientAccess::LINE_ERROR);
    });
}

// The engine's destructor waits for a job that still runs.
FlashSession::~FlashSession() = default;

void FlashSession::selectDevice(const std::string& name) {
    if (channel_) channel_->selectDevice(name);
}

DeviceStatus FlashSession::connectDevice(const brisa::BusConfig& bus) {
    char id[16];
    connected_.BaudRate = bitRateText(bus.bitRate);
    std::snprintf(id, sizeof id, "%X", static_cast<unsigned>(bus.physicalId));
    connected_.PhysicalCANID = id;
    std::snprintf(id, sizeof id, "%X", static_cast<unsigned>(bus.responseId));
    connected_.ResponseCANID = id;
    std::snprintf(id, sizeof id, "%X", static_cast<unsigned>(bus.functionalId));
    connected_.FunctionalCANID = id;
    useCan();
    return connectDevice_(bus);
}

// Back on CAN after a DoIP project: its connection (normally closed by the job) goes.
void FlashSession::useCan() {
    if (!link_->onDoip()) return;
    link_->useCan();
    if (doipClient_->connected()) doipClient_->disconnect();
}

DeviceStatus FlashSession::connectDoipDevice(const RovadavDataModels::DoipAttributes& doip,
                                             const std::string& projectPath, std::string& why) {
    why.clear();
    // On DoIP even when the connect fails: a tolerated failure must not flash over CAN.
    link_->useDoip();
    const std::optional<DoipValues> values = doipValues(doip, projectPath, why);
    if (!values) return DEVICE_FAILED;
    // The history's device and identifiers: logical addresses as hex digits, no bit rate.
    char id[16];
    connected_.BaudRate.clear();
    doipDevice_ = {values->tls ? "DoIP over TLS" : "DoIP", doipEndpointText(*values, false), ""};
    // A new attempt: an abort from before it (one that ended the last connect, or an Abort
    // pressed while idle) is spent; one from here on sticks until the connect ends.
    doipClient_->clearAbort();
    if (!doipClient_->connect(doipSettings(*values), why)) {
        if (why.empty()) why = doipClient_->lastError();
        return DEVICE_FAILED;
    }
    std::snprintf(id, sizeof id, "%04X", static_cast<unsigned>(doipClient_->ecuAddress()));
    connected_.PhysicalCANID = id;
    std::snprintf(id, sizeof id, "%04X", static_cast<unsigned>(values->testerAddress));
    connected_.ResponseCANID = id;
    std::snprintf(id, sizeof id, "%04X", static_cast<unsigned>(values->functionalAddress));
    connected_.FunctionalCANID = id;
    return DEVICE_SUCCESS;
}

ConnectResult FlashSession::connect(const CanDeviceSettingsAttributes& saved) {
    if (saved.Doip) {
        std::string why;
        if (!doipValues(*saved.Doip, saved.XML_PROJECT_FILE_PATH, why)) {
            link_->useDoip();
            return {ConnectStep::BadIdentifier, why};
        }
        const bool connected = connectDoipDevice(*saved.Doip, saved.XML_PROJECT_FILE_PATH, why) == DEVICE_SUCCESS;
        ConnectStep step = connectStep(connected, can_deviceconnection_intial);
        if (rule_ == ReconnectRule::Strict && step == ConnectStep::ToleratedFailure) step = ConnectStep::FirstFailure;
        return {step, connected ? std::string() : why};
    }
    useCan();
    return connectWithRule(saved, rule_, can_deviceconnection_intial,
                           [this](const brisa::BusConfig& bus) { return connectDevice(bus); });
}

ZelvoParserLib::PreparationResult FlashSession::prepare(const RovadavDataModels::DatablockMap& blocks,
                                                        RovadavDataModels::FlashFileMap& flashfiles,
                                                        const std::function<void(ZelvoParserLib::SegmentRow)>& postRow,
                                                        const ZelvoParserLib::PauseFunction& pause,
                                                        const std::optional<TemplateValues>& templates) {
    preparedFolder_.clear();
    preparedBlocks_ = blocks;
    // One copy for the number check of the files and for the job's services.
    preparedTemplates_ = templates ? *templates : XMLFileOperation::TemplateValuesSnapshot();
    ZelvoParserLib::PreparationResult result =
        ZelvoParserLib::prepareFlashFiles(blocks, flashfiles, postRow, pause, preparedTemplates_);
    preparedFolder_ = result.folder;
    return result;
}

void FlashSession::abandon() {
    engine_->link().disconnect();
    // The exchange empties the member before the removal, so a second call removes nothing. A
    // folder that start() has taken over is no longer held here and is left to the job.
    if (const std::string folder = std::exchange(preparedFolder_, std::string()); !folder.empty())
        ZelvoParserLib::HexFile_FO::RemoveJobFolder(folder);
}

void FlashSession::start(const std::string& projectPath, JobSettings settings) {
    if (settings.Folder_path.empty()) settings.Folder_path = std::exchange(preparedFolder_, std::string());
    if (!settings.templates) settings.templates = preparedTemplates_;
    JobHistory::Device device;
    if (link_->onDoip()) {
        device = doipDevice_;
    } else if (channel_) {
        const auto listed = channel_->devices();
        const std::vector<J2534Device>& devices = *listed;
        if (const auto chosen = ChooseDevice(devices, channel_->selectedDevice())) {
            device = {devices[*chosen].Name, devices[*chosen].Vendor, devices[*chosen].FunctionLibrary};
        }
    }
    history_->jobStarting(projectPath, settings, connected_, preparedBlocks_, device);
    engine_->StartJob(projectPath, std::move(settings));
}

brisa::platform::RunTrust& FlashSession::runTrust() const {
    return ownLibrary_ ? ownLibrary_->runTrust() : brisa::vehicle::defaultSeedKeyLibrary().runTrust();
}

void FlashSession::trustForThisRun(const brisa::platform::LibraryCheck& check) { runTrust().trust(check); }

bool FlashSession::trustForThisRun(const std::string& path) { return runTrust().trust(path); }

brisa::platform::LibraryCheck FlashSession::checkSeedKeyLibrary(const std::string& path) const {
    return brisa::platform::checkLibrary(path, runTrust());
}

std::optional<std::string> FlashSession::seedKeyProblem(const std::string& projectPath,
                                                        const std::string& library) const {
    return ZelvoBrisa::seedKeyProblem(projectPath, library, runTrust());
}

}  // namespace ZelvoBrisa
