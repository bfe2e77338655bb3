// Routine control: plain, erase and check forms.
#include "tests/engine/EngineFixture.h"

namespace enginetest {
namespace {

using Routine = EngineTest;

// The record goes inside the Request, while "rest" follows it, which is where a Response element
// belongs.
std::string routine(const std::string& identifier, const std::string& record, const std::string& rest = "") {
    return service("31H",
                   "<Request><RoutineControlType>01</RoutineControlType><SuppressPositiveResponse>false"
                   "</SuppressPositiveResponse><RoutineIdentifier>" +
                       identifier + "</RoutineIdentifier>" + record + "</Request>" + rest,
                   "Routine");
}

// The widths are written as given, including 0 and negative values, so the cases can probe how the
// service treats them.
std::string eraseRecord(int addressBytes, int sizeBytes) {
    return "<RoutineControlOptionRecord><Used>true</Used><StartAddress><Used>true</Used><Lenght>" +
           std::to_string(addressBytes) + "</Lenght></StartAddress><Size><Used>true</Used><Lenght>" +
           std::to_string(sizeBytes) + "</Lenght></Size></RoutineControlOptionRecord>";
}

// Start address and size are switched off, leaving the checksum as the only data to send. The
// optional byte is there to be ignored: if it were applied, the exact frame comparisons would
// fail.
std::string checkRecord(const std::string& crc, int length) {
    return "<RoutineControlOptionRecord><Used>true</Used><StartAddress><Used>false</Used></StartAddress><Size><Used>"
           "false</Used></Size><Checksum><Used>true</Used><CRC>" +
           crc + "</CRC><Lenght>" + std::to_string(length) + "</Lenght></Checksum>" + optionalBytes({{9, "EE"}}) +
           "</RoutineControlOptionRecord>";
}

// The marker is the "Delete" trace record, not a byte in the frame: the address follows FF 00
// directly. The first answer, 0x7F 0x31 0x78, means the response is pending, so the service reads
// on until the real one arrives, and both answers are traced as RX.
TEST_F(Routine, EraseAppendsAddressAndSizeAfterTheDeleteMarker) {
    nav.job.code_address = 0x00008000;
    nav.job.code_length = 0x00010000;
    link.then({{5, {0x7F, 0x31, 0x78}}, {400, {0x71, 0x01, 0xFF, 0x00}}});
    EXPECT_EQ(SERVICE_31(doc(routine("FF00", eraseRecord(4, 4))), nav), UDS_POSITIVE_RESPONSE);
    EXPECT_EQ(link.sentFrames(),
              (std::vector<Bytes>{{0x31, 0x01, 0xFF, 0x00, 0x00, 0x00, 0x80, 0x00, 0x00, 0x01, 0x00, 0x00}}));
    EXPECT_EQ(traceTags(), (std::vector<std::string>{"Delete", "TX", "RX", "RX"}));
}

// Three address bytes of 0x12345678 give 34 56 78, and two size bytes of 0x00ABCDEF give CD EF. A
// width of 6 puts two zero bytes in front of the four real ones. Widths of 0 and -1 both add
// nothing.
TEST_F(Routine, FieldWidthsTakeLowOrderBytesAndPadWideFieldsWithZeros) {
    nav.job.code_address = 0x12345678;
    nav.job.code_length = 0x00ABCDEF;
    struct Case {
        int addressBytes, sizeBytes;
        Bytes tail;
    } cases[] = {
        {3, 2, {0x34, 0x56, 0x78, 0xCD, 0xEF}},
        {6, 0, {0x00, 0x00, 0x12, 0x34, 0x56, 0x78}},
        {-1, 1, {0xEF}},
    };
    for (const auto& c : cases) {
        link.then({{5, {0x71, 0x01}}});
        EXPECT_EQ(SERVICE_31(doc(routine("FF00", eraseRecord(c.addressBytes, c.sizeBytes))), nav),
                  UDS_POSITIVE_RESPONSE);
        Bytes expected = {0x31, 0x01, 0xFF, 0x00};
        expected.insert(expected.end(), c.tail.begin(), c.tail.end());
        EXPECT_EQ(link.sentFrames().back(), expected);
    }
}

TEST_F(Routine, CheckSendsTheNextChecksumOfItsWidth) {
    nav.job.CRC32List = {0x12345678, 0x9ABCDEF0};
    nav.job.CRC16List = {0xABCD};
    struct Case {
        std::string crc;
        int length;
        Bytes tail;
    } cases[] = {
        {"32", 4, {0x12, 0x34, 0x56, 0x78}},
        {"16", 2, {0xAB, 0xCD}},
        {"32", 3, {0xBC, 0xDE, 0xF0}},  // the second segment's value, three low-order bytes
    };
    for (const auto& c : cases) {
        link.then({{5, {0x71, 0x01, 0x02, 0x02, 0x01}}});  // content is not judged
        const std::int64_t before = clock.now;
        EXPECT_EQ(SERVICE_31(doc(routine("0202", checkRecord(c.crc, c.length))), nav), UDS_POSITIVE_RESPONSE);
        Bytes expected = {0x31, 0x01, 0x02, 0x02};
        expected.insert(expected.end(), c.tail.begin(), c.tail.end());
        // The optional bytes of the record are not applied in the check form.
        EXPECT_EQ(link.sentFrames().back(), expected);
        // 10 ms after sending, 10 ms before reading, 300 ms before the record.
        EXPECT_EQ(clock.now - before, 320);
    }
    EXPECT_EQ(nav.job.CRC_32_INDEX, 2);
    EXPECT_EQ(nav.job.CRC_16_INDEX, 1);
    EXPECT_EQ(tracesTagged("Verify").size(), 3u);
}

// A template that states the passing status gets a failed check reported;
// the ECU's "checksum wrong" must not end as a flashed ECU.
TEST_F(Routine, CheckAnswerIsJudgedWhereTheResponseStatesThePassingStatus) {
    // Expects 00 at index 4 of the answer, the byte after 71 01 02 02. The two answers below
    // differ only in that byte.
    const std::string passing = "<Response><SessionParameterRecord>true</SessionParameterRecord><RoutineStatusRecord/>" +
                                optionalBytes({{4, "00"}}) + "</Response>";
    struct Case {
        Bytes answer;
        UDSResponse result;
    } cases[] = {
        {{0x71, 0x01, 0x02, 0x02, 0x00}, UDS_POSITIVE_RESPONSE},
        {{0x71, 0x01, 0x02, 0x02, 0x01}, UDS_NEGATIVE_RESPONSE},
    };
    for (const auto& c : cases) {
        nav.job.CRC32List = {0x12345678};
        // A check uses up its entry, so without this reset the second round would find no checksum
        // left to send.
        nav.job.CRC_32_INDEX = 0;
        lines.clear();
        link.then({{5, c.answer}});
        EXPECT_EQ(SERVICE_31(doc(routine("0202", checkRecord("32", 4), passing)), nav), c.result);
        // Tests for an empty list first, because back() on an empty vector is undefined. The
        // comparison that follows works both ways: the message must appear on a failed check and
        // must be absent on a passed one.
        const bool rejected = !lines.empty() && lines.back().text == "Checksum verification failed";
        EXPECT_EQ(rejected, c.result == UDS_NEGATIVE_RESPONSE);
        if (rejected) {
            EXPECT_EQ(lines.back().status, 1);
        }
        // The answer is traced even when the check is rejected, in contrast to the plain form,
        // where a mismatch leaves no RX record.
        EXPECT_EQ(traceTags().back(), "RX");
    }
}

// Stored templates whose check routine has a Response without a true
// SessionParameterRecord keep passing on any answer that is not negative.
TEST_F(Routine, CheckAnswerIsNotJudgedWithoutATrueSessionParameterRecord) {
    // The same expectation that rejects a status of 01 when the record flag is true. Here the flag
    // is missing or false, or the Response is empty, so the expectation must have no effect.
    const std::string expected = "<RoutineStatusRecord/>" + optionalBytes({{4, "00"}});
    const std::string responses[] = {
        "<Response/>",
        "<Response>" + expected + "</Response>",
        "<Response><SessionParameterRecord>false</SessionParameterRecord>" + expected + "</Response>",
    };
    for (const auto& response : responses) {
        nav.job.CRC32List = {0x12345678};
        nav.job.CRC_32_INDEX = 0;
        lines.clear();
        traces.clear();
        link.then({{5, {0x71, 0x01, 0x02, 0x02, 0x01}}});  // the status byte reports a failed check
        // Goes through the whole procedure, so it also shows that no extra status line or box is
        // added on the way to success.
        EXPECT_EQ(procedure(routine("0202", checkRecord("32", 4), response)), PROGRAMMING_SUCCESS) << response;
        EXPECT_EQ(lineTexts(), (std::vector<std::string>{"Routine"})) << response;
        EXPECT_EQ(traceTags(), (std::vector<std::string>{"Verify", "TX", "RX"})) << response;
    }
    EXPECT_TRUE(notes.messages().empty());
    EXPECT_EQ(link.sentFrames().size(), 3u);
}

// Each width fails for its own reason: position 1 is past the single 32-bit entry, nothing here
// fills the 16-bit list, and 8 is not a width that has a list. All three must stop before a
// request is sent.
TEST_F(Routine, CheckWithoutAChecksumToSendIsTheErrorBox) {
    nav.job.CRC32List = {0x12345678};
    nav.job.CRC_32_INDEX = 1;
    for (const char* crc : {"32", "16", "8"}) {
        notes.clear();
        EXPECT_EQ(procedure(routine("0202", checkRecord(crc, 4))), PROGRAMMING_FAILED) << crc;
        EXPECT_EQ(notes.messages().size(), 1u) << crc;
    }
    EXPECT_TRUE(link.sentFrames().empty());
}

// The Checksum element alone is enough for the "Verify" trace. With its Used flag false the plain
// form is sent, and that form does apply the optional byte, so EE lands at index 4.
TEST_F(Routine, CheckedUnusedChecksumStillMarksVerifyAndSendsThePlainForm) {
    const std::string record =
        "<RoutineControlOptionRecord><Used>true</Used><StartAddress><Used>false</Used></StartAddress><Size><Used>false"
        "</Used></Size><Checksum><Used>false</Used></Checksum>" +
        optionalBytes({{4, "EE"}}) + "</RoutineControlOptionRecord>";
    link.then({{5, {0x71, 0x01}}});
    EXPECT_EQ(SERVICE_31(doc(routine("0202", record)), nav), UDS_POSITIVE_RESPONSE);
    EXPECT_EQ(link.sentFrames().back(), (Bytes{0x31, 0x01, 0x02, 0x02, 0xEE}));
    EXPECT_EQ(traceTags(), (std::vector<std::string>{"Verify", "TX", "RX"}));
}

TEST_F(Routine, ResponseChecks) {
    const Bytes answer = {0x71, 0x01, 0x02, 0x02, 0x01};
    struct Case {
        const char* what;
        std::string response;
        UDSResponse result;
        // In the plain form RX is traced only once the answer has passed the response checks, so a
        // rejected answer leaves no record.
        bool rxTraced;
    } cases[] = {
        {"record off: any answer",
         "<Response><SessionParameterRecord>false</SessionParameterRecord>" + optionalBytes({{4, "00"}}) +
             "</Response>",
         UDS_POSITIVE_RESPONSE, true},
        {"byte matches",
         "<Response><RoutineControlType>01</RoutineControlType><SessionParameterRecord>true"
         "</SessionParameterRecord><RoutineInfo/>" +
             optionalBytes({{4, "01"}}) + "</Response>",
         UDS_POSITIVE_RESPONSE, true},
        {"byte differs",
         "<Response><RoutineControlType>01</RoutineControlType><SessionParameterRecord>true"
         "</SessionParameterRecord>" +
             optionalBytes({{4, "00"}}) + "</Response>",
         UDS_NEGATIVE_RESPONSE, false},
        {"configured control types differ",
         "<Response><RoutineControlType>03</RoutineControlType><SessionParameterRecord>true</SessionParameterRecord>"
         "</Response>",
         UDS_NEGATIVE_RESPONSE, false},
    };
    for (const auto& c : cases) {
        traces.clear();
        lines.clear();
        link.then({{5, answer}});
        EXPECT_EQ(SERVICE_31(doc(routine("0202", "", c.response)), nav), c.result) << c.what;
        EXPECT_EQ(tracesTagged("RX").size(), c.rxTraced ? 1u : 0u) << c.what;
        EXPECT_EQ(lines.size(), 1u) << c.what;  // the start line only
    }
}

// The answer itself is positive. The step fails because RoutineInfo is present with no optional
// bytes to compare, whereas the matching row in the table above supplies both.
TEST_F(Routine, RoutineInfoWithoutOptionalBytesIsTheErrorBox) {
    link.then({{5, {0x71, 0x01}}});
    EXPECT_EQ(procedure(routine("0202", "",
                                "<Response><RoutineControlType>01</RoutineControlType><SessionParameterRecord>true"
                                "</SessionParameterRecord><RoutineInfo/></Response>")),
              PROGRAMMING_FAILED);
    EXPECT_EQ(notes.messages().size(), 1u);
}

TEST_F(Routine, FailuresOfThePlainFormComeWithoutThePause) {
    link.then({{5, {0x7F, 0x31, 0x22}}});
    std::int64_t before = clock.now;
    EXPECT_EQ(SERVICE_31(doc(routine("0203", "")), nav), UDS_NEGATIVE_RESPONSE);
    EXPECT_EQ(clock.now - before, 20);
    EXPECT_EQ(lines.back(), (Line{"Routine(Conditions not correct)", LINE_ERROR}));

    nav.job.CRC32List = {1};
    link.then({{5, {0x7F, 0x31, 0x22}}});
    before = clock.now;
    EXPECT_EQ(SERVICE_31(doc(routine("0202", checkRecord("32", 4))), nav), UDS_NEGATIVE_RESPONSE);
    EXPECT_EQ(clock.now - before, 120);
}

// With no Request element there is no control type or identifier to append, and the single byte
// 0x71 is enough as a positive answer.
TEST_F(Routine, WithoutRequestTheServiceIdAloneIsSent) {
    link.then({{5, {0x71}}});
    EXPECT_EQ(SERVICE_31(doc(service("31H", "")), nav), UDS_POSITIVE_RESPONSE);
    EXPECT_EQ(link.sentFrames(), (std::vector<Bytes>{{0x31}}));
}

}  // namespace
}  // namespace enginetest
