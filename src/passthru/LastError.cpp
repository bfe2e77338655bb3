#include "passthru/LastError.h"

#include <utility>

namespace brisa::passthru {

std::string& lastError() {
    // Static TLS, not a block the loader allocates per thread on first use:
    // the libraries are dlopen'ed, and leak checkers misread such blocks.
    __attribute__((tls_model("initial-exec"))) thread_local std::string text;
    return text;
}

long fail(long code, std::string text) {
    lastError() = std::move(text);
    return code;
}

}  // namespace brisa::passthru
