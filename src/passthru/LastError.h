#pragma once
// The reason of a PassThru call's failure, per calling thread, as
// PassThruGetLastError hands it on.
#include <cstddef>
#include <string>

#include "isotp/CanTexts.h"

namespace brisa::passthru {

// Text of the calling thread's last failure.
std::string& lastError();
long fail(long code, std::string text);
// A fixed text, checked when compiled to fit what PassThruGetLastError passes on.
template <std::size_t N>
long fail(long code, const char (&text)[N]) {
    static_assert(N - 1 <= isotp::kMaxErrorText, "longer than PassThruGetLastError passes on");
    return fail(code, std::string(text, N - 1));
}

}  // namespace brisa::passthru
