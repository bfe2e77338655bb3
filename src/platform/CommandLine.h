#pragma once
// Command-line words shared by every program: "--opt value" and "--opt=value",
// "--" ends the options, "-" alone is an operand.
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace brisa::platform {

// Written with its field names: {.name = "--log", .takesValue = true}, {.name = "--quiet"}.
struct OptionRule {
    std::string name;         // "--log"; a short alias ("-h") is a rule of its own
    bool takesValue = false;
};

struct CommandArg {
    std::string option;  // empty for an operand
    std::string value;   // the option's value, or the operand itself
    bool isOperand() const { return option.empty(); }
};

// A word the program does not accept; what() is the line to print.
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Splits argv[1..] into options and operands in their order. Throws UsageError
// for an unknown option, a value missing or given to an option without one.
std::vector<CommandArg> parseCommandLine(int argc, const char* const* argv, const std::vector<OptionRule>& rules);

}  // namespace brisa::platform
