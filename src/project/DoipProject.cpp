#include "project/DoipProject.h"

#include <charconv>
#include <cstdio>
#include <filesystem>

#include "project/ProjectPaths.h"

namespace ZelvoBrisa {

namespace {

std::string trimmed(const std::string& text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// Hex digits, an optional 0x, at most max; empty keeps fallback.
bool hexValue(const std::string& stored, const char* element, unsigned max, unsigned fallback, unsigned& value,
              std::string& why) {
    std::string text = trimmed(stored);
    if (text.empty()) {
        value = fallback;
        return true;
    }
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) text.erase(0, 2);
    unsigned long parsed = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), parsed, 16);
    if (ec == std::errc() && end == text.data() + text.size() && parsed <= max) {
        value = static_cast<unsigned>(parsed);
        return true;
    }
    char limit[8];
    std::snprintf(limit, sizeof limit, "%X", max);
    why = std::string("DoIP/") + element + ": \"" + stored + "\" is not a hexadecimal value from 0 to " + limit;
    return false;
}

// "host", "host:port", "[v6]", "[v6]:port"; a bare v6 address has no port.
bool splitAddress(const std::string& stored, std::uint16_t defaultPort, std::string& host, std::uint16_t& port,
                  std::string& why) {
    const std::string text = trimmed(stored);
    port = defaultPort;
    bool hasPort = false;
    std::string portText;
    if (!text.empty() && text.front() == '[') {
        const auto close = text.find(']');
        if (close == std::string::npos || (close + 1 < text.size() && text[close + 1] != ':')) {
            why = "DoIP/Address: \"" + stored + "\" is not HOST, HOST:PORT or [IPv6]:PORT";
            return false;
        }
        host = text.substr(1, close - 1);
        hasPort = close + 1 < text.size();
        if (hasPort) portText = text.substr(close + 2);
    } else if (const auto colon = text.find(':');
               colon != std::string::npos && text.find(':', colon + 1) == std::string::npos) {
        host = text.substr(0, colon);
        hasPort = true;
        portText = text.substr(colon + 1);
    } else {
        host = text;
    }
    if (hasPort) {
        unsigned long value = 0;
        const auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), value, 10);
        if (portText.empty() || ec != std::errc() || end != portText.data() + portText.size() || value < 1 ||
            value > 65535) {
            why = "DoIP/Address: \"" + stored + "\" has no port from 1 to 65535 after the colon";
            return false;
        }
        port = static_cast<std::uint16_t>(value);
    }
    if (host.empty() && !text.empty()) {
        why = "DoIP/Address: \"" + stored + "\" names no host";
        return false;
    }
    return true;
}

}  // namespace

std::optional<DoipValues> doipValues(const RovadavDataModels::DoipAttributes& doip, const std::string& projectPath,
                                     std::string& why) {
    DoipValues v;
    v.discover = doip.Discover;
    v.interfaceName = trimmed(doip.DiscoverInterface);
    v.tls = doip.Tls;
    if (!splitAddress(doip.Address, doip.Tls ? kDoipTlsPort : kDoipPort, v.host, v.port, why)) return std::nullopt;
    if (v.host.empty() && !v.discover) {
        why = "DoIP: neither an Address nor Discover is given, so there is no entity to connect to";
        return std::nullopt;
    }
    unsigned value = 0;
    if (!hexValue(doip.TesterAddress, "TesterAddress", 0xFFFF, 0x0E00, value, why)) return std::nullopt;
    v.testerAddress = static_cast<std::uint16_t>(value);
    if (!hexValue(doip.EcuAddress, "EcuAddress", 0xFFFF, 0, value, why)) return std::nullopt;
    v.ecuAddress = static_cast<std::uint16_t>(value);
    if (!hexValue(doip.FunctionalAddress, "FunctionalAddress", 0xFFFF, 0xE400, value, why)) return std::nullopt;
    v.functionalAddress = static_cast<std::uint16_t>(value);
    if (!hexValue(doip.ActivationType, "ActivationType", 0xFF, 0x00, value, why)) return std::nullopt;
    v.activationType = static_cast<std::uint8_t>(value);
    if (v.tls) {
        const std::string ca = trimmed(doip.CaFile);
        if (ca.empty()) {
            why = "DoIP/Tls: no CaFile is given; TLS needs the CA that the entity's certificate must chain to, "
                  "and Brisa never falls back to plain TCP";
            return std::nullopt;
        }
        v.caFile = projectPath.empty() ? ca : resolveDatablockPath(ca, projectFolderOf(projectPath));
    }
    return v;
}

std::string doipEndpointText(const DoipValues& v, bool withScheme) {
    const std::string scheme = !withScheme ? "" : v.tls ? "DoIP over TLS " : "DoIP ";
    const bool v6 = v.host.find(':') != std::string::npos;
    const std::string at = (v6 ? "[" + v.host + "]" : v.host) + ":" + std::to_string(v.port);
    if (!v.discover) return scheme + at;
    return scheme + (withScheme ? "discovery" : "discovered") +
           (v.interfaceName.empty() ? std::string() : " on " + v.interfaceName) +
           (v.host.empty() ? std::string() : " at " + at);
}

}  // namespace ZelvoBrisa
