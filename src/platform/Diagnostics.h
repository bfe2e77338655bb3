#pragma once
// One-line diagnostics for low-level problems the operator is not shown.
#include <string_view>

namespace brisa::platform {

// Writes the text and a line break to stderr, whole lines even across threads.
void diag(std::string_view line);

}  // namespace brisa::platform
