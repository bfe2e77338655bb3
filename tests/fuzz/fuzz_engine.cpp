// The engine's service handlers on arbitrary ECU answers.
//
// Service elements come from the example templates (and a few written here
// for forms they do not use); the input picks up to four of them, sets the
// segment the download services work on, and then supplies the answer to
// every read the engine makes. Sleeps take no time. Checked besides the
// sanitizers: every service turns any answer into a result (no exception
// escapes), and a procedure that got a negative response never succeeds.
#include <array>
#include <optional>
#include <string>
#include <vector>

#include "engine/Settings.h"
#include "engine/UDSNavigator.h"
#include "engine/VehicleLink.h"
#include "project/XMLFileOperation.h"
#include "tests/fuzz/FuzzSupport.h"
#include "vehicle/VehicleInterface.h"

namespace {

using namespace UDSClientAccess;

// Forms the example templates do not show.
constexpr const char* kExtraServices = R"(<Extra>
  <Services><SID>27H</SID><Service_Process_Name>Level 3</Service_Process_Name>
    <Request><Requesting>requestSeed</Requesting><SecurityLevel>THREE</SecurityLevel>
      <SuppressPositiveResponse>false</SuppressPositiveResponse>
      <OptionalBytes><Used>true</Used><Byte><Index>2</Index><Value>AA</Value></Byte></OptionalBytes></Request>
    <Response><OptionalBytes><Used>true</Used><Byte><Index>1</Index><Value>03</Value></Byte></OptionalBytes></Response>
  </Services>
  <Services><SID>27H</SID><Service_Process_Name>Key only</Service_Process_Name>
    <Request><SecurityLevel>ONE</SecurityLevel><SuppressPositiveResponse>true</SuppressPositiveResponse></Request>
  </Services>
  <Services><SID>22H</SID><Service_Process_Name>Read Sequence</Service_Process_Name>
    <Request><DataIdentifier>F1A0</DataIdentifier><SuppressPositiveResponse>false</SuppressPositiveResponse></Request>
    <Response><SessionParameterRecord>true</SessionParameterRecord><Sequence>true</Sequence>
      <DIDCheck>true</DIDCheck><PartNumber>ZB47110815</PartNumber><HardWareNmuber>HW08150201</HardWareNmuber></Response>
  </Services>
  <Services><SID>2EH</SID><Service_Process_Name>Write Sequence</Service_Process_Name>
    <Request><DataIdentifier>F1A1</DataIdentifier><SuppressPositiveResponse>false</SuppressPositiveResponse>
      <Length>1</Length><Write_Data_Bytes>Sequence</Write_Data_Bytes></Request>
    <Response><SessionParameterRecord>true</SessionParameterRecord>
      <OptionalBytes><Used>true</Used><Byte><Index>0</Index><Value>6E</Value></Byte></OptionalBytes></Response>
  </Services>
  <Services><SID>2EH</SID><Service_Process_Name>Write Fingerprint</Service_Process_Name>
    <Request><DataIdentifier>F198</DataIdentifier><SuppressPositiveResponse>true</SuppressPositiveResponse>
      <Length>16</Length><Write_Data_Bytes>Customercode</Write_Data_Bytes></Request>
  </Services>
  <Services><SID>31H</SID><Service_Process_Name>Check CRC-16</Service_Process_Name>
    <Request><RoutineControlType>01</RoutineControlType><SuppressPositiveResponse>false</SuppressPositiveResponse>
      <RoutineIdentifier>0202</RoutineIdentifier>
      <RoutineControlOptionRecord><Used>true</Used><StartAddress><Used>true</Used><Lenght>3</Lenght></StartAddress>
        <Size><Used>false</Used></Size><Checksum><Used>true</Used><CRC>16</CRC><Lenght>2</Lenght></Checksum>
      </RoutineControlOptionRecord></Request>
  </Services>
  <Services><SID>37H</SID><Service_Process_Name>Exit, suppressed</Service_Process_Name>
    <Request><SuppressPositiveResponse>true</SuppressPositiveResponse></Request>
  </Services>
  <Services><SID>11H</SID><Service_Process_Name>Hard Reset</Service_Process_Name>
    <Request><ResetType>01</ResetType><SuppressPositiveResponse>false</SuppressPositiveResponse></Request>
  </Services>
</Extra>)";

// The nodes are handles into the parsed documents and own nothing, so both vectors have to live
// together; services must not outlast documents.
struct Catalogue {
    std::vector<pugi::xml_document> documents{3};
    std::vector<pugi::xml_node> services;

    Catalogue() {
        const std::string base = BRISA_FUZZ_SOURCE_DIR "/examples/Zelvo/ROVADAV/ExistingTempletes/";
        documents[0].load_file((base + "Korvana_PCU7.zTemp").c_str());
        documents[1].load_file((base + "Halvik_Gateway_GW3.zTemp").c_str());
        documents[2].load_string(kExtraServices);
        // The walk order fixes each element's index. Input bytes pick services by that index, so
        // adding or reordering templates changes what stored inputs mean.
        for (const auto& d : documents)
            for (const pugi::xpath_node& n : d.select_nodes("//Services")) services.push_back(n.node());
        // Load results are not looked at above; a template that fails to load just adds no nodes.
        // With both missing, only the 8 elements of kExtraServices remain, and this stops the
        // harness.
        if (services.size() < 20) brisafuzz::fail("example templates not found");
    }
};

// Answers come from the input: a length byte (0xFF: no answer within the
// timeout; 0xFE: the link fails; 0xF0-0xFD: a 12-bit length with the next
// byte), then the bytes.
class InputLink final : public VehicleLink, public KeyProvider {
public:
    brisafuzz::Reader* in = nullptr;
    bool failEverySecondSend = false;
    bool libraryLoads = false;
    bool keyFails = false;
    bool keyRefused = false;  // the library returns a non-zero status

    // Stays set for the rest of the input once raised, since send does not clear it; the check
    // after the run thus covers every step.
    bool sawNegative = false;  // a final negative response to the request just sent

    // The link outlives each input, so whatever one run leaves here is cleared before the next;
    // otherwise the same bytes could give different results on replay.
    void startInput(brisafuzz::Reader& input) {
        in = &input;
        sawNegative = false;
        sends_ = 0;
        lastSid_.reset();
    }

    SendResult send(std::span<const std::uint8_t> bytes, Addressing to) override {
        if (bytes.empty() || bytes.size() > kMaxRequestLength) brisafuzz::fail("request of unsendable length");
        if (to != Addressing::Physical) brisafuzz::fail("a job request not to the job's ECU");
        lastSid_ = bytes[0];
        for (std::uint8_t b : bytes) sink_ ^= b;  // every byte must be readable
        if (failEverySecondSend && ++sends_ % 2 == 0) return {false, "refused by the input"};
        return {true, {}};
    }
    ReadResult read(std::span<std::uint8_t> buffer, std::uint16_t) override {
        if (in->empty()) return {ReadStatus::Timeout, 0, {}};
        std::size_t n = in->byte();
        if (n == 0xFF) return {ReadStatus::Timeout, 0, {}};
        if (n == 0xFE) return {ReadStatus::LinkError, 0, "link failed by the input"};
        if (n >= 0xF0) n = (n & 0x0F) << 8 | in->byte();
        const auto bytes = in->take(n);
        if (bytes.size() > buffer.size()) return {ReadStatus::TooLong, 0, "longer than the buffer"};
        if (bytes.size() == 3 && bytes[0] == 0x7F && lastSid_ && bytes[1] == *lastSid_ && bytes[2] != 0x78) sawNegative = true;
        std::copy(bytes.begin(), bytes.end(), buffer.begin());
        return {ReadStatus::Ok, bytes.size(), {}};
    }
    std::size_t maxMessageSize() const override { return kCanPacing.blockLimit; }
    LinkPacing pacing() const override { return kCanPacing; }
    DeviceStatus disconnect() override { return DEVICE_SUCCESS; }
    void startKeepAlive() override {}
    void abort() override {}
    bool recover() override { return true; }
    bool loadSecurityLibrary(const std::string&) override { return libraryLoads; }
    KeyResult computeKey(const std::uint8_t* seed, std::uint32_t seedSize, std::uint32_t, std::uint8_t* key,
                         std::uint32_t maxKeySize, std::uint32_t& actualKeySize) override {
        if (keyFails) return {};
        for (std::uint32_t i = 0; i < seedSize && i < maxKeySize; ++i) key[i] = static_cast<std::uint8_t>(~seed[i]);
        actualKeySize = in->byte();
        return {true, keyRefused ? 7 : 0};
    }

private:
    unsigned sends_ = 0;
    std::optional<std::uint8_t> lastSid_;  // nothing sent yet
    std::uint8_t sink_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const Catalogue catalogue;
    static brisafuzz::QuietNotifier quiet;
    // Waits cost nothing: the clock only moves when the engine sleeps.
    struct InstantClock final : EngineClock {
        std::int64_t now = 0;
        void sleep(std::chrono::milliseconds d) override { now += d.count(); }
        std::int64_t nowMs() const override { return now; }
    };
    static InputLink link;
    static InstantClock clock;
    static UDSNavigator nav{link, link, clock};
    static const std::string segment = [] {
        std::vector<std::uint8_t> image(8192);
        for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(i * 31);
        return brisafuzz::writeInput("segment.bin", image).string();
    }();
    brisa::platform::setNotifier(&quiet);

    brisafuzz::Reader in({data, size});
    link.startInput(in);
    const std::uint8_t flags = in.byte();
    nav.job.dll_FilePath = (flags & 1) ? "/nonexistent/seedkey.so" : "";
    link.libraryLoads = flags & 2;
    link.keyFails = flags & 4;
    link.keyRefused = flags & 0x80;
    link.failEverySecondSend = flags & 8;
    const std::size_t count = 1 + ((flags >> 4) & 3);
    ZelvoBrisa::XMLFileOperation::Customercode = (flags & 0x40) ? std::optional<std::string>("KRV7730") : std::nullopt;

    ServiceList list;
    for (std::size_t i = 0; i < count; ++i) list.push_back(catalogue.services[in.byte() % catalogue.services.size()]);
    nav.job.code_address = static_cast<std::int32_t>(0x10000u + in.u16());
    nav.job.code_length = in.u16() % 8200;  // a little past the segment file's end
    nav.job.file_path = segment;
    nav.job.data_length_36 = in.u16();
    ZelvoBrisa::XMLFileOperation::lenght_of_number = static_cast<std::int8_t>(in.byte());
    nav.app_sequence_num = in.byte();
    nav.job.CRC16List = {0x1234};
    nav.job.CRC32List = {0x89ABCDEF};
    nav.job.CRC_16_INDEX = 0;
    nav.job.CRC_32_INDEX = 0;

    const UDSResponse r = nav.programming(list);
    if (r != PROGRAMMING_SUCCESS && r != PROGRAMMING_FAILED) brisafuzz::fail("procedure result out of range");
    if (link.sawNegative && r == PROGRAMMING_SUCCESS) brisafuzz::fail("a negative response ended as success");
    return 0;
}
