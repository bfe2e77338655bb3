// Device registrations on Linux: one JSON descriptor per device, found along
// a search path, listed in search path order and then byte-wise file name order.
#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <system_error>

#include <nlohmann/json.hpp>

#include "platform/Diagnostics.h"
#include "platform/Folders.h"
#include "vehicle/VehicleInterface.h"

namespace fs = std::filesystem;

namespace {

// A missing key and a value of another type both give an empty text, so neither rejects the
// descriptor. The type test is needed because get would throw on a mismatch.
std::string textField(const nlohmann::json& j, const char* key) {
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// true/false or a number; anything else leaves the flag 0.
std::uint32_t flagField(const nlohmann::json& j, const char* key) {
    auto it = j.find(key);
    if (it == j.end()) return 0;
    if (it->is_boolean()) return it->get<bool>() ? 1 : 0;
    // Tested before the signed case, because is_number_integer is true for unsigned numbers too. A
    // negative number wraps: -1 becomes 4294967295.
    if (it->is_number_unsigned()) return it->get<std::uint32_t>();
    if (it->is_number_integer()) return static_cast<std::uint32_t>(it->get<std::int64_t>());
    return 0;
}

// Absent means 64; an unreadable value is kept as 0 so loading refuses it
// instead of guessing a layout.
int ulongBitsField(const nlohmann::json& j) {
    auto it = j.find("ULONG_BITS");
    if (it == j.end()) return 64;
    // Any integer passes through as it is, not just 32 and 64.
    if (it->is_number_integer()) return static_cast<int>(it->get<std::int64_t>());
    if (it->is_string()) {
        const std::string s = it->get<std::string>();
        if (s == "32") return 32;
        if (s == "64") return 64;
    }
    return 0;
}

// False means the descriptor is passed over. dev may be partly filled by then, so the caller must
// drop it, as ListDevices does.
bool readDescriptor(const fs::path& file, J2534Device& dev) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        brisa::platform::diag("PassThru descriptor " + file.string() + " cannot be read; passed over");
        return false;
    }
    // With exceptions turned off, a syntax error gives a discarded value instead of a throw, so
    // one bad file does not end the whole listing.
    nlohmann::json j = nlohmann::json::parse(in, nullptr, false);
    if (j.is_discarded() || !j.is_object()) {
        brisa::platform::diag("PassThru descriptor " + file.string() + " is not a valid JSON object; passed over");
        return false;
    }
    dev.Vendor = textField(j, "VENDOR");
    dev.Name = textField(j, "NAME");
    dev.ConfigApplication = textField(j, "CONFIG_APP");
    dev.FunctionLibrary = textField(j, "FUNCTION_LIB");
    dev.CAN = flagField(j, "CAN");
    dev.ISO15765 = flagField(j, "ISO15765");
    dev.J1850PWM = flagField(j, "J1850PWM");
    dev.J1850VPW = flagField(j, "J1850VPW");
    dev.ISO9141 = flagField(j, "ISO9141");
    dev.ISO14230 = flagField(j, "ISO14230");
    dev.SCI_A_ENGINE = flagField(j, "SCI_A_ENGINE");
    dev.SCI_A_TRANS = flagField(j, "SCI_A_TRANS");
    dev.SCI_B_ENGINE = flagField(j, "SCI_B_ENGINE");
    dev.SCI_B_TRANS = flagField(j, "SCI_B_TRANS");
    dev.ULongBits = ulongBitsField(j);
    // Without the key, DeviceName keeps no value, which differs from an empty name.
    if (auto it = j.find("DEVICE_NAME"); it != j.end()) {
        // Opening the library's default adapter instead of the one named could
        // flash through the wrong vehicle, so a name that is not a text is not guessed at.
        if (!it->is_string()) {
            brisa::platform::diag("PassThru descriptor " + file.string() + ": \"DEVICE_NAME\" is not a text; passed over");
            return false;
        }
        dev.DeviceName = it->get<std::string>();
    }
    dev.DescriptorPath = file.string();
    return true;
}


}  // namespace

// A set BRISA_PASSTHRU_PATH replaces the standard folders rather than adding to them. Empty parts
// are skipped, so "/a::/b" gives /a and /b.
std::vector<fs::path> PassThruSearchPath() {
    std::vector<fs::path> folders;
    if (const char* env = std::getenv("BRISA_PASSTHRU_PATH")) {
        std::string_view rest(env);
        while (true) {
            const auto colon = rest.find(':');
            const std::string_view part = rest.substr(0, colon);
            if (!part.empty()) folders.emplace_back(part);
            // Tested after the part is added, so the last folder, which has no colon behind it, is
            // kept.
            if (colon == std::string_view::npos) break;
            rest.remove_prefix(colon + 1);
        }
        return folders;
    }
    return {"/usr/share/passthru", "/etc/passthru", brisa::platform::homeFolder() / ".passthru"};
}

std::vector<J2534Device> ListDevices() {
    std::vector<J2534Device> devices;
    for (const fs::path& folder : PassThruSearchPath()) {
        std::error_code ec;
        std::vector<std::string> names;
        // A missing or unreadable folder sets ec and simply contributes nothing. increment sets ec
        // anew before the next test, so an error from is_regular_file passes over one entry
        // without ending the folder.
        for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
            const std::string name = it->path().filename().string();
            // The ending is case-sensitive, and a file named just ".json" is too short to count.
            if (name.size() > 5 && name.compare(name.size() - 5, 5, ".json") == 0 && it->is_regular_file(ec))
                names.push_back(name);
        }
        // Directory order is unspecified, and ChooseDevice depends on the order. Upper case sorts
        // first: "B.json" comes before "a.json".
        std::sort(names.begin(), names.end());  // std::string compares bytes
        for (const std::string& name : names) {
            J2534Device dev;
            if (readDescriptor(folder / name, dev)) devices.push_back(std::move(dev));
        }
    }
    return devices;
}

// Keeps going after a match, so the last one wins: with the standard folders, a descriptor in the
// home folder overrides one of the same name in /etc/passthru. The index is valid only for the
// list passed in.
std::optional<std::size_t> ChooseDevice(const std::vector<J2534Device>& devices, const std::string& name) {
    std::optional<std::size_t> chosen;
    for (std::size_t i = 0; i < devices.size(); ++i) {
        const J2534Device& d = devices[i];
        const bool match = name.empty() ? d.Name == "J2534" : d.Name == name || d.DescriptorStem() == name;
        if (match) chosen = i;
    }
    return chosen;
}
