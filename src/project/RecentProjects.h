#pragma once
// The recent-project list and the project export.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace ZelvoBrisa {

// Process-wide list of the projects saved most recently, most recent first.
// File: brisa::platform::recentItemsFile(), root RecentItems with one
// RecentItem (the path as text) per entry. Failures are written to stderr
// and otherwise ignored: the program works with the list it has.
class RecentProjects {
public:
    static inline std::vector<std::string> RecentItems;
    static constexpr std::size_t maxRecentItems = 10;

    // Replaces the list with the file's entries; a missing file is created
    // empty (folders included); a malformed one leaves the list as it was.
    static void LoadRecentItems();
    // Writes the whole list, replacing the file through a temporary file.
    static void SaveRecentItems();
    // Moves or inserts path to the front (exact, case-sensitive comparison) and
    // keeps at most maxRecentItems entries.
    static void AddRecentItem(const std::string& path);

    static std::filesystem::path filePath();
};

// What a file-save dialog is asked to show.
struct SaveFileRequest {
    std::string title;
    std::string filter;  // "Label|pattern|Label|pattern"
    std::string initialFileName;
    std::string defaultExtension;  // empty: none
};
// Shows the dialog; nullopt on cancel.
using SaveFileChooser = std::function<std::optional<std::string>(const SaveFileRequest&)>;

class ImportandExportOperations {
public:
    std::string exportFile;  // the project file to export

    // Asks for the target with chooser, copies the project there and shows
    // "Project is exported to \n" + target, or "Error exporting project: " + reason.
    void saveFIle(const SaveFileChooser& chooser) const;

    // The dialog's proposal: the project's file name without extension + "_export.zProj".
    std::string proposedFileName() const;
    // The copy step: the file as stored on disk, never replacing an existing
    // target. Returns the failure reason, or nullopt on success.
    std::optional<std::string> copyTo(const std::string& target) const;
};

}  // namespace ZelvoBrisa
