// The engine unchanged over DoIP: UDSNavigator on a DoipLink runs a project
// procedure (sessions, security access with the demo library, erase,
// download, check, reset) against brisa-ecu-sim --doip.
#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <random>

#include "DoipSim.h"
#include "engine/DoipLink.h"
#include "engine/Settings.h"
#include "engine/UDSNavigator.h"
#include "platform/LibraryTrust.h"
#include "platform/Notifier.h"
#include "vehicle/SeedKeyLibrary.h"

namespace {

namespace fs = std::filesystem;
using namespace UDSClientAccess;
using Bytes = std::vector<std::uint8_t>;

// The body is inserted as it stands, without escaping, so callers must pass well-formed markup.
std::string svc(const std::string& sid, const std::string& name, const std::string& body) {
    return "<Services><SID>" + sid + "</SID><Service_Process_Name>" + name + "</Service_Process_Name>" + body +
           "</Services>";
}

// Asks for positive responses to be sent; shared by the services below that carry this element.
const std::string kNoSpr = "<SuppressPositiveResponse>false</SuppressPositiveResponse>";

// The type appears in the request and in the expected response, so both follow from one argument.
// The gap is written as text into the service's own timeout element.
std::string session(const std::string& type, const std::string& gap) {
    return svc("10H", "Session " + type,
               "<Request><SessionType>" + type + "</SessionType>" + kNoSpr + "</Request><Response><SessionType>" +
                   type + "</SessionType><SessionParameterRecord>true</SessionParameterRecord></Response>"
                   "<ServiceGapTimeout>" + gap + "</ServiceGapTimeout>");
}

// Long enough a gap after the extended session for the keep-alive to send once.
std::string project() {
    // Asks the erase routine to carry a four-byte start address and a four-byte size. Tag names,
    // Lenght included, are data handed to the engine, so they stay letter for letter as written.
    const std::string record =
        "<Used>true</Used><StartAddress><Used>true</Used><Lenght>4</Lenght></StartAddress>"
        "<Size><Used>true</Used><Lenght>4</Lenght></Size>";
    // The sections give the sequence: two sessions and the unlock, then erase, download, transfer,
    // exit and check for the CODE block, then a reset. The check sends a four-byte CRC 32 without
    // address or size. The failure section ends in the same reset as the normal one, so a reset
    // alone does not tell which path ran.
    return "<TemplateInfo><SupportedDatablockTypes><Type>CODE</Type></SupportedDatablockTypes>"
           "<Perodic_Tester_Present>true</Perodic_Tester_Present><Checksum><Used>true</Used><CRC>32</CRC></Checksum>"
           "<PreProgrammingProcedure>" +
           session("03", "2500") + session("02", "20") +
           svc("27H", "Unlock",
               "<Request><Requesting>requestSeed</Requesting><SecurityLevel>ONE</SecurityLevel>" + kNoSpr +
                   "</Request>") +
           "</PreProgrammingProcedure><DataBlockProgrammingProcedure><DataBlock Name=\"CODE\">" +
           svc("31H", "Erase",
               "<Request><RoutineControlType>01</RoutineControlType>" + kNoSpr +
                   "<RoutineIdentifier>FF00</RoutineIdentifier><RoutineControlOptionRecord>" + record +
                   "</RoutineControlOptionRecord></Request>") +
           svc("34H", "Download",
               "<Request><DataFormatIdentifier>00</DataFormatIdentifier><AddressAndLengthFormatIdentifier>44"
               "</AddressAndLengthFormatIdentifier>" +
                   kNoSpr +
                   "<MemoryAddress><Lenght>4</Lenght></MemoryAddress><MemorySize><Lenght>4</Lenght></MemorySize>"
                   "</Request>") +
           svc("36H", "Transfer", "<Request><BlockSequenceCounter>01</BlockSequenceCounter>" + kNoSpr + "</Request>") +
           svc("37H", "Exit", "<Request>" + kNoSpr + "</Request>") +
           svc("31H", "Check",
               "<Request><RoutineControlType>01</RoutineControlType>" + kNoSpr +
                   "<RoutineIdentifier>0202</RoutineIdentifier><RoutineControlOptionRecord><Used>true</Used>"
                   "<StartAddress><Used>false</Used></StartAddress><Size><Used>false</Used></Size><Checksum><Used>true"
                   "</Used><CRC>32</CRC><Lenght>4</Lenght></Checksum></RoutineControlOptionRecord></Request>") +
           "</DataBlock></DataBlockProgrammingProcedure><PostProgrammingProcedure>" +
           svc("11H", "Reset", "<Request><ResetType>01</ResetType></Request>") +
           "</PostProgrammingProcedure><FailProgrammingProcedure>" +
           svc("11H", "Reset", "<Request><ResetType>01</ResetType></Request>") +
           "</FailProgrammingProcedure></TemplateInfo>";
}

// One job of the project above, an image of `size` random bytes, into a
// simulator of that configuration.
struct DoipJob {
    Bytes code;
    JobOutcome outcome = JobResult::NotRun;
    std::int32_t progress = 0;
    bool connectedAfter = true;
    std::string shown;
    std::string linkError;  // the client's last error after the job
    std::vector<std::uint32_t> blockFrames;  // lengths of the 36 requests traced
    std::int32_t progressAtLastBlock = -1;   // Progress when the last 36 request was traced
    std::string region;
    nlohmann::json report;
};

DoipJob runDoipJob(const nlohmann::json& config, std::size_t size) {
    DoipJob r;
    e2e::TempDir dir;
    const fs::path root = dir.path();
    ::setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);
    doiptest::DoipSim sim(root, config);

    std::mt19937 random(11);
    r.code.resize(size);
    for (auto& x : r.code) x = static_cast<std::uint8_t>(random());
    const fs::path working = root / "cache" / "Temp" / "ZelvoFlashingFiles" / "Flashing_1";
    fs::create_directories(working);
    std::ofstream(working / "code.bin", std::ios::binary)
        .write(reinterpret_cast<const char*>(r.code.data()), static_cast<std::streamsize>(r.code.size()));
    JobSettings job;
    job.Folder_path = working.string();
    job.Flashingfiles["File1"] = {{1, (working / "code.bin").string(), "CODE", static_cast<std::uint32_t>(size), 0x00010000}};
    job.dll_FilePath = (e2e::buildDir() / "lib" / "libbrisa-demo-seedkey.so").string();
    std::ofstream(root / "job.zProj") << project();
    brisa::platform::RecordingNotifier notes;
    brisa::platform::setNotifier(&notes);

    brisa::vehicle::doip::DoipClient client;
    brisa::vehicle::doip::DoipSettings settings;
    settings.address = "127.0.0.1";
    settings.port = sim.port();
    std::string why;
    if (!client.connect(settings, why)) {
        ADD_FAILURE() << why;
        return r;
    }
    DoipLink link(client);
    brisa::vehicle::SeedKeyLibrary library;
    EXPECT_TRUE(library.runTrust().trust(job.dll_FilePath));
    SeedKeyProvider keys(library);
    UDSNavigator engine(link, keys);
    std::mutex mutex;
    engine.ProcessingResults += [&](const std::string& text, std::uint8_t status) {
        std::lock_guard lock(mutex);
        r.shown += "[" + std::to_string(status) + "] " + text + "\n";
    };
    engine.TraceBox += [&](const TraceRecord& t) {
        if (t.tag != "TX" || t.bytes.empty() || t.bytes[0] != 0x36) return;
        r.blockFrames.push_back(t.length);
        r.progressAtLastBlock = engine.Progress.load();
    };
    engine.StartJob((root / "job.zProj").string(), job);
    engine.WaitForJob();
    sim.stop();
    brisa::platform::setNotifier(nullptr);
    ::unsetenv("XDG_CACHE_HOME");

    r.outcome = engine.LastOutcome();
    r.progress = engine.Progress.load();
    r.connectedAfter = client.connected();
    r.linkError = client.lastError();
    r.region = sim.region("region_00010000.bin");
    r.report = sim.report();
    return r;
}

bool holdsImage(const DoipJob& r) {
    return r.region.size() >= r.code.size() &&
           std::equal(r.code.begin(), r.code.end(), reinterpret_cast<const std::uint8_t*>(r.region.data()));
}

TEST(EngineOverDoip, AProjectProcedureLeavesTheImageInTheEcu) {
    const DoipJob r = runDoipJob(nullptr, 20000);
    EXPECT_EQ(r.outcome, JobResult::Flashed) << r.shown;
    EXPECT_EQ(r.progress, 20000);
    EXPECT_FALSE(r.connectedAfter) << "the job closed the link";
    ASSERT_EQ(r.region.size(), 0x70000u);
    EXPECT_TRUE(holdsImage(r));
    ASSERT_EQ(r.report["checks"].size(), 1u);
    EXPECT_TRUE(r.report["checks"][0]["matched"].get<bool>());
    EXPECT_EQ(r.report["downloads"][0]["blocks"], 5) << "4095-byte blocks: " << r.report["downloads"].dump();
    EXPECT_GE(r.report["tester_present_count"].get<int>(), 1) << "the keep-alive over DoIP";
}

// An ECU that announces 64 KiB blocks (four length bytes) gets them: 36, the
// counter and 65,536 data bytes.
TEST(EngineOverDoip, A64KiBAnnouncementGives64KiBBlocks) {
    const std::size_t size = 3 * 65536 + 1000;
    const DoipJob r = runDoipJob({{"doip", {{"max_block", "10002"}}}}, size);
    EXPECT_EQ(r.outcome, JobResult::Flashed) << r.shown;
    EXPECT_EQ(r.blockFrames, (std::vector<std::uint32_t>{65538, 65538, 65538, 1002}));
    EXPECT_EQ(r.progress, static_cast<std::int32_t>(size));
    EXPECT_TRUE(holdsImage(r));
    ASSERT_EQ(r.report["checks"].size(), 1u);
    EXPECT_TRUE(r.report["checks"][0]["matched"].get<bool>());
}

// A block the ECU refuses, or one the entity does not take (a diagnostic
// NACK, so the send fails), is not counted; only what went out is traced.
TEST(EngineOverDoip, ABlockThatFailsIsNeitherCountedNorTracedUnsent) {
    struct Case {
        const char* name;
        nlohmann::json config;
        std::size_t traced;  // 36 requests in the trace
        std::string line;
        std::optional<std::uint8_t> nrc;  // in the outcome
        std::string linkError;            // found in the outcome's
    } cases[] = {
        {"refused by the ECU", {{"faults", {{{"request", "36 03"}, {"nrc", "72"}}}}}, 3,
         "[1] Transfer(General programming failure)", 0x72, ""},
        {"not taken by the entity", {{"doip", {{"faults", {{{"request", "36 03"}, {"nack", "08"}}}}}}}, 2,
         "[0] Not Fully Passed", std::nullopt, "refused by the DoIP entity: transport protocol error (0x08)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const DoipJob r = runDoipJob(c.config, 20000);  // five blocks of 4093 bytes
        EXPECT_EQ(r.outcome, JobResult::Failed) << r.shown;
        EXPECT_NE(r.shown.find(c.line + "\n"), std::string::npos) << r.shown;
        EXPECT_EQ(r.progress, 2 * 4093);
        EXPECT_EQ(r.blockFrames.size(), c.traced);
        // When a block goes out, only the blocks before it have been counted.
        EXPECT_EQ(r.progressAtLastBlock, static_cast<std::int32_t>((c.traced - 1) * 4093));
        // The outcome names the third block as the failure, and why.
        EXPECT_EQ(r.outcome.stage, "Datablock programming");
        EXPECT_EQ(r.outcome.service, std::optional<std::uint8_t>(0x36));
        ASSERT_GE(r.outcome.request.size(), 2u);
        EXPECT_EQ(r.outcome.request[1], 0x03) << "the block counter of the failing block";
        EXPECT_EQ(r.outcome.request.size(), 4095u);
        EXPECT_EQ(r.outcome.nrc, c.nrc);
        EXPECT_EQ(r.outcome.nrcText, c.nrc ? "General programming failure" : "");
        if (c.linkError.empty()) {
            EXPECT_TRUE(r.outcome.linkError.empty()) << r.outcome.linkError;
        } else {
            EXPECT_NE(r.outcome.linkError.find(c.linkError), std::string::npos) << r.outcome.linkError;
        }
    }
}

}  // namespace

namespace {

// An entity that takes less than its ECU grants (a gateway's limit) gets
// blocks within its maximum data size, the last one shorter as always.
TEST(EngineOverDoip, BlocksStayWithinTheEntitysMaximumDataSize) {
    const std::size_t size = 3 * 0x2000 + 100;
    const DoipJob r = runDoipJob({{"doip", {{"max_block", "10002"}, {"max_data_size", "2006"}}}}, size);
    EXPECT_EQ(r.outcome, JobResult::Flashed) << r.shown;
    EXPECT_EQ(r.blockFrames, (std::vector<std::uint32_t>{0x2002, 0x2002, 0x2002, 102})) << "2006 less the addresses";
    EXPECT_EQ(r.progress, static_cast<std::int32_t>(size));
    EXPECT_TRUE(holdsImage(r));
}

// Below what ISO 15765 carries the link is taken for a narrow one and the
// ECU's block is not shortened: the block is not sent, and the job fails
// saying why, instead of the entity refusing a message larger than it takes.
TEST(EngineOverDoip, ABlockLargerThanASmallMaximumDataSizeIsNotSent) {
    const DoipJob r = runDoipJob({{"doip", {{"max_data_size", "0804"}}}}, 20000);
    EXPECT_EQ(r.outcome, JobResult::Failed) << r.shown;
    EXPECT_TRUE(r.blockFrames.empty());
    EXPECT_EQ(r.report["downloads"].at(0)["blocks"], 0) << r.report["downloads"].dump();
    EXPECT_NE(r.linkError.find("a diagnostic message of 4095 bytes is more than the DoIP entity takes (its maximum data "
                               "size is 2052 bytes, 4099 with the addresses); not sent"),
              std::string::npos)
        << r.linkError;
}

}  // namespace

namespace {

// What the engine meets over DoIP: each read says how it ended, a functional
// request reaches the entity's functional address, and a closed connection is
// a link error with the client's reason, not silence.
TEST(EngineOverDoip, TheLinkSaysHowEachExchangeEnded) {
    e2e::TempDir dir;
    doiptest::DoipSim sim(dir.path());
    brisa::vehicle::doip::DoipClient client;
    brisa::vehicle::doip::DoipSettings settings;
    settings.address = "127.0.0.1";
    settings.port = sim.port();
    std::string why;
    ASSERT_TRUE(client.connect(settings, why)) << why;
    DoipLink link(client);
    std::uint8_t buffer[64];

    const Bytes present = {0x3E, 0x00};
    ASSERT_TRUE(link.send(present, Addressing::Physical));
    ReadResult r = link.read(buffer, 2000);
    ASSERT_EQ(r.status, ReadStatus::Ok) << r.error;
    EXPECT_EQ(Bytes(buffer, buffer + r.length), (Bytes{0x7E, 0x00}));
    EXPECT_EQ(link.read(buffer, 50).status, ReadStatus::Timeout);

    ASSERT_TRUE(link.send(Bytes{0x22, 0xF1, 0x87}, Addressing::Physical));
    EXPECT_EQ(link.read(std::span(buffer, 2), 2000).status, ReadStatus::TooLong);

    // Answered nothing (suppressed), counted by the ECU as a functional Tester Present.
    ASSERT_TRUE(link.send(Bytes{0x3E, 0x80}, Addressing::Functional));
    ASSERT_TRUE(link.send(present, Addressing::Physical));
    ASSERT_EQ(link.read(buffer, 2000).status, ReadStatus::Ok);

    link.abort();
    EXPECT_FALSE(link.send(present, Addressing::Physical));
    EXPECT_EQ(link.read(buffer, 20).status, ReadStatus::Aborted);
    ASSERT_TRUE(link.recover());

    sim.stop();
    r = link.read(buffer, 2000);
    EXPECT_EQ(r.status, ReadStatus::LinkError);
    EXPECT_NE(r.error.find("closed the connection"), std::string::npos) << r.error;
    EXPECT_EQ(sim.report()["tester_present_count"], 1) << sim.report().dump();
    link.disconnect();
}

}  // namespace
