#pragma once
// What a shared library asks of the dynamic loader: the libraries it needs
// and the folders it names for them (DT_RPATH, DT_RUNPATH), read from its
// dynamic section. Only libraries of this program's own ELF class and byte
// order are read; anything else is refused with the reason, as the loader
// would refuse it.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace brisa::platform {

struct ElfDynamic {
    std::vector<std::string> needed;   // DT_NEEDED, in order
    std::vector<std::string> rpath;    // DT_RPATH values (colon-separated lists as written)
    std::vector<std::string> runpath;  // DT_RUNPATH values
};

// False with reason when bytes are not a well-formed ELF shared object of
// this machine's class and byte order.
bool readElfDynamic(std::span<const std::uint8_t> bytes, ElfDynamic& dynamic, std::string& reason);

}  // namespace brisa::platform
