#pragma once
// The chain a Flash command runs below the window: convert the identifiers
// and connect, turn the selected datablocks into segments, start the engine.
// The window drives it through FlashBackend; the headless runner can use the
// same pieces.
#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>

#include "engine/UDSNavigator.h"
#include "flashfiles/HexFile_FO.h"
#include "models/Models.h"
#include "session/FlashSession.h"

namespace ZelvoBrisa {

using ZelvoParserLib::PreparationResult;
using ZelvoParserLib::SegmentRow;

// What the engine reports, as the window receives it (on the job thread).
class EngineEventSink {
public:
    virtual ~EngineEventSink() = default;
    virtual void OnProgressChanged() = 0;
    virtual void ProcessingResultsGridUpdater(const std::string& text, std::uint8_t status) = 0;
    virtual void FlashInformationUpdate(const std::string& text) = 0;
    virtual void ProcessingResultTrace(const UDSClientAccess::TraceRecord& record) = 0;
    // The job thread is about to end, whatever the outcome.
    virtual void OnJobFinished() = 0;
};

// The lower layers as a Flash command uses them. The real one wraps the
// engine, the vehicle interface and the flash-file preparation; tests
// substitute a scripted one.
class FlashBackend {
public:
    virtual ~FlashBackend() = default;

    // UI thread.
    virtual DeviceStatus connect(const std::string& bitRate, std::uint32_t physical, std::uint32_t response,
                                 std::uint32_t functional) = 0;
    virtual void abort() = 0;                       // the engine's dis_connect
    virtual std::int32_t progress() const = 0;      // bytes sent in this job
    virtual bool takeTraceClear() = 0;              // true once per job, at its first trace row
    virtual std::atomic<std::int32_t>& initialConnection() = 0;  // set by the first successful connect

    // Preparation thread.
    virtual PreparationResult prepare(const RovadavDataModels::DatablockMap& datablocks,
                                      RovadavDataModels::FlashFileMap& flashfiles,
                                      const std::function<void(SegmentRow)>& postRow) = 0;
    // Returns when no job thread runs any more.
    virtual void waitForJob() = 0;
    // Progress to 0, the segment map to the engine, the job thread started.
    virtual void startJob(const RovadavDataModels::FlashFileMap& flashfiles, const std::string& projectPath) = 0;

    // Connects the engine's four events and its job end to sink (once).
    virtual void subscribe(EngineEventSink& sink) = 0;
};

// The real chain: one UDSNavigator for the life of the backend.
class EngineFlashBackend final : public FlashBackend {
public:
    EngineFlashBackend();
    ~EngineFlashBackend() override;

    DeviceStatus connect(const std::string& bitRate, std::uint32_t physical, std::uint32_t response,
                         std::uint32_t functional) override;
    void abort() override;
    std::int32_t progress() const override;
    bool takeTraceClear() override;
    std::atomic<std::int32_t>& initialConnection() override;
    PreparationResult prepare(const RovadavDataModels::DatablockMap& datablocks,
                              RovadavDataModels::FlashFileMap& flashfiles,
                              const std::function<void(SegmentRow)>& postRow) override;
    void waitForJob() override;
    void startJob(const RovadavDataModels::FlashFileMap& flashfiles, const std::string& projectPath) override;
    void subscribe(EngineEventSink& sink) override;

    UDSClientAccess::UDSNavigator& engine() { return *UDSFusion; }

private:
    std::unique_ptr<UDSClientAccess::UDSNavigator> UDSFusion;
};

// Converts the saved identifiers with HexStringToInt and connects (bit rate,
// physical, response, functional); the first success sets initialConnection.
ConnectResult connectForFlash(const RovadavDataModels::CanDeviceSettingsAttributes& saved, FlashBackend& backend);

}  // namespace ZelvoBrisa
