#pragma once
// The template catalogue and the process-wide values its scan fills.
// The values are read by the flash-file number check and by the identifier
// services; they stay as the last scanned template left them.
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "models/OrderedMap.h"

namespace ZelvoBrisa {

// One template of the catalogue.
struct TemplateAttributes {
    std::string TemplateName;
    std::string FilePath;            // full path of the .zTemp file
    std::vector<std::string> Types;  // its datablock types, an own copy

    bool operator==(const TemplateAttributes&) const = default;
};

// Company (OEM) -> its templates; companies in order of first appearance,
// templates in scan order.
using TemplateCatalogue = RovadavDataModels::OrderedMap<std::string, std::vector<TemplateAttributes>>;

// The template values as one job uses them: a copy taken when the job starts,
// so a scan by the new-project dialog cannot change them under a running job.
struct TemplateValues {
    std::optional<std::string> Customercode;
    std::int32_t number_checking = 0;
    std::int32_t partAddress_Ptr = 0;
    std::int32_t lenght_of_number = 0;
    std::optional<std::string> portNumber;
    std::optional<std::string> hardwareNumber;

    bool operator==(const TemplateValues&) const = default;
};

// A scan that could not finish; what() is the reason shown after "Error: ".
class TemplateScanError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Which templates the scan's values came from (file paths; empty when no
// template set them), for the information line of a job that uses them.
struct TemplateValuesSources {
    std::string Customercode;
    std::string FileVersion;  // number check, part address and the Name values

    bool operator==(const TemplateValuesSources&) const = default;
};

class XMLFileOperation {
public:
    // The scan writes the values below under a lock; readers on another thread
    // than the scan's take TemplateValuesSnapshot() instead of reading them.
    // Set from "/TemplateInfo/Customercode"; absent until a template has one.
    static inline std::optional<std::string> Customercode;
    // 1 = the file-version number check is on.
    static inline std::int32_t number_checking = 0;
    // Part address; only its decimal text is compared (see the HEX number check).
    static inline std::int32_t partAddress_Ptr = 0;
    // Bytes compared by a part or hardware number check of the identifier services.
    static inline std::int32_t lenght_of_number = 0;
    // Expected part number and hardware number; absent until a template sets them.
    static inline std::optional<std::string> portNumber;
    static inline std::optional<std::string> hardwareNumber;

    // The values above as one consistent copy: never half of a scan.
    static TemplateValues TemplateValuesSnapshot() {
        std::lock_guard lock(valuesMutex_);
        return {Customercode, number_checking, partAddress_Ptr, lenght_of_number, portNumber, hardwareNumber};
    }

    // Scans brisa::platform::templateFolder(): every "*.zTemp" file directly in
    // it, in byte-wise file-name order. Updates the values above as it goes
    // (later templates overwrite, nothing is reset). A missing folder gives an
    // empty catalogue. Throws TemplateScanError; values taken from templates
    // scanned before the failing one stay set.
    static TemplateCatalogue Loadtemplates();
    static TemplateCatalogue Loadtemplates(const std::filesystem::path& folder);

    // Loadtemplates with its failure shown as "Error: " + reason (caption
    // "Error!"); nullopt then. For the new-project dialog.
    static std::optional<TemplateCatalogue> LoadtemplatesReported();

    // The templates that last set the values above (kept with them).
    static TemplateValuesSources TemplateValuesSourcesSnapshot() {
        std::lock_guard lock(valuesMutex_);
        return sources_;
    }

    // The values one template alone gives, from the values before any scan,
    // without touching the process-wide ones. Throws TemplateScanError for a
    // file the scan would fail on.
    static TemplateValues ValuesOfTemplate(const std::filesystem::path& file);

    // Appends the type names of the document's single SupportedDatablockTypes
    // element (the texts of its element children, in order) to list and returns
    // it; none or several such elements leave list unchanged. Throws
    // std::runtime_error when the file cannot be read or parsed.
    static std::vector<std::string>& SupportedDatablockTypes(std::vector<std::string>& list, const std::string& path);

private:
    // Held for a whole scan, so a snapshot sees the values before or after it.
    static inline std::mutex valuesMutex_;
    static inline TemplateValuesSources sources_;
};

}  // namespace ZelvoBrisa
