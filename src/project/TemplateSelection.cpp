/*
 * Builds a new project from a template and holds the choices that lead to it. A catalogue is
 * opened first, then a company, one of its templates and a target path are set, and save() passes
 * the two paths to createProjectFromTemplate. The template must follow the company, because the
 * lookup searches under the current company. The target path must follow open(), which clears it.
 */
#include "project/TemplateSelection.h"

#include <algorithm>
#include <exception>

#include "platform/Diagnostics.h"
#include "project/FlashConfigAttributes.h"
#include "project/XmlFile.h"

namespace ZelvoBrisa {

using RovadavDataModels::CanDeviceSettingsAttributes;

std::optional<CanDeviceSettingsAttributes> createProjectFromTemplate(const std::string& templatePath,
                                                                     const std::string& savePath) {
    try {
        pugi::xml_document source;
        loadXmlFile(source, templatePath);
        const pugi::xml_node root = source.document_element();
        if (!root) throw XmlFileError("The template '" + templatePath + "' has no root element.");
        pugi::xml_document project;
        // The copy is deep and goes into an empty document, so no declaration node comes along and
        // pugixml writes its default one on saving.
        project.append_copy(root);
        saveXmlFile(project, savePath);
    } catch (const std::exception& e) {
        brisa::platform::diag(std::string("Error: ") + e.what());
        return std::nullopt;
    }
    CanDeviceSettingsAttributes settings;
    settings.XML_PROJECT_FILE_PATH = savePath;
    return CANSettings().ReadSettings(settings);
}

bool TemplateSelectionModel::open() {
    // A failed scan returns before any member changes, so the earlier catalogue and choices
    // remain.
    std::optional<TemplateCatalogue> scanned = XMLFileOperation::LoadtemplatesReported();
    if (!scanned) return false;
    open(std::move(*scanned));
    return true;
}

void TemplateSelectionModel::open(TemplateCatalogue catalogue) {
    catalogue_ = std::move(catalogue);
    company_.clear();
    templateChosen_ = false;
    SelectedTemplatePath.clear();
    selectedTemplateListofTypes.clear();
    SavedProjectpath.clear();
    status_ = "Please fill the options";
}

std::vector<std::string> TemplateSelectionModel::companies() const {
    std::vector<std::string> names;
    for (const auto& [company, templates] : catalogue_) names.push_back(company);
    return names;
}

std::vector<std::string> TemplateSelectionModel::chooseCompany(const std::string& company) {
    // A template chosen for another company must not be saved under this one.
    if (company != company_) {
        templateChosen_ = false;
        SelectedTemplatePath.clear();
        selectedTemplateListofTypes.clear();
    }
    // The name is kept even when the catalogue lacks it; the returned list is then empty and
    // chooseTemplate finds nothing.
    company_ = company;
    std::vector<std::string> names;
    if (auto it = catalogue_.find(company); it != catalogue_.end())
        for (const TemplateAttributes& t : it->second) names.push_back(t.TemplateName);
    // Only this copy is sorted. The catalogue keeps its scan order, which decides between
    // templates of equal name in chooseTemplate.
    std::sort(names.begin(), names.end());
    return names;
}

bool TemplateSelectionModel::chooseTemplate(const std::string& name) {
    auto it = catalogue_.find(company_);
    if (it == catalogue_.end()) return false;
    for (const TemplateAttributes& t : it->second) {
        if (t.TemplateName != name) continue;
        SelectedTemplatePath = t.FilePath;
        selectedTemplateListofTypes = t.Types;
        templateChosen_ = true;
        return true;
    }
    return false;
}

std::optional<CanDeviceSettingsAttributes> TemplateSelectionModel::save() {
    // The template is checked before the path, so when both are missing the status names the
    // template.
    if (!templateChosen_) {
        status_ = "Template not selected";
        return std::nullopt;
    }
    if (SavedProjectpath.empty()) {
        status_ = "Slelect Path";
        return std::nullopt;
    }
    return createProjectFromTemplate(SelectedTemplatePath, SavedProjectpath);
}

}  // namespace ZelvoBrisa
