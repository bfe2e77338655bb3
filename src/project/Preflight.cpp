#include "project/Preflight.h"

#include <pugixml.hpp>

#include <algorithm>
#include <cctype>
#include <string_view>

#include "platform/DynamicLibrary.h"
#include "platform/Folders.h"
#include "project/XmlFile.h"
#include "platform/LibraryTrust.h"
#include "platform/RegularFile.h"

namespace ZelvoBrisa {

namespace {

std::string acceptedBaudRates() {
    std::string list;
    for (const char* choice : kBaudRates) list += std::string(list.empty() ? "" : ", ") + choice;
    return list;
}

// The engine's reading of a SID text: surrounding blanks and quotes do not count.
std::string_view bareSid(std::string_view sid) {
    // Trims by moving the view's ends without copying, so the result is valid only as long as the
    // text passed in.
    auto strip = [](char c) { return c == '"' || c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!sid.empty() && strip(sid.front())) sid.remove_prefix(1);
    while (!sid.empty() && strip(sid.back())) sid.remove_suffix(1);
    return sid;
}

}  // namespace

// Matches the whole text exactly, so "500kbps" or "500Kbps " with a trailing blank is unknown.
bool isKnownBaudRate(const std::string& text) {
    return std::any_of(kBaudRates.begin(), kBaudRates.end(), [&](const char* c) { return text == c; });
}

std::optional<std::string> baudRateProblem(const std::string& text) {
    if (isKnownBaudRate(text)) return std::nullopt;
    const std::string shown = text.empty() ? "no bit rate is chosen" : "the bit rate \"" + text + "\" is unknown";
    return "Cannot flash: " + shown + "; choose one of " + acceptedBaudRates() + ".";
}

// Sums over the companies; one with an empty template list adds nothing.
std::size_t templateCount(const TemplateCatalogue& catalogue) {
    std::size_t n = 0;
    for (const auto& [company, templates] : catalogue) n += templates.size();
    return n;
}

std::optional<std::string> templateCatalogueProblem(std::size_t templateCount) {
    if (templateCount > 0) return std::nullopt;
    return "Cannot flash: no templates (*.zTemp) were found in " + brisa::platform::templateFolder().string() +
           "; the job needs the template values. Set BRISA_TEMPLATE_BASE to the folder that holds "
           "Zelvo/ROVADAV/ExistingTempletes.";
}

bool projectUsesSecurityAccess(const std::string& projectPath) {
    pugi::xml_document doc;
    try {
        loadXmlFile(doc, projectPath);
    } catch (const XmlFileError&) {
        return false;  // the Flash command reports an unreadable project itself
    }
    // The search matches at any depth, and the first hit ends it. A SID stored as "27H" in quotes
    // matches after trimming, while 27h does not because case counts.
    for (const pugi::xpath_node& sid : doc.select_nodes("//Services/SID"))
        if (bareSid(sid.node().text().get()) == "27H") return true;
    return false;
}

std::optional<std::string> seedKeyProblem(const std::string& projectPath, const std::string& library) {
    return seedKeyProblem(projectPath, library, brisa::platform::processRunTrust());
}

std::optional<std::string> seedKeyProblem(const std::string& projectPath, const std::string& library,
                                          const brisa::platform::RunTrust& run) {
    if (library.empty() || !projectUsesSecurityAccess(projectPath)) return std::nullopt;
    // Judged before it is opened: opening runs the library's code.
    brisa::platform::DynamicLibrary lib;
    std::string problem;
    if (!brisa::platform::openTrustedLibrary(lib, library, run, problem)) return "Cannot flash: " + problem + ".";
    if (!lib.symbol("GenerateKeyEx"))
        return "Cannot flash: the seed-key library " + library + " does not export GenerateKeyEx.";
    return std::nullopt;
}

namespace {

// Every element name Brisa reads from a project or template, spelt as read.
constexpr std::string_view kKnownElements[] = {
    "ActivationType", "Address", "AddressAndLengthFormatIdentifier", "BlockSequenceCounter", "BuadRate", "Byte",
    "CRC", "CaFile", "Checksum", "Communication", "Customercode", "DIDCheck", "DataBlock",
    "DataBlockProgrammingProcedure", "DataFormatIdentifier", "DataIdentifier", "DataRecord", "Datablock", "Discover",
    "DoIP", "EcuAddress", "FailProgrammingProcedure", "FileInfo", "FileVersion", "ForcedToSingleBlock",
    "FunctionalAddress", "FunctionalCANID", "HardWareNmuber", "Index", "Lenght", "Length", "LengthFormatIdentifier",
    "MaxNumberOfBlockLength", "MemoryAddress", "MemorySize", "Name", "OEM", "OptionalBytes", "PartNumber", "Path",
    "Perodic_Tester_Present", "PhysicalCANID", "PostProgrammingProcedure", "PreProgrammingProcedure",
    "ProgrammingFiles", "Request", "Requesting", "ResetType", "ResetTypeName", "Response", "ResponseCANID",
    "ResponsePendingTimeout", "RoutineControlName", "RoutineControlOptionRecord", "RoutineControlType",
    "RoutineIdentifier", "RoutineInfo",
    "RoutineStatusRecord", "SID", "SecurityLevel", "Security_Dll_Path", "Sequence", "ServiceGapTimeout",
    "Service_Name", "Service_Process_Name", "Service_Request_Type", "Services", "SessionName",
    "SessionParameterRecord", "SessionType", "Signature", "Size", "StartAddress", "SupportedDatablockTypes",
    "SuppressPositiveResponse", "TemplateInfo", "TemplateName", "TesterAddress", "Tls", "Type", "Used", "Value",
    "Write_Data_Bytes",
};

bool isKnownElement(std::string_view name) {
    return std::find(std::begin(kKnownElements), std::end(kKnownElements), name) != std::end(kKnownElements);
}

// Edits between a and b, case ignored, a swap of two neighbours counting one.
std::size_t editDistance(std::string_view a, std::string_view b) {
    auto low = [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); };
    const std::size_t n = a.size(), m = b.size();
    std::vector<std::vector<std::size_t>> d(n + 1, std::vector<std::size_t>(m + 1));
    for (std::size_t i = 0; i <= n; ++i) d[i][0] = i;
    for (std::size_t j = 0; j <= m; ++j) d[0][j] = j;
    for (std::size_t i = 1; i <= n; ++i)
        for (std::size_t j = 1; j <= m; ++j) {
            const std::size_t cost = low(a[i - 1]) == low(b[j - 1]) ? 0 : 1;
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
            if (i > 1 && j > 1 && low(a[i - 1]) == low(b[j - 2]) && low(a[i - 2]) == low(b[j - 1]))
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    return d[n][m];
}

// How far a misspelling of a known name may go: short names only by case.
std::size_t reachOf(std::string_view known) {
    if (known.size() <= 3) return 0;
    return known.size() < 8 ? 1 : 2;
}

// "/TemplateInfo/PreProgrammingProcedure/Services[3]" (a position only among
// siblings of the same name).
std::string elementPath(pugi::xml_node node) {
    std::string path;
    for (pugi::xml_node n = node; n && n.type() == pugi::node_element; n = n.parent()) {
        std::string step = n.name();
        std::size_t same = 0, position = 0;
        for (pugi::xml_node s = n.parent().child(n.name()); s; s = s.next_sibling(n.name())) {
            ++same;
            if (s == n) position = same;
        }
        if (same > 1) step += "[" + std::to_string(position) + "]";
        path = "/" + step + path;
    }
    return path;
}

std::string templateFileName(const std::string& path) {
    return path.empty() ? std::string() : std::filesystem::path(path).filename().string();
}

}  // namespace

std::optional<std::string> datablockProcedureProblem(const pugi::xml_document& project,
                                                     const RovadavDataModels::DatablockMap& blocks) {
    // The engine's reading: types from every Type element, procedures from the
    // first DataBlockProgrammingProcedure.
    std::vector<std::string> types;
    for (const pugi::xpath_node& n : project.select_nodes("//Type")) types.emplace_back(n.node().text().get());
    std::vector<std::string> names;
    const pugi::xml_node procedures = project.select_node("//DataBlockProgrammingProcedure").node();
    for (pugi::xml_node block : procedures.children("DataBlock")) {
        const pugi::xml_attribute name = block.attribute("Name");
        if (!name) continue;
        if (std::find(names.begin(), names.end(), name.value()) != names.end())
            return std::string("Cannot flash: the project defines the DataBlock procedure \"") + name.value() +
                   "\" more than once; nothing was sent.";
        names.emplace_back(name.value());
    }
    for (const auto& [key, block] : blocks) {
        if (!block.Select || std::find(types.begin(), types.end(), block.Type) == types.end()) continue;
        if (std::find(names.begin(), names.end(), block.Type) != names.end()) continue;
        std::string defined;
        for (const std::string& n : names) defined += (defined.empty() ? "\"" : ", \"") + n + "\"";
        return "Cannot flash: the datablock " + key + " (" + block.Datablock + ") has the type \"" + block.Type +
               "\", and the project has no DataBlock procedure named \"" + block.Type +
               "\" in DataBlockProgrammingProcedure (it has " + (defined.empty() ? std::string("none") : defined) +
               "); nothing was sent.";
    }
    return std::nullopt;
}

std::optional<std::string> flashFileProblem(const RovadavDataModels::DatablockMap& resolvedBlocks) {
    for (const auto& [key, block] : resolvedBlocks) {
        if (!block.Select) continue;
        brisa::platform::FileProblem problem;
        if (block.Path.empty()) return "Cannot flash: the datablock " + key + " names no flash file.";
        if (!brisa::platform::openRegularFile(block.Path, problem))
            return "Cannot flash: the flash file " + block.Path + " of datablock " + key + " cannot be opened (" +
                   problem.reason + "); nothing was sent.";
    }
    return std::nullopt;
}

ProjectTemplate projectTemplate(const pugi::xml_document& project, const TemplateCatalogue& catalogue) {
    ProjectTemplate chosen;
    const std::string oem = project.select_node("/TemplateInfo/OEM").node().text().get();
    const std::string name = project.select_node("/TemplateInfo/TemplateName").node().text().get();
    if (oem.empty() || name.empty()) {
        chosen.values = XMLFileOperation::TemplateValuesSnapshot();
        const TemplateValuesSources from = XMLFileOperation::TemplateValuesSourcesSnapshot();
        std::string sources;
        if (!from.Customercode.empty()) sources = "Customercode from " + templateFileName(from.Customercode);
        if (!from.FileVersion.empty())
            sources += (sources.empty() ? "" : ", ") + std::string("file version check from ") +
                       templateFileName(from.FileVersion);
        chosen.information = "The project names no template (TemplateInfo/OEM and TemplateName): template values "
                             "from the scan of all templates (" +
                             (sources.empty() ? std::string("none sets them") : sources) + ")";
        return chosen;
    }
    const TemplateAttributes* found = nullptr;
    if (const auto company = catalogue.find(oem); company != catalogue.end())
        for (const TemplateAttributes& t : company->second)
            if (t.TemplateName == name) {
                found = &t;
                break;
            }
    if (!found) {
        chosen.problem = "Cannot flash: the project was made from the template \"" + name + "\" of " + oem +
                         ", which is not in " + brisa::platform::templateFolder().string() +
                         "; its file version check and customer code are that template's. Install the template "
                         "or set BRISA_TEMPLATE_BASE.";
        return chosen;
    }
    try {
        chosen.values = XMLFileOperation::ValuesOfTemplate(found->FilePath);
    } catch (const TemplateScanError& e) {
        chosen.problem = std::string("Cannot flash: ") + e.what();
        return chosen;
    }
    chosen.information = "Template values from \"" + name + "\" of " + oem + " (" + found->FilePath + ")";
    return chosen;
}

std::vector<std::string> unknownServiceWarnings(const pugi::xml_document& project,
                                                const std::function<bool(std::string_view)>& isKnownSid) {
    // The engine's procedures, in document order as an author reads the file.
    const pugi::xpath_node_set services = project.select_nodes(
        "//PreProgrammingProcedure/Services | (//DataBlockProgrammingProcedure)[1]/DataBlock/Services | "
        "//PostProgrammingProcedure/Services | //FailProgrammingProcedure/Services");
    std::vector<std::string> warnings;
    for (const pugi::xpath_node& x : services) {
        const pugi::xml_node s = x.node();
        const pugi::xml_node sid = s.find_node(
            [](pugi::xml_node n) { return n.type() == pugi::node_element && std::string_view(n.name()) == "SID"; });
        if (!sid) {
            warnings.push_back("the service at " + elementPath(s) + " has no SID and is skipped");
            continue;
        }
        std::string_view text = sid.text().get();
        while (!text.empty() && text.front() == '"') text.remove_prefix(1);
        while (!text.empty() && text.back() == '"') text.remove_suffix(1);
        if (!isKnownSid(text))
            warnings.push_back("the service " + std::string(sid.text().get()) + " at " + elementPath(s) +
                               " is not one Brisa knows and is skipped");
    }
    return warnings;
}

std::optional<std::string> knownElementNear(std::string_view name) {
    if (isKnownElement(name)) return std::nullopt;
    std::optional<std::string> best;
    std::size_t bestDistance = 0;
    for (std::string_view known : kKnownElements) {
        const std::size_t d = editDistance(name, known);
        if (d > reachOf(known)) continue;
        if (!best || d < bestDistance) {
            best = std::string(known);
            bestDistance = d;
        }
    }
    return best;
}

std::vector<std::string> misspeltElementWarnings(const pugi::xml_document& project) {
    std::vector<std::string> warnings;
    struct Walker : pugi::xml_tree_walker {
        std::vector<std::string>* out = nullptr;
        bool for_each(pugi::xml_node& node) override {
            if (node.type() != pugi::node_element) return true;
            if (const auto near = knownElementNear(node.name()))
                out->push_back(std::string(node.name()) + " at " + elementPath(node) +
                               " is not an element Brisa reads and is skipped; did you mean " + *near + "?");
            return true;
        }
    } walker;
    walker.out = &warnings;
    pugi::xml_node top = project;
    top.traverse(walker);
    return warnings;
}

}  // namespace ZelvoBrisa
