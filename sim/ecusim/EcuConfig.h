#pragma once
// Configuration of the virtual ECU. The built-in default is the reference
// vehicle that the example templates and the engine's tests are written
// against; examples/ecu/default.json spells out the same values.
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace brisa::ecusim {

enum class Session : std::uint8_t { Default = 0x01, Programming = 0x02, Extended = 0x03 };
enum class CheckCrc { Crc32, Crc16 };

struct RegionConfig {
    std::uint32_t start = 0;
    std::uint32_t end = 0;  // last address, inclusive
    std::string type;
    bool operator==(const RegionConfig&) const = default;
};

struct DidConfig {
    std::vector<std::uint8_t> value;   // initial value; its size is the exact write length
    bool writable = false;
    Session writeSession = Session::Programming;
    std::uint8_t writeLevel = 1;       // security level a write needs; 0 = none
    std::optional<std::uint16_t> copyTo{};  // a write also sets this DID
    bool operator==(const DidConfig&) const = default;
};

// One injected fault. It applies to physical requests that start with
// `request` (empty: every request), from the `from`-th such request on, for
// `times` of them (0: no end).
struct FaultConfig {
    enum class Action { Nrc, Silent, Pending, WrongCounter };
    std::vector<std::uint8_t> request;
    unsigned from = 1;
    unsigned times = 0;
    Action action = Action::Nrc;
    std::uint8_t nrc = 0x22;
    unsigned pending = 0;
    std::chrono::milliseconds interval{100};
    bool operator==(const FaultConfig&) const = default;
};

// One injected DoIP fault, matched like FaultConfig on the diagnostic
// messages to the ECU: a NACK with `nack`, or (nack empty) no acknowledgement
// and no answer at all.
struct DoipFaultConfig {
    std::vector<std::uint8_t> request;
    unsigned from = 1;
    unsigned times = 0;
    std::optional<std::uint8_t> nack;
    bool operator==(const DoipFaultConfig&) const = default;
};

// The ECU as a DoIP entity (brisa-ecu-sim --doip).
struct DoipConfig {
    std::string vin = "BRISASIM000000001";
    std::uint16_t logicalAddress = 0x1010;
    std::uint16_t functionalAddress = 0xE400;
    std::vector<std::uint8_t> eid{0x02, 0x00, 0x00, 0x00, 0x10, 0x10};
    std::vector<std::uint8_t> gid{0x02, 0x00, 0x00, 0x00, 0x00, 0x00};
    // maxNumberOfBlockLength over DoIP; nothing: download.max_block_length.
    std::optional<std::uint32_t> maxBlock;
    // The maximum data size the entity takes and states in its status answer
    // (4002); nothing: what a 64 KiB message or max_block needs.
    std::optional<std::uint32_t> maxDataSize;
    // An alive check this often while a tester is activated (0: never).
    std::chrono::milliseconds aliveCheck{0};
    // A_DoIP_Ctrl: how long the active tester has to answer the alive check
    // that a routing activation on another socket sets off.
    std::chrono::milliseconds activationAliveCheck{2000};
    // Also the limit of a TLS handshake, counted from the connect.
    std::chrono::milliseconds initialInactivity{2000};
    std::chrono::milliseconds generalInactivity{300'000};
    // Source addresses a routing activation is accepted from, inclusive
    // ranges; by default the external test equipment's.
    std::vector<std::pair<std::uint16_t, std::uint16_t>> testerAddresses{{0x0E00, 0x0FFF}};
    // Every routing activation answered with this code (and the socket closed).
    std::optional<std::uint8_t> activationRefused;
    // The connection drops at the TransferData request after this many blocks (0: never).
    unsigned dropAfterBlocks = 0;
    std::vector<DoipFaultConfig> faults;
    // Where the vehicle announcements go when the entity comes up (IPv4
    // address and UDP port, as a tester listens on 13400); none when unset.
    std::string announceTo;
    bool operator==(const DoipConfig&) const = default;
};

struct EcuConfig {
    std::uint32_t physicalId = 0x7E0;
    std::uint32_t functionalId = 0x7DF;
    std::uint32_t responseId = 0x7E8;
    std::uint32_t bitrate = 500000;
    std::uint8_t blockSize = 0;
    std::uint8_t stMin = 0;
    std::optional<std::uint8_t> padding = std::uint8_t{0x00};

    std::chrono::milliseconds p2{50};
    std::chrono::milliseconds p2Star{5000};
    std::chrono::milliseconds s3{5000};
    std::chrono::milliseconds pendingInterval{2000};

    std::size_t seedLength = 4;
    unsigned maxAttempts = 3;
    std::chrono::milliseconds securityDelay{10000};
    std::optional<std::uint8_t> xorMask;  // nothing: BRISA_SEEDKEY_MASK or 0x5A
    std::optional<std::vector<std::uint8_t>> fixedSeed;

    std::vector<RegionConfig> regions;
    std::uint8_t erasedByte = 0xFF;
    std::uint16_t eraseRoutine = 0xFF00;
    std::chrono::milliseconds eraseTime{500};
    std::uint16_t checkRoutine = 0x0202;
    CheckCrc checkCrc = CheckCrc::Crc32;
    std::map<std::uint16_t, std::vector<std::uint8_t>> plainRoutines;  // routine -> status record
    std::uint32_t maxBlockLength = 0x0FFF;
    bool requireErase = false;

    std::map<std::uint16_t, DidConfig> dids;
    std::vector<FaultConfig> faults;

    // A job starts when a tester connects; the report lists the requests of
    // the last keepJobs jobs, at most maxRequests of them (0: no limit).
    std::size_t keepJobs = 10;
    std::size_t maxRequests = 50'000;
    // A tester that leaves more of the ECU's frames (or DoIP messages) than this unread is dropped.
    std::size_t maxUnreadBytes = 1u << 20;
    DoipConfig doip;
    bool operator==(const EcuConfig&) const = default;
};

// The reference vehicle.
EcuConfig defaultConfig();
// Keys absent from the document keep their default. Throws std::runtime_error
// naming the key for values that do not parse.
EcuConfig parseConfig(const nlohmann::json& doc);
EcuConfig loadConfig(const std::string& path);

// Hex text ("7E0", "0x7E0", "2E F1 99") to bytes or a number.
std::vector<std::uint8_t> parseHexBytes(const std::string& text);

}  // namespace brisa::ecusim
