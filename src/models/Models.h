#pragma once
// Records shared between the subsystems: what a flash job downloads and
// what a project holds.
#include <cstdint>
#include <list>
#include <optional>
#include <string>

#include "models/OrderedMap.h"

namespace RovadavDataModels {

// One segment ready for download: the first total_length bytes of the file at
// path are the image from startAddress upward (gaps 0xFF); the file may be longer.
struct Datablocks {
    std::int32_t segmentNo = 0;
    std::string path;
    std::string Type;
    std::uint32_t total_length = 0;
    std::uint32_t startAddress = 0;

    bool operator==(const Datablocks&) const = default;
};

// Datablock key ("File1", ...) -> the segments of that datablock's file.
using FlashFileMap = OrderedMap<std::string, std::list<Datablocks>>;

// One datablock of a project (a FileInfo element).
struct DataBlockAttributes {
    bool Select = false;
    std::string Type;
    std::string Datablock;
    std::string Checksum;
    std::string Signature;
    std::string Path;
    std::string sec_dll_path;  // never filled from the project

    bool operator==(const DataBlockAttributes&) const = default;
};

using DatablockMap = OrderedMap<std::string, DataBlockAttributes>;

// A project's optional DoIP element (beside Communication): with it the
// project flashes over Ethernet. Texts as stored; addresses are hex digits
// without a prefix. Empty texts take the defaults of the DoIP link.
struct DoipAttributes {
    std::string Address;            // entity IP or host name, optionally ":PORT"; with Discover, where the request goes
    bool Discover = false;          // find the entity by vehicle identification first
    std::string DiscoverInterface;  // broadcast on this interface (Discover's text); empty: the default broadcast
    std::string TesterAddress;      // default 0E00
    std::string EcuAddress;         // empty: the entity's address from the routing activation answer
    std::string FunctionalAddress;  // default E400
    std::string ActivationType;     // default 00
    bool Tls = false;               // a Tls element is present: TLS only, never plain TCP
    std::string CaFile;             // Tls/CaFile, as stored (relative paths against the project)

    bool operator==(const DoipAttributes&) const = default;
};

// A project's communication and datablock settings.
struct CanDeviceSettingsAttributes {
    std::string XML_PROJECT_FILE_PATH;
    std::string BaudRate;         // "125Kbps", "250Kbps", "500Kbps", "1000Kbps"
    std::string PhysicalCANID;    // hex digits, no prefix
    std::string FunctionalCANID;
    std::string ResponseCANID;
    std::string sec_dll_path;
    std::optional<DatablockMap> Datablocksettings;  // absent when the project has none
    std::optional<DoipAttributes> Doip;             // absent: the project flashes over CAN

    bool operator==(const CanDeviceSettingsAttributes&) const = default;
};

}  // namespace RovadavDataModels

namespace UDSClientAccess {

// Result of a service (0/1) or of a procedure (4/5). 2 and 3 are declared
// for completeness and never produced.
enum UDSResponse : std::int32_t {
    UDS_POSITIVE_RESPONSE = 0,
    UDS_NEGATIVE_RESPONSE = 1,
    UDS_NO_RESPONSE = 2,
    UDS_FAILED_RESPONSE = 3,
    PROGRAMMING_SUCCESS = 4,
    PROGRAMMING_FAILED = 5,
};

}  // namespace UDSClientAccess

// Result of connecting or closing the vehicle interface.
enum DeviceStatus : std::int32_t {
    DEVICE_SUCCESS = 0,
    DEVICE_FAILED = 1,
};

namespace ZelvoParserLib {

// Result of loading a flash file.
enum FileOperationError : std::int32_t {
    FILE_SUCCESS = 0,
    FILE_ERROR = 1,
    FILE_PARSE_FAILED = 11,
    FILE_LARGE_GAP = 12,
    FILE_PART_NUMBER_MISMATCH = 13,
    FILE_NUMBER_NOT_AVAILABLE = 14,
    FILE_HARDWARE_NUMBER_MISMATCH = 15,
};

// What the operator is told when a flash file is refused; empty for 0 and 1.
const char* operatorMessage(FileOperationError code);

}  // namespace ZelvoParserLib
