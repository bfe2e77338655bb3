#include "project/ProjectCommands.h"

#include <array>
#include <exception>
#include <filesystem>

#include "platform/Notifier.h"
#include "project/FlashConfigAttributes.h"
#include "project/Preflight.h"
#include "project/ProjectPaths.h"
#include "project/XMLFileOperation.h"

namespace ZelvoBrisa {

using brisa::platform::MessageIcon;
using RovadavDataModels::CanDeviceSettingsAttributes;
using RovadavDataModels::DataBlockAttributes;
using RovadavDataModels::DatablockMap;

namespace {

// A type of its own lets GatherSettings swallow refusals alone, while other exceptions still reach
// its caller. DoSave catches it as a std::exception and shows its text.
struct SaveRefused : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Steps 1 to 5 of the save, changing saved as it goes.
void gather(const ProjectView& view, const std::string& currentProjectPath, CanDeviceSettingsAttributes& saved) {
    if (currentProjectPath.empty()) throw SaveRefused(kSaveNoProjectText);
    saved.XML_PROJECT_FILE_PATH = currentProjectPath;
    saved.PhysicalCANID = view.physicalCanIdText();
    saved.FunctionalCANID = view.functionalCanIdText();
    saved.ResponseCANID = view.responseCanIdText();
    saved.BaudRate = view.baudRateText();
    // Starts from an empty map so that rows from an earlier save cannot linger. It comes before
    // the row check, so a refusal for missing rows still leaves a map in saved, which is what
    // DOExportProject tests.
    saved.Datablocksettings.emplace();

    const std::vector<DatablockRow> rows = view.datablockRows();
    if (rows.empty()) throw SaveRefused(kSaveNoDatablocksText);
    // Keys are numbered afresh from the top row, so a project read as File2 and File3 is gathered
    // as File1 and File2.
    int n = 0;
    for (const DatablockRow& row : rows) {
        DataBlockAttributes block;
        block.Select = row.Select;
        block.Path = row.Path;
        block.Type = row.Type;
        block.Datablock = row.Datablock;
        block.Checksum = row.Checksum;
        block.Signature = row.Signature;
        saved.Datablocksettings->insert_or_assign("File" + std::to_string(++n), std::move(block));
    }
    // Stored whether or not the security tick is set.
    saved.sec_dll_path = view.securityPathText();
}

}  // namespace

CanDeviceSettingsAttributes GatherSettings(const ProjectView& view, const std::string& currentProjectPath) {
    CanDeviceSettingsAttributes settings;
    try {
        gather(view, currentProjectPath, settings);
    } catch (const SaveRefused&) {
        // The caller sees the gaps (no path, empty map).
    }
    return settings;
}

bool DoSave(const ProjectView& view, const std::string& currentProjectPath, CanDeviceSettingsAttributes& saved) {
    try {
        gather(view, currentProjectPath, saved);
        // WriteSettings does not throw; its failure arrives as false plus lastError, while the
        // catch below handles refusals from gather.
        CANSettings writer;
        if (writer.WriteSettings(saved)) return true;
        // Without this the operator's Flash or Save would end without a word.
        brisa::platform::showError(writer.lastError);
        return false;
    } catch (const std::exception& e) {
        brisa::platform::showMessage(e.what(), "Alert", MessageIcon::Warning);
    }
    return false;
}

bool SaveAndRemember(const ProjectView& view, const std::string& currentProjectPath,
                     CanDeviceSettingsAttributes& saved) {
    // A failed save must leave the recent list alone. Once the project is written the result stays
    // true even if SaveRecentItems cannot store the list, because that function only logs its
    // errors.
    if (!DoSave(view, currentProjectPath, saved)) return false;
    RecentProjects::AddRecentItem(currentProjectPath);
    RecentProjects::SaveRecentItems();
    return true;
}

void AttributesUPDATE(ProjectView& view, const CanDeviceSettingsAttributes& settings) {
    view.setCanIdTexts(settings.PhysicalCANID, settings.FunctionalCANID, settings.ResponseCANID);

    // A text that is none of the four choices leaves the shown choice alone.
    if (settings.BaudRate.empty())
        view.clearBaudRate();
    else
        for (const char* choice : kBaudRates)
            if (settings.BaudRate == choice) view.selectBaudRate(choice);

    view.setSecurityPath(settings.sec_dll_path, !settings.sec_dll_path.empty());

    std::vector<DatablockRow> rows;
    if (settings.Datablocksettings) {
        const std::filesystem::path folder = projectFolderOf(settings.XML_PROJECT_FILE_PATH);
        for (const auto& [key, b] : *settings.Datablocksettings) {
            std::error_code ec;
            // A datablock whose file is gone stays, marked: a save must not drop it from the project.
            const bool missing = !std::filesystem::exists(resolveDatablockPath(b.Path, folder), ec);
            rows.push_back(DatablockRow{b.Select, b.Path, b.Type, b.Datablock, b.Checksum, b.Signature, missing});
        }
    }
    view.setDatablockRows(rows);

    view.setProjectStatus(std::filesystem::path(settings.XML_PROJECT_FILE_PATH).filename().string() + " Loaded",
                          kStatusIconLoaded);
}

LoadOutcome LoadProjectToApplication(ProjectView& view, const std::string& path) {
    std::error_code ec;
    if (path.empty() || !std::filesystem::exists(path, ec)) return LoadOutcome::NoFile;
    std::vector<std::string> types;
    try {
        // Runs before the view is touched, so a project that fails here leaves the display as it
        // was.
        XMLFileOperation::SupportedDatablockTypes(types, path);
    } catch (const std::exception& e) {
        brisa::platform::showError(e.what());
        return LoadOutcome::Failed;
    }
    view.setSupportedTypes(types);

    // A new record keeps values of the previously opened project from showing up where this one
    // has none.
    CanDeviceSettingsAttributes fresh;
    fresh.XML_PROJECT_FILE_PATH = path;
    CANSettings reader;
    const CanDeviceSettingsAttributes read = reader.ReadSettings(fresh);
    // What could be read is shown; the operator learns why the rest is missing.
    if (!reader.lastError.empty()) brisa::platform::showError(reader.lastError);
    AttributesUPDATE(view, read);
    return LoadOutcome::Loaded;
}

LoadOutcome GetRecentProject(ProjectView& view, std::string& currentProjectPath) {
    RecentProjects::LoadRecentItems();
    view.setRecentItems(RecentProjects::RecentItems);
    if (RecentProjects::RecentItems.empty()) {
        view.setProjectStatus("Add a Project", kStatusIconAddProject);
        return LoadOutcome::NoFile;
    }
    // Set before loading, so the path stays current even when the result is NoFile or Failed.
    currentProjectPath = RecentProjects::RecentItems.front();
    return LoadProjectToApplication(view, currentProjectPath);
}

LoadOutcome recentItem_Click(ProjectView& view, const std::string& path, std::string& currentProjectPath) {
    // Cleared first because a load ending in NoFile or Failed sets no status, and the previous
    // project's text would otherwise remain.
    view.clearProjectStatus();
    currentProjectPath = path;
    return LoadProjectToApplication(view, currentProjectPath);
}

void DOExportProject(const CanDeviceSettingsAttributes& saved, const std::string& currentProjectPath,
                     const SaveFileChooser& chooser) {
    // saved serves only as evidence of a save attempt; what gets exported is the file at
    // currentProjectPath, not this record.
    if (!saved.Datablocksettings) {
        brisa::platform::showMessage("Please save the Project and continue", "Error", MessageIcon::Error);
        return;
    }
    ImportandExportOperations exporter;
    exporter.exportFile = currentProjectPath;
    exporter.saveFIle(chooser);
}

}  // namespace ZelvoBrisa
