/*
 * Finds reasons to refuse a Flash job: an unknown bit rate, an empty template catalogue or an
 * unusable seed-key library. Each problem function returns a complete message for the operator, or
 * nullopt when its check passes. The seed-key check first asks projectUsesSecurityAccess, which
 * searches the project document, and opens the library only if the answer is yes.
 */
#include "project/Preflight.h"

#include <pugixml.hpp>

#include <algorithm>
#include <string_view>

#include "platform/DynamicLibrary.h"
#include "platform/Folders.h"
#include "project/XmlFile.h"
#include "platform/LibraryTrust.h"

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
    // The empty-library test comes first, so the project file is not even read when no library is
    // named.
    if (library.empty() || !projectUsesSecurityAccess(projectPath)) return std::nullopt;
    // Judged before it is opened: opening runs the library's code.
    brisa::platform::DynamicLibrary lib;
    std::string problem;
    if (!brisa::platform::openTrustedLibrary(lib, library, problem)) return "Cannot flash: " + problem + ".";
    if (!lib.symbol("GenerateKeyEx"))
        return "Cannot flash: the seed-key library " + library + " does not export GenerateKeyEx.";
    return std::nullopt;
}

}  // namespace ZelvoBrisa
