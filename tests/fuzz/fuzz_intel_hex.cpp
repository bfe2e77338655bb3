// Intel HEX loader on arbitrary text.
#include "tests/fuzz/FlashFuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return brisafuzz::fuzzFlashFile(data, size, "input.hex");
}
