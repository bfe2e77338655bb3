// The dynamic-section reader of the seed-key trust check on arbitrary bytes.
// Checked besides the sanitizers: what it reads back is text without NULs,
// and a refusal always says why.
#include <cstdint>
#include <string>

#include "platform/ElfDynamic.h"
#include "tests/fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    brisa::platform::ElfDynamic dynamic;
    std::string reason;
    if (!brisa::platform::readElfDynamic({data, size}, dynamic, reason)) {
        if (reason.empty()) brisafuzz::fail("refused without a reason");
        return 0;
    }
    for (const auto* list : {&dynamic.needed, &dynamic.rpath, &dynamic.runpath})
        for (const std::string& text : *list)
            if (text.find('\0') != std::string::npos || text.size() > size) brisafuzz::fail("a name beyond its table");
    return 0;
}
