#include "isotp/CanTexts.h"

#include <cstring>

namespace brisa::isotp {

std::string firstThatFits(std::initializer_list<std::string> forms) {
    for (const auto& f : forms)
        if (f.size() <= kMaxErrorText) return f;
    return *(forms.end() - 1);
}

std::string errnoText(int err, std::size_t room) {
    std::string text = std::strerror(err);
    if (text.size() <= room) return text;
    if (const char* name = ::strerrorname_np(err)) return name;
    return "errno " + std::to_string(err);
}

namespace {
// What is left of the buffer after the fixed words of a text.
std::size_t roomAfter(std::size_t used) { return used < kMaxErrorText ? kMaxErrorText - used : 0; }

// A name that is no interface, kept whole when it fits.
std::string shown(const std::string& name, std::size_t room) {
    if (name.size() <= room) return name;
    return name.substr(0, room > 3 ? room - 3 : 0) + "...";
}
}  // namespace

std::string missingInterfaceText(const std::string& name) {
    return firstThatFits({"no CAN interface " + name + "; `sudo ip link add " + name + " type vcan` makes a virtual one",
                          "no CAN interface " + name + " (see `ip link`)"});
}

std::string interfaceDownText(const std::string& name) {
    return "CAN interface " + name + " is down: `sudo ip link set " + name + " up`";
}

std::string notCanInterfaceText(const std::string& name) {
    return firstThatFits({name + " is not a CAN interface (`ip -details link show " + name + "`)",
                          name + " is not a CAN interface (see `ip -details link`)"});
}

std::string noSocketCanText(const std::string& name, int err) {
    const std::string head = "no SocketCAN for " + name + " (";
    const std::string tail = "): `sudo modprobe can-raw`";
    return head + errnoText(err, roomAfter(head.size() + tail.size())) + tail;
}

std::string bindFailedText(const std::string& name, int err) {
    const std::string head = "cannot bind to CAN interface " + name + ": ";
    return head + errnoText(err, roomAfter(head.size()));
}

std::string badInterfaceNameText(const std::string& name) {
    const std::string head = "not a CAN interface name: \"";
    return head + shown(name, roomAfter(head.size() + 1)) + "\"";
}

std::string badDescriptorNameText(const std::string& name) {
    const std::string head = "not a descriptor name (fd:N): ";
    return head + shown(name, roomAfter(head.size()));
}

std::string descriptorNotOpenText(int fd, int err) {
    const std::string head = "descriptor " + std::to_string(fd) + " is not open: ";
    return head + errnoText(err, roomAfter(head.size()));
}

std::string wrongBitrateText(const std::string& name, std::uint32_t actual, unsigned long asked) {
    const std::string a = std::to_string(actual), r = std::to_string(asked);
    // The bit rate changes only while the interface is down.
    return firstThatFits({name + ": " + a + " bit/s; when down, `sudo ip link set " + name + " type can bitrate " + r + "`",
                          name + " at " + a + " bit/s: `ip link set " + name + " type can bitrate " + r + "` (down)",
                          "at " + a + " bit/s: `ip link set " + name + " type can bitrate " + r + "`"});
}

std::string receiveFailedText(int err) {
    const std::string head = "receive failed: ";
    return head + errnoText(err, kMaxReason - head.size());
}

std::string sendFailedText(int err) {
    const std::string head = "send failed: ";
    return head + errnoText(err, kMaxReason - head.size());
}

std::string goneText(const std::string& name, const std::string& reason) {
    return firstThatFits({"CAN interface " + name + " is gone: " + reason, "CAN interface " + name + " is gone"});
}

std::string sendFaultText(const std::string& name, const std::string& reason) {
    return firstThatFits({"cannot send on " + name + ": " + reason, "cannot send on " + name});
}

}  // namespace brisa::isotp
