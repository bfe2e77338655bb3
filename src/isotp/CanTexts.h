#pragma once
// The failure texts of CAN endpoints. A J2534 caller reads them through
// PassThruGetLastError, whose buffer holds 80 bytes with the NUL, so every
// text here fits kMaxErrorText with any interface name (at most IFNAMSIZ - 1
// = 15 characters, as "fd:N" names are), any bit rate and any errno: where
// the full form would not fit, a shorter one that still names the interface
// and the command is used, never a cut one. Names a user gave that are no
// interface at all are shortened with "...".
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>

namespace brisa::isotp {

inline constexpr std::size_t kMaxErrorText = 79;
// The longest interface name a text must hold (IFNAMSIZ - 1).
inline constexpr std::size_t kMaxInterfaceName = 15;
// The longest reason that goes after "CAN interface NAME is gone: ".
inline constexpr std::size_t kMaxReason = 40;

// The first form that fits kMaxErrorText; the last one otherwise (each text
// here makes its last form fit).
std::string firstThatFits(std::initializer_list<std::string> forms);
// strerror(err) when it has room characters at most, else its name (ECONNRESET).
std::string errnoText(int err, std::size_t room);

std::string missingInterfaceText(const std::string& name);
std::string interfaceDownText(const std::string& name);
std::string notCanInterfaceText(const std::string& name);
std::string noSocketCanText(const std::string& name, int err);
std::string bindFailedText(const std::string& name, int err);
std::string badInterfaceNameText(const std::string& name);
std::string badDescriptorNameText(const std::string& name);
std::string descriptorNotOpenText(int fd, int err);
// actual: the interface's bit rate; asked: the channel's.
std::string wrongBitrateText(const std::string& name, std::uint32_t actual, unsigned long asked);

// Reasons of a failed receive or send, at most kMaxReason characters.
std::string receiveFailedText(int err);
std::string sendFailedText(int err);
// Calls made once the interface is gone; reason as receive or send gave it.
std::string goneText(const std::string& name, const std::string& reason);
// A send that failed with the interface still there.
std::string sendFaultText(const std::string& name, const std::string& reason);

}  // namespace brisa::isotp
