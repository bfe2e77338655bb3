#pragma once
// Checks a Flash command makes before anything is connected or sent, so a job
// never erases an ECU and then finds it cannot finish.
#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <pugixml.hpp>

#include "models/Models.h"
#include "platform/LibraryTrust.h"
#include "project/XMLFileOperation.h"

namespace ZelvoBrisa {

// Bit-rate texts of a project's Communication/BuadRate, in their order.
inline constexpr std::array<const char*, 4> kBaudRates = {"125Kbps", "250Kbps", "500Kbps", "1000Kbps"};

bool isKnownBaudRate(const std::string& text);

// Each returns the reason the job must not start, or nothing.
std::optional<std::string> baudRateProblem(const std::string& text);
// templateCount: templates found by the last catalogue scan.
std::size_t templateCount(const TemplateCatalogue& catalogue);
std::optional<std::string> templateCatalogueProblem(std::size_t templateCount);
// Only where the project runs Security Access (SID 27H) with a library named:
// it must be trusted, load and export GenerateKeyEx. An empty library means the fallback key.
// Trusted means installed, listed, or named in run (the session's own).
std::optional<std::string> seedKeyProblem(const std::string& projectPath, const std::string& library,
                                          const brisa::platform::RunTrust& run);
// The same, named in the process's run trust.
std::optional<std::string> seedKeyProblem(const std::string& projectPath, const std::string& library);

// True when any procedure of the project lists a service with SID 27H.
bool projectUsesSecurityAccess(const std::string& projectPath);

// A selected datablock the job would program (its type is one of the
// project's Type texts) without a DataBlock procedure of that Name, or a
// Name given twice: the job would fail only after the procedures before it
// had erased and written the ECU.
std::optional<std::string> datablockProcedureProblem(const pugi::xml_document& project,
                                                     const RovadavDataModels::DatablockMap& blocks);

// A selected datablock whose flash file cannot be opened (paths resolved).
std::optional<std::string> flashFileProblem(const RovadavDataModels::DatablockMap& resolvedBlocks);

// The template values a job of the project uses.
struct ProjectTemplate {
    TemplateValues values;
    std::string information;              // where they came from, for the information list
    std::optional<std::string> problem;   // the named template is not installed or not readable
};
// The project names its template by TemplateInfo/OEM and TemplateName: that
// template's own values (the first of that company and name in the
// catalogue, as "New" picks it). A project naming none keeps the values of
// the whole scan.
ProjectTemplate projectTemplate(const pugi::xml_document& project, const TemplateCatalogue& catalogue);

// Services of the four procedures whose SID isKnownSid refuses (the engine
// skips them), one warning each.
std::vector<std::string> unknownServiceWarnings(const pugi::xml_document& project,
                                                const std::function<bool(std::string_view)>& isKnownSid);
// Elements whose name is not one Brisa reads but a near miss of one
// ("BaudRate" for "BuadRate"): they are skipped, one warning each.
std::vector<std::string> misspeltElementWarnings(const pugi::xml_document& project);
// The closest known element name within reach of a misspelling, or nothing.
std::optional<std::string> knownElementNear(std::string_view name);

}  // namespace ZelvoBrisa
