// A whole job against the virtual vehicle: brisa-ecu-sim on the virtual bus,
// libbrisa-vpassthru.so behind the real vehicle interface, the demo seed-key
// library. Waits are real here. The ECU's memory must equal the images.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "engine/Settings.h"
#include "engine/UDSNavigator.h"
#include "flashfiles/Checksums.h"
#include "flashfiles/HexFile_FO.h"
#include "platform/LibraryTrust.h"
#include "platform/Notifier.h"
#include "project/XMLFileOperation.h"
#include "models/BusConfig.h"
#include "vehicle/PassThruChannel.h"
#include "vehicle/SeedKeyLibrary.h"
#include "vehicle/VehicleInterface.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace UDSClientAccess;
using Bytes = std::vector<std::uint8_t>;

// ctest sets the variable; a binary run by hand falls back to its own build.
fs::path buildDir() {
    // A null result means that the variable is not set, and the path compiled into the test is
    // used.
    const char* dir = std::getenv("BRISA_BUILD_DIR");
    return dir ? dir : BRISA_TEST_BUILD_DIR;
}

// brisa-ecu-sim on a free port, stopped (and its memory written) at the end.
class EcuSim {
public:
    // Returns only when the simulator has printed its first full line, or when starting it has
    // failed. A failed pipe, a failed start, a timeout and an early exit all leave address_ empty,
    // which is what the test checks.
    explicit EcuSim(const fs::path& out) {
        int pipeFd[2];
        if (::pipe(pipeFd) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The child's standard output becomes the write end of the pipe. The child has no use for
        // the read end and closes it.
        posix_spawn_file_actions_adddup2(&actions, pipeFd[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, pipeFd[0]);
        const std::string program = (buildDir() / "bin" / "brisa-ecu-sim").string();
        const std::string outDir = out.string();
        // Port 0 lets the system pick a free port, so runs side by side don't collide; the real
        // one is known only from the printed line. The pointers refer to program and outDir, which
        // must live until the spawn call is done.
        char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>("--port"),       const_cast<char*>("0"),
                        const_cast<char*>("--out"),         const_cast<char*>(outDir.c_str()), nullptr};
        if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(pipeFd[1]);
        stdout_ = pipeFd[0];
        std::string line;
        // The line may arrive in pieces, so reading goes on until a newline is seen. The parent
        // has closed its write end, so read returns 0 and ends the loop if the simulator exits
        // early.
        while (pid_ > 0 && line.find('\n') == std::string::npos) {
            pollfd p{stdout_, POLLIN, 0};
            // Ten seconds for each wait, not for the whole loop.
            if (::poll(&p, 1, 10000) <= 0) break;
            char c[64];
            const ssize_t n = ::read(stdout_, c, sizeof c);
            if (n <= 0) break;
            line.append(c, static_cast<std::size_t>(n));
        }
        const std::string prefix = "listening on ";
        // Keeps what stands between the prefix and the newline; anything read after the newline is
        // dropped.
        if (line.rfind(prefix, 0) == 0) address_ = line.substr(prefix.size(), line.find('\n') - prefix.size());
    }
    ~EcuSim() { stop(); }
    // Ends the simulator; it writes its memory and report on the way out.
    void stop() {
        // Makes a second call harmless: the test stops the simulator itself before reading its
        // files, and the destructor calls this again. The wait for the process to end is what
        // guarantees that the files are complete when this returns.
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        ::close(stdout_);
    }
    const std::string& address() const { return address_; }

private:
    pid_t pid_ = -1;
    int stdout_ = -1;
    std::string address_;
};

Bytes readAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

std::string hexText(const Bytes& b) {
    std::string s;
    char t[4];
    for (std::uint8_t x : b) {
        std::snprintf(t, sizeof t, "%02X", x);
        s += t;
    }
    return s;
}

std::string svc(const std::string& sid, const std::string& name, const std::string& body) {
    return "<Services><SID>" + sid + "</SID><Service_Process_Name>" + name + "</Service_Process_Name>" + body +
           "</Services>";
}

const std::string kNoSpr = "<SuppressPositiveResponse>false</SuppressPositiveResponse>";

// The type is used three times: in the request, as the expected session and as the expected byte 1
// of the answer. For "03" the answer must start with 50 03. The gap is the pause in milliseconds
// before the next service.
std::string session(const std::string& type, const std::string& gap = "20") {
    return svc(
        "10H", "Session " + type,
        "<Request><SessionType>" + type + "</SessionType>" + kNoSpr + "</Request><Response><SessionType>" + type +
            "</SessionType><SessionParameterRecord>true</SessionParameterRecord><OptionalBytes><Used>true</Used>"
            "<Byte><Index>0</Index><Value>50</Value></Byte><Byte><Index>1</Index><Value>" +
            type + "</Value></Byte></OptionalBytes></Response><ServiceGapTimeout>" + gap + "</ServiceGapTimeout>");
}

// The steps for one block in the order the ECU needs them: erase, request download, transfer,
// exit, then the checksum routine. The block name has to match the type given to the flash file,
// CODE or DATA, or the file finds no procedure.
std::string blockProcedure(const std::string& type) {
    // Only the erase uses this record, with address and size in four bytes each. The check routine
    // switches both off and sends a four-byte CRC32 instead. Format 44 in the download request
    // states the same two lengths of four.
    const std::string record =
        "<Used>true</Used><StartAddress><Used>true</Used><Lenght>4</Lenght></StartAddress>"
        "<Size><Used>true</Used><Lenght>4</Lenght></Size>";
    return "<DataBlock Name=\"" + type + "\">" +
           svc("31H", "Erase " + type,
               "<Request><RoutineControlType>01</RoutineControlType>" + kNoSpr +
                   "<RoutineIdentifier>FF00</RoutineIdentifier><RoutineControlOptionRecord>" + record +
                   "</RoutineControlOptionRecord></Request><Response><RoutineControlType>01</RoutineControlType>"
                   "<SessionParameterRecord>true</SessionParameterRecord><OptionalBytes><Used>true</Used><Byte><Index>0"
                   "</Index><Value>71</Value></Byte></OptionalBytes></Response>") +
           svc("34H", "Download " + type,
               "<Request><DataFormatIdentifier>00</DataFormatIdentifier><AddressAndLengthFormatIdentifier>44"
               "</AddressAndLengthFormatIdentifier>" +
                   kNoSpr +
                   "<MemoryAddress><Lenght>4</Lenght></MemoryAddress><MemorySize><Lenght>4</Lenght></MemorySize>"
                   "</Request>") +
           svc("36H", "Transfer " + type,
               "<Request><BlockSequenceCounter>01</BlockSequenceCounter>" + kNoSpr + "</Request>") +
           svc("37H", "Exit " + type, "<Request>" + kNoSpr + "</Request>") +
           svc("31H", "Check " + type,
               "<Request><RoutineControlType>01</RoutineControlType>" + kNoSpr +
                   "<RoutineIdentifier>0202</RoutineIdentifier><RoutineControlOptionRecord><Used>true</Used>"
                   "<StartAddress><Used>false</Used></StartAddress><Size><Used>false</Used></Size><Checksum><Used>true"
                   "</Used><CRC>32</CRC><Lenght>4</Lenght></Checksum></RoutineControlOptionRecord></Request>") +
           "</DataBlock>";
}

// The data can be a keyword instead of plain bytes: Sequence, TODAY and Customercode are replaced
// by values during the job, as the checks on the written identifiers show. The length is the
// number of bytes sent.
std::string write(const std::string& did, const std::string& data, int length) {
    return svc("2EH", "Write " + did,
               "<Request>" + kNoSpr + "<DataIdentifier>" + did + "</DataIdentifier><DataRecord><Length>" +
                   std::to_string(length) + "</Length><Write_Data_Bytes>" + data +
                   "</Write_Data_Bytes></DataRecord></Request>");
}

// The whole project as one text: prepare and unlock, program both blocks, then write the
// identifiers and reset. The failure part only resets. The 2500 ms gap after session 03 is the
// longest configured pause, and the periodic tester present is on, so the report can be asked for
// at least one such message.
std::string project() {
    return "<TemplateInfo><SupportedDatablockTypes><Type>CODE</Type><Type>DATA</Type></SupportedDatablockTypes>"
           "<Perodic_Tester_Present>true</Perodic_Tester_Present><Checksum><Used>true</Used><CRC>32</CRC></Checksum>"
           "<PreProgrammingProcedure>" +
           session("03", "2500") + session("02") +
           svc("27H", "Unlock",
               "<Request><Requesting>requestSeed</Requesting><SecurityLevel>ONE</SecurityLevel>" + kNoSpr +
                   "</Request>") +
           svc("22H", "Part number",
               "<Request>" + kNoSpr +
                   "<DataIdentifier>F187</DataIdentifier></Request><Response><SessionParameterRecord>true"
                   "</SessionParameterRecord><DIDCheck/><PartNumber>ZB47110815</PartNumber></Response>") +
           svc("22H", "Sequence",
               "<Request>" + kNoSpr +
                   "<DataIdentifier>F1A0</DataIdentifier></Request><Response><SessionParameterRecord>true"
                   "</SessionParameterRecord><Sequence/></Response>") +
           "</PreProgrammingProcedure><DataBlockProgrammingProcedure>" + blockProcedure("CODE") +
           blockProcedure("DATA") + "</DataBlockProgrammingProcedure><PostProgrammingProcedure>" +
           write("F1A1", "Sequence", 1) + write("F199", "TODAY", 8) + write("F198", "Customercode", 16) +
           svc("11H", "Reset", "<Request><ResetType>01</ResetType></Request>") +
           "</PostProgrammingProcedure><FailProgrammingProcedure>" +
           svc("11H", "Reset", "<Request><ResetType>01</ResetType></Request>") +
           "</FailProgrammingProcedure></TemplateInfo>";
}

// The virtual PassThru device on the simulator's bus, registered as "J2534" in root/passthru.
void useVirtualBus(const fs::path& root, const EcuSim& sim) {
    ::setenv("BRISA_VBUS", sim.address().c_str(), 1);
    ::setenv("BRISA_PASSTHRU_PATH", (root / "passthru").c_str(), 1);
    std::ofstream(root / "passthru" / "vbus.json") << nlohmann::json{
        {"NAME", "J2534"},
        {"VENDOR", "Brisa"},
        {"FUNCTION_LIB", (buildDir() / "lib" / "libbrisa-vpassthru.so").string()},
        {"CAN", 1},
        {"ISO15765", 1}}.dump();
}

TEST(EngineOnVirtualVehicle, WholeJobLeavesTheImagesInTheEcu) {
    const fs::path root = fs::temp_directory_path() / ("brisa-engine-vbus-" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root / "passthru");
    ::setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);

    EcuSim sim(root / "ecu");
    ASSERT_FALSE(sim.address().empty()) << "brisa-ecu-sim did not start";
    useVirtualBus(root, sim);

    // Images in a working folder, as the preparation leaves them.
    std::mt19937 random(7);
    auto image = [&](std::size_t n) {
        Bytes b(n);
        for (auto& x : b) x = static_cast<std::uint8_t>(random());
        return b;
    };
    const Bytes code = image(20000), data = image(3000);
    const fs::path working = root / "cache" / "Temp" / "ZelvoFlashingFiles" / "Flashing_1";
    fs::create_directories(working);
    UDSClientAccess::JobSettings job;
    job.Folder_path = working.string();
    auto segmentFile = [&](const char* name, const Bytes& bytes) {
        std::ofstream(working / name, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        return (working / name).string();
    };
    job.Flashingfiles["File1"] = {{1, segmentFile("code.bin", code), "CODE", 20000, 0x00010000}};
    job.Flashingfiles["File2"] = {{1, segmentFile("data.bin", data), "DATA", 3000, 0x00090000}};
    const fs::path projectPath = root / "job.zProj";
    std::ofstream(projectPath) << project();

    job.dll_FilePath = (buildDir() / "lib" / "libbrisa-demo-seedkey.so").string();
    job.Tester_serial_number = "T42";
    ZelvoBrisa::XMLFileOperation::Customercode = "HLV2041";
    ZelvoBrisa::XMLFileOperation::lenght_of_number = 10;
    brisa::platform::RecordingNotifier notes;
    brisa::platform::setNotifier(&notes);

    brisa::BusConfig bus;
    bus.physicalId = 0x7E0;
    bus.responseId = 0x7E8;
    bus.functionalId = 0x7DF;
    brisa::vehicle::PassThruChannel channel;
    ASSERT_EQ(channel.connect(bus), DEVICE_SUCCESS);
    PassThruLink link(channel);
    brisa::vehicle::SeedKeyLibrary library;
    // Chosen by the test, as an operator names a library with --seedkey.
    ASSERT_TRUE(library.runTrust().trust(job.dll_FilePath));
    SeedKeyProvider keys(library);
    UDSNavigator engine(link, keys);
    std::mutex mutex;
    std::vector<std::pair<std::string, std::uint8_t>> lines;
    engine.ProcessingResults += [&](const std::string& text, std::uint8_t status) {
        std::lock_guard lock(mutex);
        lines.emplace_back(text, status);
    };
    engine.StartJob(projectPath.string(), job);
    engine.WaitForJob();
    sim.stop();
    brisa::platform::setNotifier(nullptr);

    std::string shown;
    for (const auto& [text, status] : lines) shown += "[" + std::to_string(status) + "] " + text + "\n";
    EXPECT_EQ(engine.LastOutcome(), JobResult::Flashed) << shown;
    using L = std::pair<std::string, std::uint8_t>;
    EXPECT_NE(std::find(lines.begin(), lines.end(), L{"ECU FLASHED SUCCESSFULLY", 2}), lines.end()) << shown;
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], (L{"ECU VALIDATED SUCCESSFULLY", 2}));
    EXPECT_EQ(lines.back(), (L{"", 0}));
    EXPECT_TRUE(std::none_of(lines.begin(), lines.end(), [](const L& l) { return l.second == LINE_ERROR; })) << shown;
    EXPECT_TRUE(notes.messages().empty());
    EXPECT_EQ(engine.Progress.load(), 23000);
    EXPECT_FALSE(fs::exists(working));
    EXPECT_TRUE(fs::is_directory(working.parent_path()));

    const Bytes codeRegion = readAll(root / "ecu" / "region_00010000.bin");
    const Bytes dataRegion = readAll(root / "ecu" / "region_00090000.bin");
    ASSERT_EQ(codeRegion.size(), 0x70000u);
    ASSERT_EQ(dataRegion.size(), 0x10000u);
    EXPECT_TRUE(std::equal(code.begin(), code.end(), codeRegion.begin()));
    EXPECT_TRUE(std::all_of(codeRegion.begin() + 20000, codeRegion.end(), [](std::uint8_t b) { return b == 0xFF; }));
    EXPECT_TRUE(std::equal(data.begin(), data.end(), dataRegion.begin()));
    EXPECT_TRUE(std::all_of(dataRegion.begin() + 3000, dataRegion.end(), [](std::uint8_t b) { return b == 0xFF; }));

    const auto report = nlohmann::json::parse(std::ifstream(root / "ecu" / "report.json"));
    ASSERT_EQ(report["checks"].size(), 2u);
    for (const auto& check : report["checks"]) EXPECT_TRUE(check["matched"].get<bool>()) << check.dump();
    EXPECT_EQ(report["erases"].size(), 2u);
    EXPECT_GE(report["tester_present_count"].get<int>(), 1);
    const std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    char date[40];
    std::snprintf(date, sizeof date, "%02d%02d%04d", tm.tm_mday, tm.tm_mon + 1, tm.tm_year + 1900);
    const auto& written = report["dids_written"];
    EXPECT_EQ(written["F1A1"], "08");
    EXPECT_EQ(written["F199"], hexText(Bytes(date, date + 8)));
    Bytes fingerprint = {'H', 'L', 'V', '2', '0', '4', '1', 'T', '4', '2'};
    fingerprint.resize(16, 0);
    EXPECT_EQ(written["F198"], hexText(fingerprint));
    fs::remove_all(root);
}

// What the engine meets over the PassThru channel: each read says how it
// ended (the interface's words for a link error, never plain silence), a
// functional request goes to the functional identifier, and a message longer
// than ISO 15765 carries is refused before the interface sees it.
TEST(EngineOnVirtualVehicle, ThePassThruLinkSaysHowEachExchangeEnded) {
    const fs::path root = fs::temp_directory_path() / ("brisa-engine-link-" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root / "passthru");
    EcuSim sim(root / "ecu");
    ASSERT_FALSE(sim.address().empty()) << "brisa-ecu-sim did not start";
    useVirtualBus(root, sim);

    brisa::vehicle::PassThruChannel channel;
    PassThruLink link(channel);
    std::uint8_t buffer[64];
    ReadResult r = link.read(buffer, 20);
    EXPECT_EQ(r.status, ReadStatus::LinkError) << "nothing is connected";
    EXPECT_FALSE(r.error.empty());

    brisa::BusConfig bus;
    bus.physicalId = 0x7E0;
    bus.responseId = 0x7E8;
    bus.functionalId = 0x7DF;
    ASSERT_EQ(channel.connect(bus), DEVICE_SUCCESS) << channel.lastError();
    const Bytes present = {0x3E, 0x00};
    ASSERT_TRUE(link.send(present, Addressing::Physical));
    r = link.read(buffer, 2000);
    ASSERT_EQ(r.status, ReadStatus::Ok) << r.error;
    EXPECT_EQ(Bytes(buffer, buffer + r.length), (Bytes{0x7E, 0x00}));
    EXPECT_EQ(link.read(buffer, 50).status, ReadStatus::Timeout);

    ASSERT_TRUE(link.send(Bytes{0x22, 0xF1, 0x87}, Addressing::Physical));
    EXPECT_EQ(link.read(std::span(buffer, 2), 2000).status, ReadStatus::TooLong);

    const SendResult tooLong = link.send(Bytes(4096, 0x36), Addressing::Physical);
    EXPECT_FALSE(tooLong.sent);
    EXPECT_NE(tooLong.error.find("4096 bytes"), std::string::npos) << tooLong.error;

    // Suppressed, so unanswered; the physical exchange after it shows it was taken.
    ASSERT_TRUE(link.send(Bytes{0x3E, 0x80}, Addressing::Functional));
    ASSERT_TRUE(link.send(present, Addressing::Physical));
    ASSERT_EQ(link.read(buffer, 2000).status, ReadStatus::Ok);

    link.abort();
    EXPECT_FALSE(link.send(present, Addressing::Physical));
    EXPECT_EQ(link.read(buffer, 20).status, ReadStatus::Aborted);
    link.disconnect();
    sim.stop();
    const auto report = nlohmann::json::parse(std::ifstream(root / "ecu" / "report.json"));
    EXPECT_EQ(report["tester_present_count"], 1) << report.dump();
    fs::remove_all(root);
}

}  // namespace
