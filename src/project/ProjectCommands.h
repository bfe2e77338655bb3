#pragma once
// The main window's project commands, written against ProjectView so that the
// window only wires widgets to them and the headless runner reuses the
// reading side. Message boxes go through brisa::platform::showMessage/showError.
#include <string>

#include "models/Models.h"
#include "project/ProjectView.h"
#include "project/RecentProjects.h"

namespace ZelvoBrisa {

inline constexpr const char* kSaveNoProjectText = "Failed to save!! Kindly check zProj is loaded properly";
inline constexpr const char* kSaveNoDatablocksText = "Kindly Add Flashing Files in Datablocks";

// Save: fills saved (the window's CAN_ATTRIBUTES) from the view step by step
// and writes it into currentProjectPath. Refusals are shown with caption
// "Alert" and a warning icon; a failed file write shows "Error: " + reason
// (caption "Error!"). After a failure saved holds what was gathered.
bool DoSave(const ProjectView& view, const std::string& currentProjectPath,
            RovadavDataModels::CanDeviceSettingsAttributes& saved);

// DoSave, then on success the project becomes the first recent item and the
// recent list is written ("File" > "Save", the toolbar Save, Flash).
bool SaveAndRemember(const ProjectView& view, const std::string& currentProjectPath,
                     RovadavDataModels::CanDeviceSettingsAttributes& saved);

// The record the window builds when it saves, without writing it (steps 2 to
// 5 of the save). For the runner, after LoadProjectToApplication into a
// MemoryProjectView: exactly what a window save would make of the project.
RovadavDataModels::CanDeviceSettingsAttributes GatherSettings(const ProjectView& view,
                                                              const std::string& currentProjectPath);

enum class LoadOutcome {
    Loaded,
    NoFile,  // nothing at the path: nothing shown, nothing changed
    Failed,  // not readable as XML: "Error: " + reason was shown
};

// Reads the project at path into the view: its datablock types, identifiers,
// bit rate, security path and tick, the rows whose flash files exist (a
// relative Path is looked up against the project's folder and shown as
// written) and the status "<file name> Loaded". A project that could be read
// only in part shows what was read after "Error: " + reason. At start-up a
// Failed load ends the program.
LoadOutcome LoadProjectToApplication(ProjectView& view, const std::string& path);

// Shows a record read from a project (the panel's update; also the
// new-project dialog's settings event).
void AttributesUPDATE(ProjectView& view, const RovadavDataModels::CanDeviceSettingsAttributes& settings);

// Start-up: reads the recent list, fills the "Recents" submenu, and opens the
// most recent project (it becomes currentProjectPath) or shows "Add a Project".
LoadOutcome GetRecentProject(ProjectView& view, std::string& currentProjectPath);

// A recent item chosen: clears the status label and loads path, which becomes
// the current project path even when the file is gone.
LoadOutcome recentItem_Click(ProjectView& view, const std::string& path, std::string& currentProjectPath);

// Export button: refused with "Please save the Project and continue" until a
// save has been attempted (saved has a datablock map).
void DOExportProject(const RovadavDataModels::CanDeviceSettingsAttributes& saved,
                     const std::string& currentProjectPath, const SaveFileChooser& chooser);

}  // namespace ZelvoBrisa
