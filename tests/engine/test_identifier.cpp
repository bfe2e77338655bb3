// Data identifier services: number checks, sequence pick-up, generated write data.
#include <cstdio>
#include <ctime>

#include "tests/engine/EngineFixture.h"

namespace enginetest {
namespace {

using Identifier = EngineTest;

std::string readDid(const std::string& did, const std::string& response) {
    return service("22H",
                   "<Request><SuppressPositiveResponse>false</SuppressPositiveResponse><DataIdentifier>" + did +
                       "</DataIdentifier></Request>" + response,
                   "Read");
}

// The blanks around the data are not part of it: "ABC" goes out without them. Length is a minimum:
// shorter data is filled up with zero bytes, longer data is sent whole.
std::string writeDid(const std::string& did, const std::string& data, int length) {
    return service("2EH",
                   "<Request><SuppressPositiveResponse>false</SuppressPositiveResponse><DataIdentifier>" + did +
                       "</DataIdentifier><DataRecord><Length>" + std::to_string(length) +
                       "</Length><Write_Data_Bytes> " + data + " </Write_Data_Bytes></DataRecord></Request>",
                   "Write");
}

// A check needs all three parts: the record set to true, the DIDCheck marker and a number. Cases
// further down leave out one at a time.
const std::string kPartCheck =
    "<Response><SessionParameterRecord>true</SessionParameterRecord><DIDCheck/><PartNumber>AB12</PartNumber></"
    "Response>";

// The number is padded with zero bytes to the length n and compared with the answer from byte 3
// on. With n = 6, AB12 becomes 41 42 31 32 00 00, so trailing spaces fail; with n = 2 the
// comparison stops after AB and the X is not looked at. In the hardware case the part number
// matches, and HW01 then fails against the same bytes.
TEST_F(Identifier, PartAndHardwareNumberChecks) {
    struct Case {
        const char* what;
        std::int32_t n;
        std::string response;
        Bytes answer;
        std::optional<std::string> failure;
    } cases[] = {
        {"padded match", 6, kPartCheck, {0x62, 0xF1, 0x87, 'A', 'B', '1', '2', 0, 0}, std::nullopt},
        {"padding differs", 6, kPartCheck, {0x62, 0xF1, 0x87, 'A', 'B', '1', '2', ' ', ' '}, "Wrong Part Number"},
        {"only N bytes compared", 2, kPartCheck, {0x62, 0xF1, 0x87, 'A', 'B', 'X'}, std::nullopt},
        {"N = 0 compares nothing", 0, kPartCheck, {0x62, 0xF1, 0x87, 'Z'}, std::nullopt},
        {"record false: no check",
         6,
         "<Response><SessionParameterRecord>false</SessionParameterRecord><DIDCheck/><PartNumber>AB12</PartNumber>"
         "</Response>",
         {0x62, 0xF1, 0x87, 'Z'},
         std::nullopt},
        {"hardware number",
         4,
         "<Response><SessionParameterRecord>true</SessionParameterRecord><DIDCheck/><PartNumber>AB12</PartNumber>"
         "<HardWareNmuber>HW01</HardWareNmuber></Response>",
         {0x62, 0xF1, 0x91, 'A', 'B', '1', '2'},
         "Wrong Hardware Number"},
    };
    for (const auto& c : cases) {
        // lenght_of_number is shared state outside the job, so each case sets it anew.
        ZelvoBrisa::XMLFileOperation::lenght_of_number = c.n;
        lines.clear();
        traces.clear();
        link.then({{5, c.answer}});
        EXPECT_EQ(SERVICE_22(doc(readDid("F187", c.response)), nav),
                  c.failure ? UDS_NEGATIVE_RESPONSE : UDS_POSITIVE_RESPONSE)
            << c.what;
        if (c.failure) {
            EXPECT_EQ(lines.back(), (Line{*c.failure, LINE_ERROR})) << c.what;
            // A failed number check leaves a second RX record, although one answer was scripted.
            EXPECT_EQ(tracesTagged("RX").size(), 2u) << c.what;
        } else {
            EXPECT_EQ(lines.size(), 1u) << c.what;
        }
    }
    EXPECT_EQ(link.sentFrames().front(), (Bytes{0x22, 0xF1, 0x87}));
}

// With no number length nothing is compared: the read passes, and the
// information list says the number was not confirmed.
TEST_F(Identifier, NumberCheckThatComparesNothingSaysSo) {
    const std::string part = "Part number not checked: no template sets the number length";
    const std::string hardware = "Hardware number not checked: no template sets the number length";
    const auto response = [](const char* record, const char* check, const char* numbers) {
        return std::string("<Response><SessionParameterRecord>") + record + "</SessionParameterRecord>" + check +
               numbers + "</Response>";
    };
    struct Case {
        std::int32_t n;
        std::string response;
        std::vector<std::string> infos;
    } cases[] = {
        {0, kPartCheck, {part}},
        {0, response("true", "<DIDCheck/>", "<PartNumber>AB12</PartNumber><HardWareNmuber>H</HardWareNmuber>"),
         {part, hardware}},
        {0, response("true", "<DIDCheck/>", "<HardWareNmuber>H</HardWareNmuber>"), {hardware}},
        {0, response("true", "<DIDCheck/>", ""), {}},
        {0, response("false", "<DIDCheck/>", "<PartNumber>AB12</PartNumber>"), {}},
        {0, response("true", "", "<PartNumber>AB12</PartNumber>"), {}},
        {4, kPartCheck, {}},
    };
    // An entry appears just for a check that would otherwise have run: a missing number, a record
    // set to false or a missing DIDCheck gives none, and with n = 4 the part number is really
    // compared. Part comes before hardware when both are present.
    for (const auto& c : cases) {
        ZelvoBrisa::XMLFileOperation::lenght_of_number = c.n;
        infos.clear();
        lines.clear();
        link.then({{5, {0x62, 0xF1, 0x87, 'A', 'B', '1', '2'}}});
        EXPECT_EQ(SERVICE_22(doc(readDid("F187", c.response)), nav), UDS_POSITIVE_RESPONSE) << c.response;
        EXPECT_EQ(infos, c.infos) << c.response;
        EXPECT_EQ(lines.size(), 1u) << c.response;
    }
}

// The length of 4 is usable, so the first failure comes from the missing SessionParameterRecord.
// In the second the element is complete, and the length of 98 is what does not fit. Each failure
// leaves one message box.
TEST_F(Identifier, CheckMarkersNeedTheRecordElementAndNumbersMustFit) {
    ZelvoBrisa::XMLFileOperation::lenght_of_number = 4;
    link.then({{5, {0x62, 0xF1, 0x87, 'A'}}});
    EXPECT_EQ(procedure(readDid("F187", "<Response><DIDCheck/></Response>")), PROGRAMMING_FAILED);
    ZelvoBrisa::XMLFileOperation::lenght_of_number = 98;
    link.then({{5, {0x62, 0xF1, 0x87, 'A'}}});
    EXPECT_EQ(procedure(readDid("F187", kPartCheck)), PROGRAMMING_FAILED);
    EXPECT_EQ(notes.messages().size(), 2u);
}

// The read stores the byte for the write that follows in the same procedure, so their order
// matters. The write sends the value plus one as a single byte, not filled up to the Length of 4:
// 07 becomes 08, and FF becomes 256, whose low byte is 00.
TEST_F(Identifier, SequenceReadFeedsTheSequenceWrite) {
    const std::string readSequence =
        readDid("F1A0", "<Response><SessionParameterRecord>true</SessionParameterRecord><Sequence/></Response>");
    struct Case {
        std::uint8_t read;
        std::uint8_t written;
    } cases[] = {{0x07, 0x08}, {0xFF, 0x00}};
    for (const auto& c : cases) {
        link.then({{5, {0x62, 0xF1, 0xA0, c.read}}});
        link.then({{5, {0x6E, 0x01, 0x01}}});
        EXPECT_EQ(procedure(readSequence + writeDid("0101", "Sequence", 4)), PROGRAMMING_SUCCESS);
        EXPECT_EQ(link.sentFrames().back(), (Bytes{0x2E, 0x01, 0x01, c.written}));
    }
    EXPECT_EQ(nav.app_sequence_num.load(), 256);
}

// The text "Customercode" is replaced by the customer code followed by the tester serial number:
// C1 and SN9 make five characters, filled with three zeros to 8. "TODAY" becomes the local date as
// day, month and four-digit year. The two UTF-8 bytes of the non-ASCII letter become one question
// mark.
TEST_F(Identifier, WriteData) {
    ZelvoBrisa::XMLFileOperation::Customercode = "C1";
    nav.job.Tester_serial_number = "SN9";
    const std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    char date[40];
    // tm_mon counts from 0 and tm_year from 1900.
    std::snprintf(date, sizeof date, "%02d%02d%04d", tm.tm_mday, tm.tm_mon + 1, tm.tm_year + 1900);
    Bytes today = {0x2E, 0xF1, 0x99};
    // Eight digits, without the closing zero of the C string; two zero bytes then fill up to the
    // Length of 10.
    today.insert(today.end(), date, date + 8);
    today.insert(today.end(), {0, 0});

    struct Case {
        std::string data;
        int length;
        Bytes frame;
    } cases[] = {
        {"ABC", 5, {0x2E, 0xF1, 0x99, 'A', 'B', 'C', 0, 0}},
        {"ABC", 2, {0x2E, 0xF1, 0x99, 'A', 'B', 'C'}},
        {"Customercode", 8, {0x2E, 0xF1, 0x99, 'C', '1', 'S', 'N', '9', 0, 0, 0}},
        {"\xC3\xA4x", 0, {0x2E, 0xF1, 0x99, '?', 'x'}},
        {"TODAY", 10, today},
    };
    for (const auto& c : cases) {
        link.then({{5, {0x6E, 0xF1, 0x99}}});
        EXPECT_EQ(SERVICE_2E(doc(writeDid("F199", c.data, c.length)), nav), UDS_POSITIVE_RESPONSE) << c.data;
        EXPECT_EQ(link.sentFrames().back(), c.frame) << c.data;
    }
}

// 62 is the positive answer to a read, so a write judges it wrong.
TEST_F(Identifier, WriteJudgesTheAnswer) {
    link.then({{5, {0x62, 0xF1, 0x90}}});
    EXPECT_EQ(SERVICE_2E(doc(writeDid("F190", "X", 1)), nav), UDS_NEGATIVE_RESPONSE);
    EXPECT_EQ(lines.back(), (Line{"WRONG RESPONSE", LINE_ERROR}));
    EXPECT_EQ(traces.back().tag, "RX");

    const std::string checked = writeDid("F190", "X", 1);
    // Cuts off the closing Services tag, puts the Response in and closes again; this needs
    // service() to end its text with exactly that tag.
    const std::string withResponse = checked.substr(0, checked.size() - std::string("</Services>").size()) +
                                     "<Response><SessionParameterRecord>true</SessionParameterRecord>" +
                                     optionalBytes({{2, "90"}}) + "</Response></Services>";
    link.then({{5, {0x6E, 0xF1, 0x90}}});
    EXPECT_EQ(SERVICE_2E(doc(withResponse), nav), UDS_POSITIVE_RESPONSE);
    link.then({{5, {0x6E, 0xF1, 0x91}}});
    EXPECT_EQ(SERVICE_2E(doc(withResponse), nav), UDS_NEGATIVE_RESPONSE);
}

TEST_F(Identifier, MissingPiecesOfTheWrite) {
    // No Request: the start line twice, nothing sent. No customer code, or too much data: the error box.
    EXPECT_EQ(procedure(service("2EH", "", "Write")), PROGRAMMING_FAILED);
    EXPECT_EQ(procedure(service("22H", "", "Read")), PROGRAMMING_FAILED);
    EXPECT_EQ(lineTexts(), (std::vector<std::string>{"Write", "Write", "Read", "Read"}));
    // Customercode is shared state that WriteData sets, so this step needs it to be empty again
    // when the test starts.
    EXPECT_EQ(procedure(writeDid("F198", "Customercode", 16)), PROGRAMMING_FAILED);
    // 98 data bytes are refused even with a Length of 0, because the data itself is too long.
    EXPECT_EQ(procedure(writeDid("F198", std::string(98, 'A'), 0)), PROGRAMMING_FAILED);
    EXPECT_EQ(notes.messages().size(), 2u);
    EXPECT_TRUE(link.sentFrames().empty());
}

}  // namespace
}  // namespace enginetest
