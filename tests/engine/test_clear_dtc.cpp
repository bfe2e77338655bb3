// Clear Diagnostic Information (14): the group of DTCs as the request's three
// bytes, the answer judged by the common exchange and its first byte.
#include "tests/engine/EngineFixture.h"

namespace enginetest {
namespace {

using ClearDtc = EngineTest;

std::string clear(const std::string& group, const std::string& extra = "") {
    return service("14H", "<Request><GroupOfDTC>" + group + "</GroupOfDTC></Request>" + extra, "Clear DTCs");
}

TEST_F(ClearDtc, SendsTheGroupAndJudgesTheAnswer) {
    struct Case {
        const char* what;
        std::string element;
        std::vector<Answer> answers;
        Bytes frame;
        UDSResponse result;
        std::vector<Line> lines;
    } cases[] = {
        {"all groups", clear("FFFFFF"), {{5, {0x54}}}, {0x14, 0xFF, 0xFF, 0xFF}, PROGRAMMING_SUCCESS,
         {{"Clear DTCs", LINE_PLAIN}}},
        {"a group written short, with 0x", clear(" 0x100 "), {{5, {0x54}}}, {0x14, 0x00, 0x01, 0x00},
         PROGRAMMING_SUCCESS, {{"Clear DTCs", LINE_PLAIN}}},
        {"pending, then positive", clear("FFFF33"), {{5, {0x7F, 0x14, 0x78}}, {300, {0x54}}},
         {0x14, 0xFF, 0xFF, 0x33}, PROGRAMMING_SUCCESS, {{"Clear DTCs", LINE_PLAIN}}},
        {"refused group", clear("123456"), {{5, {0x7F, 0x14, 0x31}}}, {0x14, 0x12, 0x34, 0x56}, PROGRAMMING_FAILED,
         {{"Clear DTCs", LINE_PLAIN}, {"Clear DTCs(Request out of range)", LINE_ERROR}}},
        {"answer of another kind", clear("FFFFFF"), {{5, {0x50, 0x03}}}, {0x14, 0xFF, 0xFF, 0xFF},
         PROGRAMMING_FAILED, {{"Clear DTCs", LINE_PLAIN}, {"WRONG RESPONSE", LINE_ERROR}}},
        {"no answer", clear("FFFFFF"), {}, {0x14, 0xFF, 0xFF, 0xFF}, PROGRAMMING_FAILED,
         {{"Clear DTCs", LINE_PLAIN}, {"NO RESPONSE", LINE_ERROR}}},
        {"response bytes checked",
         clear("FFFFFF", "<Response>" + optionalBytes({{0, "54"}, {1, "00"}}) + "</Response>"),
         {{5, {0x54, 0x01}}}, {0x14, 0xFF, 0xFF, 0xFF}, PROGRAMMING_FAILED, {{"Clear DTCs", LINE_PLAIN}}},
    };
    for (const auto& c : cases) {
        lines.clear();
        traces.clear();
        link.then(c.answers);
        const std::size_t before = link.sentFrames().size();
        EXPECT_EQ(procedure(c.element), c.result) << c.what;
        const auto all = link.sentFrames();
        EXPECT_EQ(std::vector<Bytes>(all.begin() + static_cast<long>(before), all.end()), std::vector<Bytes>{c.frame})
            << c.what;
        EXPECT_EQ(lines, c.lines) << c.what;
        ASSERT_FALSE(traces.empty()) << c.what;
        EXPECT_EQ(traces.front(), (TraceRecord{"TX", 4, c.frame})) << c.what;
        EXPECT_EQ(traces.back().tag, "RX") << c.what;
    }
    EXPECT_TRUE(notes.messages().empty());
}

TEST_F(ClearDtc, ABadOrMissingGroupSendsNothing) {
    struct Case {
        std::string element;
        std::string box;  // empty: the start line is repeated instead
    } cases[] = {
        {clear("1000000"), "Error: GroupOfDTC \"1000000\" is too large"},
        {clear("FFFFFG"), "Error: GroupOfDTC \"FFFFFG\" is not hexadecimal"},
        {service("14H", "<Request></Request>", "Clear DTCs"), "Error: Request/GroupOfDTC is missing"},
        {service("14H", "", "Clear DTCs"), ""},
    };
    for (const auto& c : cases) {
        notes.clear();
        lines.clear();
        EXPECT_EQ(procedure(c.element), PROGRAMMING_FAILED) << c.element;
        if (c.box.empty()) {
            EXPECT_TRUE(notes.messages().empty()) << c.element;
            EXPECT_EQ(lines, (std::vector<Line>{{"Clear DTCs", LINE_PLAIN}, {"Clear DTCs", LINE_PLAIN}}));
        } else {
            EXPECT_EQ(notes.texts(), std::vector<std::string>{c.box}) << c.element;
        }
    }
    EXPECT_TRUE(link.sentFrames().empty());
}

}  // namespace
}  // namespace enginetest
