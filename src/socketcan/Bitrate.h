#pragma once
// Whether a channel at the bit rate a project asks for can run on a CAN
// interface. The library does not reconfigure the interface: that takes root,
// and a running interface may be shared with other programs.
#include <cstdint>
#include <optional>
#include <string>

namespace brisa::socketcan {

// actual: the interface's bit rate; nothing where there is none (vcan, a
// descriptor). STATUS_NOERROR or ERR_INVALID_BAUDRATE with why.
long checkBitrate(std::optional<std::uint32_t> actual, unsigned long asked, const std::string& iface, std::string& why);

}  // namespace brisa::socketcan
