// The engine unchanged over DoIP: UDSNavigator on a DoipLink runs a project
// procedure (sessions, security access with the demo library, erase,
// download, check, reset) against brisa-ecu-sim --doip.
#include <gtest/gtest.h>

#include <mutex>
#include <random>

#include "DoipSim.h"
#include "engine/DoipLink.h"
#include "engine/Settings.h"
#include "engine/UDSNavigator.h"
#include "platform/LibraryTrust.h"
#include "platform/Notifier.h"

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

TEST(EngineOverDoip, AProjectProcedureLeavesTheImageInTheEcu) {
    e2e::TempDir dir;
    const fs::path root = dir.path();
    ::setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);
    doiptest::DoipSim sim(root);

    // The fixed seed gives the same image in every run, so a mismatch can be reproduced.
    std::mt19937 random(11);
    Bytes code(20000);
    for (auto& x : code) x = static_cast<std::uint8_t>(random());
    // The working folder lies below the cache directory set through XDG_CACHE_HOME above, which
    // keeps the job's files inside the temporary directory.
    const fs::path working = root / "cache" / "Temp" / "ZelvoFlashingFiles" / "Flashing_1";
    fs::create_directories(working);
    // The temporary stream closes at the end of the statement, so the whole image is on disk
    // before the job opens it.
    std::ofstream(working / "code.bin", std::ios::binary)
        .write(reinterpret_cast<const char*>(code.data()), static_cast<std::streamsize>(code.size()));
    JobSettings job;
    job.Folder_path = working.string();
    // CODE has to match the DataBlock name in the project. 20000 is the size of the image, and the
    // address 0x00010000 decides which region file is compared at the end.
    job.Flashingfiles["File1"] = {{1, (working / "code.bin").string(), "CODE", 20000, 0x00010000}};
    job.dll_FilePath = (e2e::buildDir() / "lib" / "libbrisa-demo-seedkey.so").string();
    // Done before StartJob, since the job names this library in its settings.
    ASSERT_TRUE(brisa::platform::trustForThisRun(job.dll_FilePath));
    std::ofstream(root / "job.zProj") << project();
    brisa::platform::RecordingNotifier notes;
    brisa::platform::setNotifier(&notes);

    brisa::vehicle::doip::DoipClient client;
    brisa::vehicle::doip::DoipSettings settings;
    settings.address = "127.0.0.1";
    settings.port = sim.port();
    std::string why;
    ASSERT_TRUE(client.connect(settings, why)) << why;
    // The link works on the client connected above, so the job uses that connection and the test
    // can later see through client that it was closed.
    DoipLink link(client);
    UDSNavigator engine(link, defaultKeyProvider());
    std::mutex mutex;
    std::string shown;
    engine.ProcessingResults += [&](const std::string& text, std::uint8_t status) {
        // The lock lets results arrive from another thread than the test's. The collected text is
        // read only after WaitForJob() has returned.
        std::lock_guard lock(mutex);
        shown += "[" + std::to_string(status) + "] " + text + "\n";
    };
    engine.StartJob((root / "job.zProj").string(), job);
    engine.WaitForJob();
    sim.stop();
    // The registered notifier is a local object, so it is withdrawn once the job has ended.
    brisa::platform::setNotifier(nullptr);

    EXPECT_EQ(engine.LastOutcome(), JobOutcome::Flashed) << shown;
    EXPECT_EQ(engine.Progress.load(), 20000);
    EXPECT_FALSE(client.connected()) << "the job closed the link";
    const std::string region = sim.region("region_00010000.bin");
    // The file holds the whole region, 0x70000 or 458752 bytes, so the comparison below covers
    // only the first 20000 of them. The size is asserted first because that comparison reads from
    // the region without checking its end.
    ASSERT_EQ(region.size(), 0x70000u);
    EXPECT_TRUE(std::equal(code.begin(), code.end(), reinterpret_cast<const std::uint8_t*>(region.data())));
    const auto report = sim.report();
    ASSERT_EQ(report["checks"].size(), 1u);
    EXPECT_TRUE(report["checks"][0]["matched"].get<bool>());
    // A 4095-byte block carries 4093 data bytes. Four of them bring 16372, and the remaining 3628
    // need a fifth.
    EXPECT_EQ(report["downloads"][0]["blocks"], 5) << "4095-byte blocks: " << report["downloads"].dump();
    EXPECT_GE(report["tester_present_count"].get<int>(), 1) << "the keep-alive over DoIP";
    ::unsetenv("XDG_CACHE_HOME");
}

}  // namespace
