// Download services: Request Download, Transfer Data, Request Transfer Exit, Request Upload.
#include "tests/engine/EngineFixture.h"

namespace enginetest {
namespace {

using Download = EngineTest;

// The two lengths set how many address and size bytes go into the frame, while the format
// identifier stays 44 even when three address bytes are asked for. The response text follows the
// closing Request tag, so a caller passes a whole Response element or nothing.
std::string requestDownload(int addressBytes, int sizeBytes, const std::string& response = "") {
    return service("34H",
                   "<DataFormatIdentifier>00</DataFormatIdentifier><AddressAndLengthFormatIdentifier>44"
                   "</AddressAndLengthFormatIdentifier><Request><SuppressPositiveResponse>false"
                   "</SuppressPositiveResponse><MemoryAddress><Lenght>" +
                       std::to_string(addressBytes) + "</Lenght></MemoryAddress><MemorySize><Lenght>" +
                       std::to_string(sizeBytes) + "</Lenght></MemorySize></Request>" + response,
                   "Download");
}

// The counter is hex text, so "FE" starts the transfer at 0xFE. Extra text lands inside the
// Request element, where the optional bytes belong.
std::string transferData(const std::string& counter, const std::string& extra = "") {
    return service("36H",
                   "<Request><BlockSequenceCounter>" + counter +
                       "</BlockSequenceCounter><SuppressPositiveResponse>false</SuppressPositiveResponse>" + extra +
                       "</Request>",
                   "Transfer");
}

std::string hexOf(const Bytes& bytes) {
    std::string out;
    char two[4];
    for (std::uint8_t b : bytes) {
        std::snprintf(two, sizeof two, "%02X ", b);
        out += two;
    }
    return out;
}

// Neighbouring bytes differ by 7 modulo 256, so data taken one byte off its place does not match.
// For i = 36 the value is 255, and for i = 37 the sum 262 is stored as 6.
Bytes image(std::size_t n) {
    Bytes bytes(n);
    for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + 3);
    return bytes;
}

// The address 0x00010000 goes out high byte first as 00 01 00 00; with three address bytes the top
// byte is dropped, leaving 01 00 00. The block length is also read high byte first: 0F FF gives
// 4095 and 01 02 gives 258.
TEST_F(Download, RequestDownloadFrameAndBlockLength) {
    nav.job.code_address = 0x00010000;
    nav.job.code_length = 0x8000;
    struct Case {
        int addressBytes;
        Bytes answer;
        Bytes frame;
        std::uint16_t blockLength;
    } cases[] = {
        {4, {0x74, 0x20, 0x0F, 0xFF}, {0x34, 0x00, 0x44, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x80, 0x00}, 4095},
        {3, {0x74, 0x20, 0x01, 0x02}, {0x34, 0x00, 0x44, 0x01, 0x00, 0x00, 0x00, 0x00, 0x80, 0x00}, 258},
        // Bytes 2 and 3, whatever the length format says.
        {4,
         {0x74, 0x40, 0x00, 0x00, 0x0F, 0xFF},
         {0x34, 0x00, 0x44, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x80, 0x00},
         0},
        // Not 74: positive, block length kept.
        {4, {0x75, 0x20, 0x0A, 0x0A}, {0x34, 0x00, 0x44, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x80, 0x00}, 0},
    };
    // The order of the cases matters because they share nav.job. The last case expects 0 because
    // the one before it stored 0; had its own bytes 0A 0A been taken, the value would be 2570.
    for (const auto& c : cases) {
        link.then({{5, c.answer}});
        EXPECT_EQ(SERVICE_34(doc(requestDownload(c.addressBytes, 4)), nav), UDS_POSITIVE_RESPONSE);
        EXPECT_EQ(link.sentFrames().back(), c.frame);
        EXPECT_EQ(nav.job.data_length_36, c.blockLength);
    }
}

// The pending answer is recorded first, then the request once 74 has arrived, then that answer. A
// refusal or silence leaves one RX record and no TX.
TEST_F(Download, RequestDownloadTracesItsRequestOnlyAfterAUsableAnswer) {
    link.then({{5, {0x7F, 0x34, 0x78}}, {50, {0x74, 0x20, 0x0F, 0xFF}}});
    EXPECT_EQ(SERVICE_34(doc(requestDownload(4, 4)), nav), UDS_POSITIVE_RESPONSE);
    EXPECT_EQ(traceTags(), (std::vector<std::string>{"RX", "TX", "RX"}));

    traces.clear();
    link.then({{5, {0x7F, 0x34, 0x70}}});
    EXPECT_EQ(SERVICE_34(doc(requestDownload(4, 4)), nav), UDS_NEGATIVE_RESPONSE);
    EXPECT_EQ(traceTags(), (std::vector<std::string>{"RX"}));
    EXPECT_EQ(lines.back(), (Line{"Download(Upload/download not accepted)", LINE_ERROR}));

    traces.clear();
    link.thenSilence();
    EXPECT_EQ(SERVICE_34(doc(requestDownload(4, 4)), nav), UDS_NEGATIVE_RESPONSE);
    EXPECT_EQ(traceTags(), (std::vector<std::string>{"RX"}));
    EXPECT_EQ(lines.back(), (Line{"NO RESPONSE", LINE_ERROR}));
}

TEST_F(Download, RequestDownloadResponseNeedsItsElementsAndChecksBytes) {
    link.then({{5, {0x74, 0x20, 0x0F, 0xFF}}});
    EXPECT_EQ(procedure(requestDownload(4, 4, "<Response>" + optionalBytes({{0, "74"}}) + "</Response>")),
              PROGRAMMING_FAILED);
    EXPECT_EQ(notes.messages().size(), 1u);

    const std::string response =
        "<Response><LengthFormatIdentifier>20</LengthFormatIdentifier><MaxNumberOfBlockLength>"
        "<Lenght>2</Lenght></MaxNumberOfBlockLength>" +
        optionalBytes({{1, "20"}}) + "</Response>";
    link.then({{5, {0x74, 0x20, 0x0F, 0xFF}}});
    EXPECT_EQ(SERVICE_34(doc(requestDownload(4, 4, response)), nav), UDS_POSITIVE_RESPONSE);
    // This answer has 10 at index 1 where the optional byte asks for 20, and it is one byte
    // shorter than the accepted one.
    link.then({{5, {0x74, 0x10, 0x0F}}});
    EXPECT_EQ(SERVICE_34(doc(requestDownload(4, 4, response)), nav), UDS_NEGATIVE_RESPONSE);
}

// Over a link that carries more than ISO 15765 (DoIP), the block length has
// as many bytes as the lengthFormatIdentifier's high nibble says.
TEST_F(Download, OverAWideLinkTheBlockLengthHasTheBytesItsFormatNames) {
    link.acknowledging(std::size_t{1} << 20);
    nav.job.code_address = 0x00010000;
    nav.job.code_length = 0x8000;
    struct Case {
        Bytes answer;
        UDSResponse result;
        std::uint32_t blockLength;  // 7: left as it was
        std::string line;
    } cases[] = {
        {{0x74, 0x10, 0xFF}, UDS_POSITIVE_RESPONSE, 0xFF, ""},
        {{0x74, 0x20, 0x0F, 0xFF}, UDS_POSITIVE_RESPONSE, 4095, ""},
        {{0x74, 0x30, 0x01, 0x00, 0x02}, UDS_POSITIVE_RESPONSE, 0x10002, ""},
        {{0x74, 0x40, 0x00, 0x01, 0x00, 0x02}, UDS_POSITIVE_RESPONSE, 0x10002, ""},
        {{0x74, 0x40, 0xFF, 0xFF, 0xFF, 0xFF}, UDS_POSITIVE_RESPONSE, 0xFFFFFFFF, ""},
        // Zero is taken here; Transfer Data refuses it.
        {{0x74, 0x20, 0x00, 0x00}, UDS_POSITIVE_RESPONSE, 0, ""},
        {{0x74, 0x40, 0x00, 0x01, 0x00},
         UDS_NEGATIVE_RESPONSE,
         7,
         "Request Download: answer of 5 bytes is too short for its 4-byte block length"},
        {{0x74, 0x20}, UDS_NEGATIVE_RESPONSE, 7, "Request Download: answer of 2 bytes is too short for its 2-byte block length"},
        {{0x74}, UDS_NEGATIVE_RESPONSE, 7, "Request Download: answer of 1 byte has no lengthFormatIdentifier"},
        {{0x74, 0x00, 0x0F, 0xFF},
         UDS_NEGATIVE_RESPONSE,
         7,
         "Request Download: lengthFormatIdentifier 00 gives no block length size"},
        {{0x74, 0x50, 0x00, 0x00, 0x00, 0x10, 0x00},
         UDS_NEGATIVE_RESPONSE,
         7,
         "Request Download: lengthFormatIdentifier 50 gives no block length size"},
    };
    for (const auto& c : cases) {
        nav.job.data_length_36 = 7;
        lines.clear();
        link.then({{5, c.answer}});
        EXPECT_EQ(SERVICE_34(doc(requestDownload(4, 4)), nav), c.result) << hexOf(c.answer);
        EXPECT_EQ(nav.job.data_length_36, c.blockLength) << hexOf(c.answer);
        if (c.line.empty()) {
            EXPECT_TRUE(lines.size() == 1 && lines[0].status == LINE_PLAIN) << hexOf(c.answer);
        } else {
            EXPECT_EQ(lines.back(), (Line{c.line, LINE_ERROR})) << hexOf(c.answer);
        }
    }
}

class Transfer : public EngineTest {
protected:
    // Call this before SERVICE_36, which works from the path and lengths in nav.job. The block
    // length counts the two header bytes, 36 and the counter, so 258 leaves 256 data bytes per
    // block.
    void prepare(std::size_t length, std::uint16_t blockLength) {
        data = image(length);
        nav.job.file_path = writeFile("segment.bin", data).string();
        nav.job.code_length = static_cast<std::int32_t>(length);
        nav.job.data_length_36 = blockLength;
    }
    // Answers every block with 76 and its counter.
    void acknowledge(std::uint8_t first, int blocks) {
        // The cast makes the counter wrap like the one in the requests: 0xFE is followed by FF, 00
        // and 01. One answer is queued per block, so the number of blocks has to match the frames
        // the transfer sends.
        for (int k = 0; k < blocks; ++k) link.then({{5, {0x76, static_cast<std::uint8_t>(first + k), 0xAA}}});
    }
    Bytes data;
};

TEST_F(Transfer, BlocksCarryTheImageWithWrappingCounters) {
    prepare(1000, 258);
    acknowledge(0xFE, 4);
    EXPECT_EQ(SERVICE_36(doc(transferData("FE")), nav), UDS_POSITIVE_RESPONSE);
    const auto frames = link.sentFrames();
    ASSERT_EQ(frames.size(), 4u);
    // 1000 bytes make three full blocks of 258 - 2 = 256, together 768, and a rest of 232.
    const std::size_t sizes[] = {256, 256, 256, 232};
    const std::uint8_t counters[] = {0xFE, 0xFF, 0x00, 0x01};
    std::size_t offset = 0;
    for (std::size_t k = 0; k < 4; ++k) {
        Bytes expected = {0x36, counters[k]};
        expected.insert(expected.end(), data.begin() + static_cast<long>(offset),
                        data.begin() + static_cast<long>(offset + sizes[k]));
        EXPECT_EQ(frames[k], expected) << "block " << k;
        offset += sizes[k];
    }
    // Both values end at the image length, so the header bytes of the blocks are not counted.
    EXPECT_EQ(nav.Progress.load(), 1000);
    EXPECT_EQ(progressEvents.load(), 1000);
    // Between blocks the record shows 76 and the counter only; after the last one the answer as received.
    const auto rx = tracesTagged("RX");
    ASSERT_EQ(rx.size(), 4u);
    EXPECT_EQ(rx[0], (TraceRecord{"RX", 3, {0x76, 0xFE, 0x00}}));
    EXPECT_EQ(rx[3], (TraceRecord{"RX", 3, {0x76, 0x01, 0xAA}}));
    EXPECT_EQ(tracesTagged("TX")[3].length, 234);
}

TEST_F(Transfer, ExactMultipleHasNoShortBlockAndWaitsAreFixed) {
    prepare(512, 258);
    acknowledge(0x01, 2);
    EXPECT_EQ(SERVICE_36(doc(transferData("01")), nav), UDS_POSITIVE_RESPONSE);
    const auto sent = link.sent();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].bytes.size(), 258u);
    EXPECT_EQ(sent[1].bytes.size(), 258u);
    // 100 ms before the first block, 5 ms answer, 3 ms between blocks, 200 ms after the last.
    EXPECT_EQ(sent[0].at, 100);
    EXPECT_EQ(sent[1].at, 108);
    EXPECT_EQ(clock.now, 313);
}

// The 3 ms between blocks belong to the CAN link's pacing; over a link that
// acknowledges each message (DoIP) the next block follows its answer at once.
// The waits around the transfer and what the records show are the same on both.
TEST_F(Transfer, OnlyCanPausesBetweenBlocks) {
    struct Case {
        std::size_t linkMax;  // 0: the CAN link as it is
        std::int64_t between;
    } cases[] = {{0, 3}, {std::size_t{1} << 20, 0}};
    for (const auto& c : cases) {
        if (c.linkMax) link.acknowledging(c.linkMax);
        prepare(3 * 256, 258);
        traces.clear();
        acknowledge(0x01, 3);
        const std::int64_t start = clock.now;
        const std::size_t before = link.sent().size();
        EXPECT_EQ(SERVICE_36(doc(transferData("01")), nav), UDS_POSITIVE_RESPONSE);
        const auto all = link.sent();
        ASSERT_EQ(all.size() - before, 3u);
        const Sent* sent = all.data() + before;
        EXPECT_EQ(sent[0].at - start, 100) << c.linkMax;
        EXPECT_EQ(sent[1].at - sent[0].at, 5 + c.between) << c.linkMax;
        EXPECT_EQ(sent[2].at - sent[1].at, 5 + c.between) << c.linkMax;
        EXPECT_EQ(clock.now - sent[2].at, 5 + 200) << c.linkMax;
        const auto rx = tracesTagged("RX");
        ASSERT_EQ(rx.size(), 3u);
        EXPECT_EQ(rx[0], (TraceRecord{"RX", 3, {0x76, 0x01, 0x00}})) << c.linkMax;
        EXPECT_EQ(rx[2], (TraceRecord{"RX", 3, {0x76, 0x03, 0xAA}})) << c.linkMax;
    }
}

TEST_F(Transfer, OptionalBytesLengthenOnlyTheFirstBlock) {
    prepare(6, 5);  // three data bytes per block
    acknowledge(0x01, 2);
    EXPECT_EQ(SERVICE_36(doc(transferData("01", optionalBytes({{2, "EE"}}))), nav), UDS_POSITIVE_RESPONSE);
    // The first frame has six bytes although the block length is 5: EE pushes the data back
    // without taking the place of a data byte.
    EXPECT_EQ(link.sentFrames(), (std::vector<Bytes>{{0x36, 0x01, 0xEE, data[0], data[1], data[2]},
                                                     {0x36, 0x02, data[3], data[4], data[5]}}));
}

// An image of 600 bytes needs three blocks, so one new frame per case shows that the transfer
// stopped at the first bad answer. In the first case counter 05 comes back for block 01.
TEST_F(Transfer, BadAnswersEndTheTransfer) {
    struct Case {
        std::vector<Answer> answers;
        Line line;
        std::size_t rxRecords;
    } cases[] = {
        {{{5, {0x76, 0x05}}}, {"WRONG sequence number RESPONSE", LINE_ERROR}, 1},
        {{{5, {0x75, 0x01}}}, {"WRONG RESPONSE", LINE_ERROR}, 1},
        {{{5, {0x7F, 0x36, 0x73}}}, {"Transfer(Wrong block sequence counter)", LINE_ERROR}, 1},
        {{}, {"NO RESPONSE", LINE_ERROR}, 1},
        // A pending answer is waited out without a record.
        {{{5, {0x7F, 0x36, 0x78}}, {10, {0x75, 0x01}}}, {"WRONG RESPONSE", LINE_ERROR}, 1},
    };
    for (const auto& c : cases) {
        prepare(600, 258);
        traces.clear();
        // An empty list means that the block gets no answer; even this silence leaves one RX
        // record.
        link.then(c.answers);
        const std::size_t before = link.sentFrames().size();
        EXPECT_EQ(SERVICE_36(doc(transferData("01")), nav), UDS_NEGATIVE_RESPONSE);
        EXPECT_EQ(link.sentFrames().size() - before, 1u);
        EXPECT_EQ(lines.back(), c.line);
        EXPECT_EQ(tracesTagged("RX").size(), c.rxRecords);
    }
}

// Progress counts a block once its answer is taken, never before: a job that
// fails at a block reports only the bytes the ECU acknowledged.
TEST_F(Transfer, ProgressCountsOnlyAcknowledgedBlocks) {
    const std::string why = "PassThruWriteMsgs failed with status 9: transmit timed out on can0";
    struct Case {
        std::string name;
        std::vector<Answer> third;  // the answers to the third block
        bool sendFails;             // the third block's send fails instead
        Line line;
        std::string response = "";  // the service's Response element
    } cases[] = {
        {"acknowledged", {{5, {0x76, 0x03}}}, false, {"Transfer", LINE_PLAIN}},
        {"refused", {{5, {0x7F, 0x36, 0x72}}}, false, {"Transfer(General programming failure)", LINE_ERROR}},
        {"wrong counter", {{5, {0x76, 0x07}}}, false, {"WRONG sequence number RESPONSE", LINE_ERROR}},
        {"wrong answer", {{5, {0x75, 0x03}}}, false, {"WRONG RESPONSE", LINE_ERROR}},
        {"no answer", {}, false, {"NO RESPONSE", LINE_ERROR}},
        {"pending, then refused", {{5, {0x7F, 0x36, 0x78}}, {10, {0x7F, 0x36, 0x31}}}, false,
         {"Transfer(Request out of range)", LINE_ERROR}},
        {"not sent", {}, true, {why, LINE_ERROR}},
        // The project's own check of the answer refuses it: no line, not counted either.
        {"answer check", {{5, {0x76, 0x03, 0xBB}}}, false, {"Transfer", LINE_PLAIN},
         "<Response>" + optionalBytes({{2, "AA"}}) + "</Response>"},
    };
    for (const auto& c : cases) {
        prepare(1000, 258);  // blocks of 256, 256, 256 and 232 bytes
        nav.Progress.store(0);
        progressEvents = 0;
        lines.clear();
        traces.clear();
        // Progress as each block's answer is awaited: only the blocks before it.
        std::vector<std::int32_t> atRead;
        auto note = [&] { atRead.push_back(nav.Progress.load()); };
        link.then({{5, {0x76, 0x01, 0xAA}}}, note);
        link.then({{5, {0x76, 0x02, 0xAA}}}, [&] {
            note();
            if (c.sendFails) link.failNextSend(why);
        });
        const bool flashed = c.name == "acknowledged";
        if (!c.sendFails) link.then(c.third, note);
        if (flashed) link.then({{5, {0x76, 0x04}}}, note);
        const std::size_t before = link.sentFrames().size();

        const std::string transfer = service("36H",
                                             "<Request><BlockSequenceCounter>01</BlockSequenceCounter>"
                                             "<SuppressPositiveResponse>false</SuppressPositiveResponse></Request>" +
                                                 c.response,
                                             "Transfer");
        EXPECT_EQ(SERVICE_36(doc(transfer), nav), flashed ? UDS_POSITIVE_RESPONSE : UDS_NEGATIVE_RESPONSE) << c.name;
        const std::int32_t expected = flashed ? 1000 : 512;
        EXPECT_EQ(nav.Progress.load(), expected) << c.name;
        EXPECT_EQ(progressEvents.load(), expected) << c.name;
        const std::size_t sent = link.sentFrames().size() - before;
        std::vector<std::int32_t> counted = {0, 256, 512, 768};
        counted.resize(sent);
        EXPECT_EQ(atRead, counted) << c.name;
        EXPECT_EQ(lines.back(), c.line) << c.name;
        // A TX record for each block that went out, and only for those.
        EXPECT_EQ(tracesTagged("TX").size(), sent) << c.name;
        EXPECT_EQ(sent, flashed ? 4u : c.sendFails ? 2u : 3u) << c.name;
    }
}

// Lengths 0 and 2 leave no room for data behind the two header bytes, and 4096 and 5000 lie above
// 4095, the largest block the next test sends. The error line names the refused length.
TEST_F(Transfer, UnusableBlockLengthSendsNothing) {
    for (std::uint16_t blockLength : {std::uint16_t{0}, std::uint16_t{2}, std::uint16_t{4096}, std::uint16_t{5000}}) {
        prepare(100, blockLength);
        EXPECT_EQ(SERVICE_36(doc(transferData("01")), nav), UDS_NEGATIVE_RESPONSE);
        EXPECT_EQ(lines.back().status, LINE_ERROR);
        EXPECT_NE(lines.back().text.find(std::to_string(blockLength)), std::string::npos);
    }
    EXPECT_TRUE(link.sentFrames().empty());
}

TEST_F(Transfer, LargestBlockFillsTheBufferAndOptionalBytesThatWouldOverrunItAreRefused) {
    prepare(4093, 4095);
    acknowledge(0x01, 1);
    EXPECT_EQ(SERVICE_36(doc(transferData("01")), nav), UDS_POSITIVE_RESPONSE);
    EXPECT_EQ(link.sentFrames().back().size(), 4095u);

    // One optional byte would lengthen the block to 4096, so the service refuses before sending:
    // the count stays at the one frame of the first transfer. The job data from prepare is still
    // in place.
    EXPECT_EQ(SERVICE_36(doc(transferData("01", optionalBytes({{2, "EE"}}))), nav), UDS_NEGATIVE_RESPONSE);
    EXPECT_EQ(link.sentFrames().size(), 1u);
    EXPECT_EQ(notes.messages().size(), 1u);
}

// Over a wide link a block is as large as granted, up to what the link carries.
TEST_F(Transfer, OverAWideLinkBlocksAreAsLargeAsGrantedUpToTheLink) {
    struct Case {
        std::size_t linkMax;
        std::uint32_t granted;
        std::size_t length;
        std::vector<std::size_t> frames;
    } cases[] = {
        {std::size_t{1} << 20, 0x10002, 2 * 65536 + 100, {65538, 65538, 102}},
        {5000, 0x10002, 9000, {5000, 4004}},
        {5000, 0xFFFFFFFF, 4998, {5000}},
    };
    for (const auto& c : cases) {
        link.acknowledging(c.linkMax);
        prepare(c.length, 0);
        nav.job.data_length_36 = c.granted;
        nav.Progress.store(0);
        const std::size_t before = link.sentFrames().size();
        acknowledge(0x01, static_cast<int>(c.frames.size()));
        EXPECT_EQ(SERVICE_36(doc(transferData("01")), nav), UDS_POSITIVE_RESPONSE);
        const auto frames = link.sentFrames();
        ASSERT_EQ(frames.size() - before, c.frames.size());
        Bytes sent;
        for (std::size_t k = 0; k < c.frames.size(); ++k) {
            const Bytes& f = frames[before + k];
            EXPECT_EQ(f.size(), c.frames[k]);
            EXPECT_EQ(f[1], static_cast<std::uint8_t>(k + 1));
            sent.insert(sent.end(), f.begin() + 2, f.end());
        }
        EXPECT_EQ(sent, data);
        EXPECT_EQ(nav.Progress.load(), static_cast<std::int32_t>(c.length));
        EXPECT_EQ(tracesTagged("TX").back().length, c.frames.back());
    }
    // Nothing usable is refused as on CAN.
    for (std::uint32_t granted : {0u, 2u}) {
        prepare(100, 0);
        nav.job.data_length_36 = granted;
        const std::size_t before = link.sentFrames().size();
        EXPECT_EQ(SERVICE_36(doc(transferData("01")), nav), UDS_NEGATIVE_RESPONSE);
        EXPECT_EQ(lines.back(), (Line{"Transfer Data: no usable block length (" + std::to_string(granted) + ")", LINE_ERROR}));
        EXPECT_EQ(link.sentFrames().size(), before);
    }
}

// A missing file fails without an error box, while a file shorter than code_length, here 100 bytes
// against 101, raises one. An aborted link ends with a plain line, not an error line. Calling
// prepare again puts back the fields that the step before changed.
TEST_F(Transfer, MissingShortOrAbortedSegments) {
    prepare(100, 258);
    nav.job.file_path = (folder / "absent.bin").string();
    EXPECT_EQ(SERVICE_36(doc(transferData("01")), nav), UDS_NEGATIVE_RESPONSE);
    EXPECT_TRUE(notes.messages().empty());

    prepare(100, 258);
    nav.job.code_length = 101;
    EXPECT_EQ(SERVICE_36(doc(transferData("01")), nav), UDS_NEGATIVE_RESPONSE);
    ASSERT_EQ(notes.messages().size(), 1u);
    EXPECT_EQ(notes.messages()[0].caption, "Error!");

    prepare(100, 258);
    link.abort();
    EXPECT_EQ(SERVICE_36(doc(transferData("01")), nav), UDS_NEGATIVE_RESPONSE);
    EXPECT_EQ(lines.back(), (Line{"Not Fully Passed", LINE_PLAIN}));
    EXPECT_TRUE(link.sentFrames().empty());
}

TEST_F(Transfer, ABlockTheInterfaceRefusesIsNamedAfterNotFullyPassed) {
    prepare(100, 258);
    link.refuseSends("PassThruWriteMsgs failed with status 16: transmit queue full");
    EXPECT_EQ(SERVICE_36(doc(transferData("01")), nav), UDS_NEGATIVE_RESPONSE);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(std::vector<Line>(lines.end() - 2, lines.end()),
              (std::vector<Line>{{"Not Fully Passed", LINE_PLAIN},
                                 {"PassThruWriteMsgs failed with status 16: transmit queue full", LINE_ERROR}}));
}

// With the positive response suppressed, silence counts as success and leaves no RX record.
// Without that element an answer is expected, so silence fails the service. Request Upload
// succeeds without sending a frame or raising a line.
TEST_F(Download, TransferExitAndUpload) {
    link.thenSilence();
    EXPECT_EQ(SERVICE_37(
                  doc(service("37H", "<Request><SuppressPositiveResponse>true</SuppressPositiveResponse></Request>")),
                  nav),
              UDS_POSITIVE_RESPONSE);
    EXPECT_EQ(traceTags(), (std::vector<std::string>{"TX"}));

    link.then({{5, {0x77}}});
    EXPECT_EQ(SERVICE_37(doc(service("37H", "<Request>" + optionalBytes({{1, "01"}}) + "</Request>")), nav),
              UDS_POSITIVE_RESPONSE);
    EXPECT_EQ(link.sentFrames().back(), (Bytes{0x37, 0x01}));
    link.thenSilence();
    EXPECT_EQ(SERVICE_37(doc(service("37H", "")), nav), UDS_NEGATIVE_RESPONSE);
    EXPECT_EQ(lines.back(), (Line{"NO RESPONSE", LINE_ERROR}));

    const std::size_t sent = link.sentFrames().size();
    lines.clear();
    EXPECT_EQ(procedure(service("35H", "<Request/>")), PROGRAMMING_SUCCESS);
    EXPECT_EQ(link.sentFrames().size(), sent);
    EXPECT_TRUE(lines.empty());
}

}  // namespace
}  // namespace enginetest
