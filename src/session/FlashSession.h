#pragma once
// The steps of a Flash command that the window and brisa-flash take alike:
// identifier conversion, the reconnect rule, the end-of-job lines.
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "models/Models.h"

namespace ZelvoBrisa {

struct CanIdentifiers {
    std::uint32_t physical = 0;
    std::uint32_t response = 0;
    std::uint32_t functional = 0;
};
struct IdentifierConversion {
    CanIdentifiers ids;
    std::optional<std::string> error;  // what HexStringToInt threw, for the first text it refused
};
// The saved physical, response and functional identifiers, each with HexStringToInt.
IdentifierConversion convertIdentifiers(const RovadavDataModels::CanDeviceSettingsAttributes& saved);

// The connect step of a Flash command.
enum class ConnectStep {
    Connected,          // connected now
    ToleratedFailure,   // failed, but an earlier connect succeeded: go on
    FirstFailure,       // failed before any success: tell the operator, stay idle
    BadIdentifier,      // an identifier text is not a 32-bit hex number
};
struct ConnectResult {
    ConnectStep step = ConnectStep::Connected;
    std::string reason;  // for BadIdentifier
};

// The reconnect rule: the first success sets initialConnection; a failure
// after that is tolerated.
ConnectStep connectStep(bool connected, std::atomic<std::int32_t>& initialConnection);

// "" ends a successful job, "Fail" a failed one; neither is a result line.
bool isJobEndLine(const std::string& text);

}  // namespace ZelvoBrisa
