#include "socketcan/Bitrate.h"

#include "isotp/CanTexts.h"
#include "vehicle/J2534.h"

namespace brisa::socketcan {

long checkBitrate(std::optional<std::uint32_t> actual, unsigned long asked, const std::string& iface,
                  std::string& why) {
    // 0: the driver reports no rate; nothing to compare with.
    if (!actual || *actual == 0 || *actual == asked) return j2534::STATUS_NOERROR;
    why = isotp::wrongBitrateText(iface, *actual, asked);
    return j2534::ERR_INVALID_BAUDRATE;
}

}  // namespace brisa::socketcan
