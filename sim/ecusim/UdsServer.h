#pragma once
// The virtual ECU's UDS programming server, without transport: requests and
// time go in, timed answers come out. The bus loop (main.cpp) carries them.
//
// What all services share is done once in handle(): request log, S3 timer,
// busy check, injected faults, the session table (NRC 0x11/0x7F), response
// pending for long routines, the suppress-positive-response bit and the
// silence about unsupported requests sent to the functional address.
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ecusim/EcuConfig.h"

namespace brisa::ecusim {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;

struct Answer {
    TimePoint at;
    std::vector<std::uint8_t> bytes;
};

namespace nrc {
inline constexpr std::uint8_t ServiceNotSupported = 0x11, SubFunctionNotSupported = 0x12,
                              IncorrectLength = 0x13, ResponseTooLong = 0x14, Busy = 0x21,
                              ConditionsNotCorrect = 0x22, RequestSequenceError = 0x24, OutOfRange = 0x31,
                              SecurityAccessDenied = 0x33, InvalidKey = 0x35, ExceededAttempts = 0x36,
                              DelayNotExpired = 0x37, UploadDownloadNotAccepted = 0x70,
                              TransferDataSuspended = 0x71, GeneralProgrammingFailure = 0x72,
                              WrongBlockSequenceCounter = 0x73, ResponsePending = 0x78,
                              SubFunctionNotSupportedInSession = 0x7E, ServiceNotSupportedInSession = 0x7F;
}

class UdsServer {
public:
    UdsServer(EcuConfig config, TimePoint start);

    // One request on the physical (functional = false) or functional address.
    std::vector<Answer> handle(std::span<const std::uint8_t> request, bool functional, TimePoint now);
    // S3 timer and security delay.
    void poll(TimePoint now);
    // The transport is carrying a request or its answer (from a request's
    // first frame to the answer's last): S3 stands still meanwhile and
    // restarts from `now` when the transport falls idle.
    void setTransportBusy(bool busy, TimePoint now);
    std::optional<TimePoint> deadline() const;
    // True once after an ECU reset was answered: time to write the output.
    bool takeResetRequest();
    // A tester connected. The requests of jobs older than the last
    // config().keepJobs leave the report; a job without requests is no job.
    // Request entries carry their job number.
    void startJob();
    // A frame the bus loop took from or put on the bus, for the report.
    void countFrame(bool sent) { ++(sent ? framesSent_ : framesReceived_); }

    const EcuConfig& config() const { return cfg_; }
    Session session() const { return session_; }
    std::uint8_t unlockedLevel() const { return unlocked_; }

    struct Region {
        RegionConfig cfg;
        std::vector<std::uint8_t> bytes;
        std::vector<bool> erased;
    };
    const std::vector<Region>& regions() const { return regions_; }

    // What the transport counts itself (DoIP), reported under its key.
    void setTransportReport(const std::string& key, nlohmann::json value) {
        transportKey_ = key;
        transportReport_ = std::move(value);
    }

    nlohmann::json report(const std::string& reason, TimePoint now) const;
    // DIR/region_XXXXXXXX.bin per region and DIR/report.json.
    bool writeOutput(const std::filesystem::path& dir, const std::string& reason, TimePoint now,
                     std::string& why) const;

private:
    struct Request {
        std::span<const std::uint8_t> data;
        bool functional;
        TimePoint now;
        std::uint8_t sid() const { return data[0]; }
        std::uint8_t sub() const { return static_cast<std::uint8_t>(data[1] & 0x7F); }
        bool suppress() const { return data.size() > 1 && (data[1] & 0x80); }
    };
    struct Reply {
        std::uint8_t nrc = 0;  // 0: positive
        std::vector<std::uint8_t> bytes{};
        bool suppressible = false;      // the request carried a sub-function with the suppress bit
        std::chrono::milliseconds work{0};  // answer only after this long, pending meanwhile
        static Reply negative(std::uint8_t code) { return {.nrc = code}; }
    };
    using Handler = Reply (UdsServer::*)(const Request&);
    struct Service {
        std::uint8_t sid;
        Handler handler;
        // The sessions it is served in; in any other NRC 0x7F.
        bool inDefault = false;
        bool inProgramming = false;
        bool inExtended = false;
    };
    static const std::vector<Service>& services();

    Reply service10(const Request&);
    Reply service11(const Request&);
    Reply service14(const Request&);
    Reply service22(const Request&);
    Reply service27(const Request&);
    Reply service28(const Request&);
    Reply service2E(const Request&);
    Reply service31(const Request&);
    Reply service34(const Request&);
    Reply service36(const Request&);
    Reply service37(const Request&);
    Reply service3E(const Request&);
    Reply service85(const Request&);

    Reply eraseRoutine(const Request&);
    Reply checkRoutine(const Request&);

    void enterSession(Session s);
    void lock();
    int regionOf(std::uint32_t address, std::uint32_t size) const;
    std::vector<std::uint8_t> expectedKey(std::uint8_t level, std::span<const std::uint8_t> seed) const;
    double ms(TimePoint t) const;

    EcuConfig cfg_;
    TimePoint start_;
    Session session_ = Session::Default;
    TimePoint lastActivity_;
    bool transportBusy_ = false;
    TimePoint busyUntil_{};
    bool resetRequested_ = false;

    // security
    std::uint8_t unlocked_ = 0;
    std::uint8_t seedLevel_ = 0;  // level of the seed handed out, 0 none
    std::vector<std::uint8_t> seed_;
    unsigned failedAttempts_ = 0;
    std::optional<TimePoint> delayUntil_;
    std::mt19937 rng_;

    std::vector<Region> regions_;
    std::map<std::uint16_t, std::vector<std::uint8_t>> didValues_;

    struct Download {
        std::uint32_t address = 0, size = 0, received = 0;
        int region = -1;
        unsigned blocks = 0;
        std::uint8_t nextCounter = 1;
        std::optional<std::uint8_t> lastCounter{};
        bool active = false, exited = false;
    };
    std::optional<Download> download_;  // the one since the last Request Download
    std::vector<Download> downloads_;   // finished or abandoned, for the report
    bool wrongCounterNext_ = false;

    // report
    struct Logged {
        unsigned job;
        double tMs;
        bool functional;
        std::size_t length;
        std::vector<std::uint8_t> head;
        std::optional<std::vector<std::uint8_t>> answer;
        unsigned pending = 0;
    };
    void forgetOldRequests();
    std::deque<Logged> log_;
    unsigned job_ = 1;
    bool jobStarting_ = false, loggedAny_ = false;
    std::size_t requestsDropped_ = 0;
    std::map<std::uint8_t, unsigned> serviceCounts_;
    std::vector<double> functionalTesterPresent_;
    unsigned physicalTesterPresent_ = 0;
    std::uint64_t framesReceived_ = 0, framesSent_ = 0;
    struct Erase {
        std::uint32_t address, size;
    };
    std::vector<Erase> erases_;
    struct Check {
        std::uint32_t address, size;
        std::vector<std::uint8_t> computed, received;
        bool matched;
    };
    std::vector<Check> checks_;
    unsigned resets_ = 0;
    std::map<std::uint16_t, std::vector<std::uint8_t>> written_;
    std::vector<unsigned> faultMatches_;
    std::string transportKey_;
    nlohmann::json transportReport_;
};

std::string hex(std::span<const std::uint8_t> bytes);

}  // namespace brisa::ecusim
