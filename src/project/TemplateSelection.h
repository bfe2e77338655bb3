#pragma once
// A new project from a template, and the new-project dialog's logic without
// its widgets.
#include <optional>
#include <string>
#include <vector>

#include "models/Models.h"
#include "project/XMLFileOperation.h"

namespace ZelvoBrisa {

// Copies the template's root element with all its content (nothing before or
// after it) into a new document, writes it to savePath (an existing file is
// replaced, through a temporary file) and reads it back with
// CANSettings::ReadSettings. nullopt when the template cannot be read or the
// file cannot be written; the reason goes to stderr, no message box.
std::optional<RovadavDataModels::CanDeviceSettingsAttributes> createProjectFromTemplate(
    const std::string& templatePath, const std::string& savePath);

// State and rules of the dialog "Template Selection".
class TemplateSelectionModel {
public:
    // Scans the catalogue. false when the scan failed ("Error: " + reason was
    // shown): the dialog is not opened then.
    bool open();
    // Same with a catalogue already at hand (tests, a window that scanned itself).
    void open(TemplateCatalogue catalogue);

    std::vector<std::string> companies() const;  // catalogue order
    // Chooses a company; returns its template names sorted (the drop-down's order).
    // Another company than before drops the chosen template.
    std::vector<std::string> chooseCompany(const std::string& company);
    // The first template of the chosen company with that name, in scan order.
    bool chooseTemplate(const std::string& name);
    void setSavePath(const std::string& path) { SavedProjectpath = path; }

    // "Save": "Template not selected" / "Slelect Path" in the status text,
    // nullopt on a failed copy (the dialog stays open), otherwise the new
    // project as read (raise the settings event and close the dialog).
    std::optional<RovadavDataModels::CanDeviceSettingsAttributes> save();

    const std::string& status() const { return status_; }

    std::string SelectedTemplatePath;
    std::vector<std::string> selectedTemplateListofTypes;
    std::string SavedProjectpath;

private:
    TemplateCatalogue catalogue_;
    std::string company_;
    bool templateChosen_ = false;
    std::string status_ = "Please fill the options";
};

}  // namespace ZelvoBrisa
