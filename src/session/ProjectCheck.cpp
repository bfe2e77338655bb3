#include "session/ProjectCheck.h"

#include <pugixml.hpp>

#include "engine/ServiceHandlers.h"
#include "project/Preflight.h"
#include "project/XmlFile.h"

namespace ZelvoBrisa {

ProjectCheck checkProject(const std::string& projectPath, const RovadavDataModels::DatablockMap& blocks,
                          const TemplateCatalogue& catalogue) {
    ProjectCheck check;
    pugi::xml_document project;
    try {
        loadXmlFile(project, projectPath);
    } catch (const XmlFileError& e) {
        check.problem = std::string("Error: ") + e.what();
        return check;
    }
    // Listed whether or not the job may start: a misspelling may be the reason it may not.
    check.warnings = unknownServiceWarnings(
        project, [](std::string_view sid) { return UDSClientAccess::findService(sid) != nullptr; });
    for (std::string& w : misspeltElementWarnings(project)) check.warnings.push_back(std::move(w));

    if (auto problem = datablockProcedureProblem(project, blocks)) {
        check.problem = std::move(problem);
        return check;
    }
    if (auto problem = flashFileProblem(blocks)) {
        check.problem = std::move(problem);
        return check;
    }
    ProjectTemplate chosen = projectTemplate(project, catalogue);
    check.problem = std::move(chosen.problem);
    check.templates = std::move(chosen.values);
    check.templateInformation = std::move(chosen.information);
    return check;
}

}  // namespace ZelvoBrisa
