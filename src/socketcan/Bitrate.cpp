/*
 * Compares the rate an interface reports with the one the channel asks for and, when they differ,
 * explains how to change it by hand.
 */
#include "socketcan/Bitrate.h"

#include "vehicle/J2534.h"

namespace brisa::socketcan {

long checkBitrate(std::optional<std::uint32_t> actual, unsigned long asked, const std::string& iface,
                  std::string& why) {
    // 0: the driver reports no rate; nothing to compare with.
    if (!actual || *actual == 0 || *actual == asked) return j2534::STATUS_NOERROR;
    const std::string want = std::to_string(asked);
    // Written only on a mismatch; on success the caller's text stays as it was.
    why = iface + " runs at " + std::to_string(*actual) + " bit/s, the channel needs " + want +
          ": `sudo ip link set " + iface + " down; sudo ip link set " + iface + " type can bitrate " + want +
          "; sudo ip link set " + iface + " up` (needs root)";
    return j2534::ERR_INVALID_BAUDRATE;
}

}  // namespace brisa::socketcan
