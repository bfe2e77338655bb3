#pragma once
// Test scaffolding around the fake PassThru library: a private descriptor
// folder on BRISA_PASSTHRU_PATH, the call log and the script variables.
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "models/BusConfig.h"

namespace fs = std::filesystem;

// A classic 11-bit bus as a project of the panel's choices reads.
inline brisa::BusConfig classicBus(std::uint32_t physical, std::uint32_t response, std::uint32_t functional,
                                   std::uint32_t bitRate = 500000) {
    brisa::BusConfig bus;
    bus.bitRate = bitRate;
    bus.physicalId = physical;
    bus.responseId = response;
    bus.functionalId = functional;
    return bus;
}

// The process id keeps parallel test programs apart, the counter keeps calls within one program
// apart. Removing first matters when a process id comes round again and an old folder is still
// there.
inline fs::path freshTempDir(const std::string& tag) {
    static std::atomic<int> counter{0};
    fs::path dir = fs::temp_directory_path() /
                   ("brisa_vehicle_" + tag + "_" + std::to_string(::getpid()) + "_" + std::to_string(counter++));
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

inline void writeFile(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// Descriptor text for a device named name using lib; deviceName, when given,
// becomes its "DEVICE_NAME".
inline std::string descriptor(const std::string& name, const std::string& lib, int ulongBits = 0,
                              const char* deviceName = nullptr) {
    std::string s = "{\"NAME\": \"" + name + "\", \"VENDOR\": \"Tests\", \"FUNCTION_LIB\": \"" + lib +
                    "\", \"CONFIG_APP\": \"\", \"CAN\": true, \"ISO15765\": 1";
    if (ulongBits) s += ", \"ULONG_BITS\": " + std::to_string(ulongBits);
    // Null leaves the key out, whereas "" writes an empty DEVICE_NAME; the connection tests tell
    // the two apart.
    if (deviceName) s += ", \"DEVICE_NAME\": \"" + std::string(deviceName) + "\"";
    return s + "}";
}

struct LoggedCall {
    double ms;
    std::string text;
};

class FakeDevice {
public:
    // ulongBits 0 leaves "ULONG_BITS" out of the descriptor (meaning 64).
    FakeDevice(const std::string& lib, int ulongBits) : dir_(freshTempDir("dev")), log_(dir_ / "calls.log") {
        writeFile(dir_ / "desc" / "device.json", descriptor("J2534", lib, ulongBits));
        ::setenv("BRISA_PASSTHRU_PATH", (dir_ / "desc").c_str(), 1);
        ::setenv("FAKE_PT_LOG", log_.c_str(), 1);
        ::unsetenv("FAKE_PT_FAIL");
        ::unsetenv("FAKE_PT_RX");
    }
    ~FakeDevice() {
        ::unsetenv("FAKE_PT_LOG");
        ::unsetenv("FAKE_PT_FAIL");
        ::unsetenv("FAKE_PT_RX");
        std::error_code ec;
        // The error_code form keeps a failed removal from throwing out of the destructor.
        fs::remove_all(dir_, ec);
    }
    // A copy's destructor would delete the folder and reset the variables while the other object
    // still uses them.
    FakeDevice(const FakeDevice&) = delete;
    FakeDevice& operator=(const FakeDevice&) = delete;

    void fail(const std::string& calls) { ::setenv("FAKE_PT_FAIL", calls.c_str(), 1); }
    // The library counts the messages it has handed out since it was loaded, so once some have
    // been read a new list starts at its first message only after a fresh load.
    void rx(const std::string& messages) { ::setenv("FAKE_PT_RX", messages.c_str(), 1); }
    void clearScript() {
        ::unsetenv("FAKE_PT_FAIL");
        ::unsetenv("FAKE_PT_RX");
    }
    // The library reopens the log for each line, so the file comes back with the next call. If it
    // is still absent later, no call was logged in between.
    void clearLog() { fs::remove(log_); }
    bool logExists() const { return fs::exists(log_); }
    const fs::path& dir() const { return dir_; }

    std::vector<LoggedCall> timedCalls() const {
        std::vector<LoggedCall> out;
        std::ifstream in(log_);
        std::string line;
        while (std::getline(in, line)) {
            // Splits at the first space only: "12.345 PassThruOpen name=null" gives 12.345 and
            // "PassThruOpen name=null".
            const auto space = line.find(' ');
            out.push_back({std::stod(line.substr(0, space)), line.substr(space + 1)});
        }
        return out;
    }
    std::vector<std::string> calls() const {
        std::vector<std::string> out;
        for (auto& c : timedCalls()) out.push_back(c.text);
        return out;
    }
    // Only the call names ("PassThruOpen", "PassThruIoctl GET_CONFIG", "load").
    std::vector<std::string> callNames() const {
        std::vector<std::string> out;
        for (const std::string& c : calls()) {
            std::istringstream words(c);
            std::string name, arg, ioctl;
            words >> name;
            if (name == "PassThruIoctl") {
                words >> arg >> ioctl;
                name += " " + ioctl;
            }
            out.push_back(name);
        }
        return out;
    }

private:
    // Must stay declared before log_, whose initial value is built from it.
    fs::path dir_;
    fs::path log_;
};

// The text the fake logs for a message record: protocol 6, tx flags 0x40 and
// the data given in hex.
inline std::string msg(const std::string& hexData, unsigned long txFlags = 0x40) {
    char flags[16];
    std::snprintf(flags, sizeof flags, "0x%lX", txFlags);
    // Two hex digits make a byte, so "000007E03E80" gives {6,0x0,0x40,0,6,0:000007E03E80}. The
    // digits must be upper case to equal what the library logs.
    return "{6,0x0," + std::string(flags) + ",0," + std::to_string(hexData.size() / 2) + ",0:" + hexData + "}";
}
