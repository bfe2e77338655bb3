#pragma once
// A project's DoIP element checked and turned into values: what a connect
// needs, or the reason (naming the element) why the job must not start.
#include <cstdint>
#include <optional>
#include <string>

#include "models/Models.h"

namespace ZelvoBrisa {

inline constexpr std::uint16_t kDoipPort = 13400;
inline constexpr std::uint16_t kDoipTlsPort = 3496;

struct DoipValues {
    std::string host;  // empty only with discover: the request is broadcast
    std::uint16_t port = kDoipPort;
    bool discover = false;
    std::string interfaceName;
    std::uint16_t testerAddress = 0x0E00;
    std::uint16_t ecuAddress = 0;  // 0: the routing activation answer's
    std::uint16_t functionalAddress = 0xE400;
    std::uint8_t activationType = 0x00;
    bool tls = false;
    std::string caFile;  // resolved against the project's folder

    bool operator==(const DoipValues&) const = default;
};

// Empty texts take the defaults above (port 3496 with Tls). projectPath
// anchors a relative CaFile; empty leaves it as stored.
std::optional<DoipValues> doipValues(const RovadavDataModels::DoipAttributes& doip, const std::string& projectPath,
                                     std::string& why);

// "DoIP 127.0.0.1:13400" or "DoIP over TLS discovery on eth0", for messages;
// without the scheme ("127.0.0.1:13400") for the history's device.
std::string doipEndpointText(const DoipValues& values, bool withScheme = true);

}  // namespace ZelvoBrisa
