#pragma once
// The whole project checked before a Flash command connects, the same for
// the window and the runner: a job that would fail half-way (a datablock
// type without its procedure, a flash file that is gone, the template it was
// made from missing) is refused before anything is sent, and what the engine
// would skip without a word is listed as warnings.
#include <optional>
#include <string>
#include <vector>

#include "models/Models.h"
#include "project/XMLFileOperation.h"

namespace ZelvoBrisa {

struct ProjectCheck {
    std::optional<std::string> problem;  // the job must not start, and why
    std::vector<std::string> warnings;   // skipped services, misspelt elements
    TemplateValues templates;            // for the preparation and the job
    std::string templateInformation;     // where the template values came from
};

// projectPath: the project as the job reloads it; blocks: its datablocks with
// their paths resolved; catalogue: the last template scan.
ProjectCheck checkProject(const std::string& projectPath, const RovadavDataModels::DatablockMap& blocks,
                          const TemplateCatalogue& catalogue);

}  // namespace ZelvoBrisa
