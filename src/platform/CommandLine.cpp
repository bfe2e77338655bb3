/*
 * Splits the words in one pass, checking each option against the caller's rules and throwing at
 * the first word that breaks them.
 */
#include "platform/CommandLine.h"

#include <algorithm>

namespace brisa::platform {

std::vector<CommandArg> parseCommandLine(int argc, const char* const* argv, const std::vector<OptionRule>& rules) {
    std::vector<CommandArg> args;
    bool optionsEnded = false;
    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i];
        if (optionsEnded || word.size() < 2 || word[0] != '-') {
            args.push_back({"", word});
            continue;
        }
        if (word == "--") {
            optionsEnded = true;
            continue;
        }
        // Only words starting with "--" are split, at the first "=": "--log=a=b" gives "--log" and
        // "a=b". Otherwise eq is npos and substr takes the whole word as the name.
        const std::size_t eq = word.rfind("--", 0) == 0 ? word.find('=') : std::string::npos;
        const std::string name = word.substr(0, eq);
        const auto rule = std::find_if(rules.begin(), rules.end(), [&](const OptionRule& s) { return s.name == name; });
        if (rule == rules.end()) throw UsageError("unknown option " + name);
        if (!rule->takesValue) {
            if (eq != std::string::npos) throw UsageError(name + " takes no value");
            args.push_back({name, ""});
        } else if (eq != std::string::npos) {
            args.push_back({name, word.substr(eq + 1)});
        } else if (i + 1 < argc) {
            // The next word is consumed whatever it looks like, so "--log --" gives the value "--"
            // and does not end the options.
            args.push_back({name, argv[++i]});
        } else {
            throw UsageError(name + " needs a value");
        }
    }
    return args;
}

}  // namespace brisa::platform
