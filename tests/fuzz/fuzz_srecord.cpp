// S-record loader on arbitrary text. Forward gaps are filled whatever their
// size; the harness's file size limit turns a huge fill into a refused write.
#include "tests/fuzz/FlashFuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return brisafuzz::fuzzFlashFile(data, size, "input.s19");
}
