#pragma once
// The template catalogue and the process-wide values its scan fills.
// The values are read by the flash-file number check and by the identifier
// services; they stay as the last scanned template left them.
#include <cstdint>
#include <optional>
#include <string>

namespace ZelvoBrisa {

class XMLFileOperation {
public:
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
};

}  // namespace ZelvoBrisa
