#pragma once
// The vehicle interface: the registered J2534 PassThru devices and what a
// channel (PassThruChannel.h) shares with its users.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "models/Models.h"

// --- discovery ---------------------------------------------------------------

// One registered PassThru device (a descriptor file on Linux).
struct J2534Device {
    std::string Vendor;
    std::string Name;
    std::string ConfigApplication;
    std::string FunctionLibrary;
    std::uint32_t CAN = 0;
    std::uint32_t ISO15765 = 0;
    std::uint32_t J1850PWM = 0;
    std::uint32_t J1850VPW = 0;
    std::uint32_t ISO9141 = 0;
    std::uint32_t ISO14230 = 0;
    std::uint32_t SCI_A_ENGINE = 0;
    std::uint32_t SCI_A_TRANS = 0;
    std::uint32_t SCI_B_ENGINE = 0;
    std::uint32_t SCI_B_TRANS = 0;
    // Width of the library's "unsigned long" (descriptor "ULONG_BITS"; 32 or 64).
    int ULongBits = 64;
    // The descriptor file it came from, for listings.
    std::string DescriptorPath;
    // Descriptor "DEVICE_NAME": passed to PassThruOpen as the device's name
    // (libraries that serve several adapters pick one by it); absent, NULL.
    std::optional<std::string> DeviceName;

    // The descriptor's file name without ".json": --device accepts it too.
    std::string DescriptorStem() const { return std::filesystem::path(DescriptorPath).stem().string(); }
};

// Descriptor folders: BRISA_PASSTHRU_PATH (colon-separated) when set, else
// /usr/share/passthru, /etc/passthru, ~/.passthru.
std::vector<std::filesystem::path> PassThruSearchPath();
// Registered devices in registry order (search path order, then file name order).
std::vector<J2534Device> ListDevices();
// The device a connection uses, as an index into devices (nullopt: none).
// name empty: the last device whose NAME is exactly "J2534". Otherwise the
// last whose NAME or descriptor file stem equals name, so a user's own folder
// overrides the system's the same way.
std::optional<std::size_t> ChooseDevice(const std::vector<J2534Device>& devices, const std::string& name);

// --- exchange ----------------------------------------------------------------

// Largest UDS request one message carries (4128 data bytes less the identifier).
inline constexpr std::size_t kMaxRequestLength = 4124;

struct ReceiveBufferTooSmall : std::length_error {
    ReceiveBufferTooSmall() : std::length_error("Received message longer than the receive buffer.") {}
};
