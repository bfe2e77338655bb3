#include "app/FlashChain.h"

#include "vehicle/VehicleInterface.h"

namespace ZelvoBrisa {

using RovadavDataModels::CanDeviceSettingsAttributes;
using RovadavDataModels::DatablockMap;
using RovadavDataModels::FlashFileMap;
using UDSClientAccess::UDSNavigator;

EngineFlashBackend::EngineFlashBackend() : UDSFusion(std::make_unique<UDSNavigator>()) {}

// The engine's destructor waits for a job that still runs.
EngineFlashBackend::~EngineFlashBackend() = default;

DeviceStatus EngineFlashBackend::connect(const std::string& bitRate, std::uint32_t physical, std::uint32_t response,
                                         std::uint32_t functional) {
    return Connect_Device(bitRate, physical, response, functional);
}

void EngineFlashBackend::abort() { UDSNavigator::dis_connect(); }

std::int32_t EngineFlashBackend::progress() const { return UDSFusion->Progress.load(); }

bool EngineFlashBackend::takeTraceClear() { return UDSNavigator::trace_clear.exchange(0) != 0; }

std::atomic<std::int32_t>& EngineFlashBackend::initialConnection() {
    return UDSNavigator::can_deviceconnection_intial;
}

PreparationResult EngineFlashBackend::prepare(const DatablockMap& datablocks, FlashFileMap& flashfiles,
                                              const std::function<void(SegmentRow)>& postRow) {
    return ZelvoParserLib::prepareFlashFiles(datablocks, flashfiles, postRow);
}

void EngineFlashBackend::waitForJob() { UDSFusion->WaitForJob(); }

void EngineFlashBackend::startJob(const FlashFileMap& flashfiles, const std::string& projectPath) {
    UDSFusion->WaitForJob();
    UDSFusion->Progress.store(0);
    UDSNavigator::Flashingfiles = flashfiles;
    UDSFusion->StartJob(projectPath);
}

void EngineFlashBackend::subscribe(EngineEventSink& sink) {
    UDSFusion->ProgressChanged += [&sink] { sink.OnProgressChanged(); };
    UDSFusion->ProcessingResults += [&sink](const std::string& text, std::uint8_t status) {
        sink.ProcessingResultsGridUpdater(text, status);
    };
    UDSFusion->InformationBox += [&sink](const std::string& text) { sink.FlashInformationUpdate(text); };
    UDSFusion->TraceBox += [&sink](const UDSClientAccess::TraceRecord& record) { sink.ProcessingResultTrace(record); };
    UDSFusion->JobFinished += [&sink](UDSClientAccess::JobOutcome) { sink.OnJobFinished(); };
}

ConnectResult connectForFlash(const CanDeviceSettingsAttributes& saved, FlashBackend& backend) {
    const IdentifierConversion converted = convertIdentifiers(saved);
    if (converted.error) return {ConnectStep::BadIdentifier, *converted.error};
    const CanIdentifiers& ids = converted.ids;
    const bool connected = backend.connect(saved.BaudRate, ids.physical, ids.response, ids.functional) == DEVICE_SUCCESS;
    return {connectStep(connected, backend.initialConnection()), {}};
}

}  // namespace ZelvoBrisa
