/*
 * Keeps the list of recently used projects in memory and in an XML file, and exports a project by
 * copying its file. AddRecentItem changes only the in-memory list, so SaveRecentItems must follow
 * for the change to last. Trouble with the list file is merely logged, whereas the outcome of an
 * export is shown to the operator.
 */
#include "project/RecentProjects.h"

#include <algorithm>
#include <exception>

#include "platform/Diagnostics.h"
#include "platform/Folders.h"
#include "platform/Notifier.h"
#include "project/AtomicFile.h"
#include "project/XmlFile.h"

namespace ZelvoBrisa {
namespace {

// Builds the whole document anew each time; an empty list gives a bare RecentItems root.
void writeList(const std::vector<std::string>& items) {
    pugi::xml_document doc;
    pugi::xml_node root = doc.append_child("RecentItems");
    for (const std::string& item : items) root.append_child("RecentItem").text().set(item.c_str());
    saveXmlFile(doc, RecentProjects::filePath());
}

}  // namespace

std::filesystem::path RecentProjects::filePath() { return brisa::platform::recentItemsFile(); }

void RecentProjects::LoadRecentItems() {
    try {
        const std::filesystem::path file = filePath();
        if (std::filesystem::exists(file)) {
            pugi::xml_document doc;
            loadXmlFile(doc, file);
            // Collected separately and moved in at the end, so a file that fails to load leaves
            // the current list untouched.
            std::vector<std::string> items;
            for (const pugi::xpath_node& x : doc.select_nodes("//RecentItem")) items.emplace_back(x.node().text().get());
            RecentItems = std::move(items);
        } else {
            std::filesystem::create_directories(file.parent_path());
            writeList({});
        }
    } catch (const std::exception& e) {
        brisa::platform::diag(std::string("Error: ") + e.what());
    }
}

void RecentProjects::SaveRecentItems() {
    try {
        writeList(RecentItems);
    } catch (const std::exception& e) {
        brisa::platform::diag(std::string("Error: ") + e.what());
    }
}

// Moves a known path to the front instead of listing it twice: adding C to A, B, C gives C, A, B.
// Paths are compared as plain text, so two spellings of one file are two entries. Pass a string of
// its own, not a reference into RecentItems, since erase shifts the elements.
void RecentProjects::AddRecentItem(const std::string& path) {
    if (auto it = std::find(RecentItems.begin(), RecentItems.end(), path); it != RecentItems.end())
        RecentItems.erase(it);
    RecentItems.insert(RecentItems.begin(), path);
    // A hand-edited file may hold more; an addition always brings it back to the limit.
    if (RecentItems.size() > maxRecentItems) RecentItems.resize(maxRecentItems);
}

// Only the last extension is dropped: /x/demo.zProj proposes demo_export.zProj.
std::string ImportandExportOperations::proposedFileName() const {
    return std::filesystem::path(exportFile).stem().string() + "_export.zProj";
}

// An empty result means success; otherwise it holds the reason, for example that the target
// already exists.
std::optional<std::string> ImportandExportOperations::copyTo(const std::string& target) const {
    try {
        copyFileNoReplace(exportFile, target);
        return std::nullopt;
    } catch (const std::exception& e) {
        return std::string(e.what());
    }
}

void ImportandExportOperations::saveFIle(const SaveFileChooser& chooser) const {
    const SaveFileRequest request{"Export Project", "XML Files (*.zProj)|*.xml|All Files (*.*)|*.*",
                                  proposedFileName(), ""};
    // A chooser that is not set is treated like a cancelled dialog: nothing is copied and no
    // message appears.
    const std::optional<std::string> target = chooser ? chooser(request) : std::nullopt;
    if (!target) return;
    if (const auto reason = copyTo(*target))
        brisa::platform::showMessage("Error exporting project: " + *reason, "Export Error",
                                     brisa::platform::MessageIcon::Error);
    else
        brisa::platform::showMessage("Project is exported to \n" + *target, "Export Result",
                                     brisa::platform::MessageIcon::Information);
}

}  // namespace ZelvoBrisa
