#pragma once
// The vehicle interface: one J2534 PassThru device, one ISO 15765 channel.
// These free functions work on the process's default channel
// (PassThruChannel.h); connect before a job, close at its end.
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
// The default channel's setting read by j2534_init and Connect_Device: the name
// given to ChooseDevice. Empty (the default, and what the window keeps) means "J2534".
// Set it before connecting, never while a connection is being made.
void selectDevice(const std::string& name);
std::string selectedDevice();
// Loads the library of the selected device (see selectDevice) and resolves its entry points.
bool j2534_init();
bool j2534_deinit();
// What went wrong in the last failed connect or close: the call, its status and
// the library's own text (PassThruGetLastError), kept after the library is
// unloaded; also written as a diagnostic line. Empty when nothing failed yet.
std::string PassThru_LastError();

// --- connection --------------------------------------------------------------

// Safe to call when nothing is connected (returns DEVICE_FAILED after clearing the abort flag).
DeviceStatus DisConnect_Device();

// --- exchange ----------------------------------------------------------------

// Largest UDS request one message carries (4128 data bytes less the identifier).
inline constexpr std::size_t kMaxRequestLength = 4124;

struct ReceiveBufferTooSmall : std::length_error {
    ReceiveBufferTooSmall() : std::length_error("Received message longer than the receive buffer.") {}
};

// Sends to the physical id after clearing the receive and transmit queues.
bool Send_Data_I15765(const std::uint8_t* inputList, std::uint16_t Lenght);
// Sends to the functional id; leaves the queues alone so a pending answer survives.
bool Send_Data_I15765_Functional_CAN_ID(const std::uint8_t* inputList, std::uint16_t Lenght);
// Waits up to Timeout ms for one message (one indication skipped). Throws
// ReceiveBufferTooSmall when the message does not fit in capacity bytes.
bool Read_Data_I15765(std::uint8_t* OutputList, std::size_t capacity, std::uint16_t& Lenght, std::uint16_t Timeout);
// Sets the abort flag (every later send and read fails at once) and stops the keep-alive.
void Abort_Fun();
// The abort flag; cleared by DisConnect_Device.
bool Abort_Requested();

// --- keep-alive --------------------------------------------------------------

void create_tester_present_thread();
void tester_present_thread();
void StopThread();

// --- seed-key library --------------------------------------------------------

// Loads path and resolves "GenerateKeyEx". Returns true when this load gave a
// key function; a library that cannot be loaded keeps the earlier one.
bool Load_security_dll(const std::string& path);
// Why the last Load_security_dll gave no key function (empty after a good load).
std::string Security_Load_Problem();
// True when a key function is resolved.
bool Security_Function_Available();
// Calls GenerateKeyEx with the arguments unchanged; false (and no call) when
// no key function is resolved.
bool AES_SEC_FUNCTION(const std::uint8_t* ipSeedArray, std::uint32_t iSeedArraySize, const std::uint32_t iSecurityLevel,
                      const char* ipVariant, std::uint8_t* iopKeyArray, std::uint32_t iMaxKeyArraySize,
                      std::uint32_t& oActualKeyArraySize);
