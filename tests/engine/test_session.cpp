// Session and control services: frames per service and the differences
// between them.
#include <chrono>
#include <thread>

#include "tests/engine/EngineFixture.h"

namespace enginetest {
namespace {

using Session = EngineTest;

std::string request(const std::string& body) { return "<Request>" + body + "</Request>"; }
// Some services insist on this element even when its value is false, so the tests write it out
// instead of leaving it away.
const std::string kSprFalse = "<SuppressPositiveResponse>false</SuppressPositiveResponse>";
const std::string kSprTrue = "<SuppressPositiveResponse>true</SuppressPositiveResponse>";

// Only the frames sent are compared here; the outcome of each procedure is ignored. An empty frame
// list means that the service must send nothing.
TEST_F(Session, FramesSentPerService) {
    struct Case {
        const char* what;
        std::string element;
        std::vector<Bytes> frames;
    } cases[] = {
        {"10 optional bytes only when suppressed",
         service("10H", request("<SessionType>02</SessionType>" + kSprFalse + optionalBytes({{2, "AA"}}))),
         {{0x10, 0x02}}},
        {"10 suppressed",
         service("10H", request("<SessionType>02</SessionType>" + kSprTrue + optionalBytes({{2, "AA"}}))),
         {{0x10, 0x02, 0xAA}}},
        // The byte at 1 gives way to the session type but still counts; nothing wrote position 3.
        {"10 suppressed, optional byte at 1 replaced",
         service("10H", request("<SessionType>02</SessionType>" + kSprTrue + optionalBytes({{1, "11"}, {2, "AA"}}))),
         {{0x10, 0x02, 0xAA, 0x00}}},
        {"10 without parameter sends nothing", service("10H", request(kSprFalse)), {}},
        {"11 optional bytes always",
         service("11H", request("<ResetType>01</ResetType>" + optionalBytes({{2, "01"}}))),
         {{0x11, 0x01, 0x01}}},
        {"11 without Request sends nothing", service("11H", ""), {}},
        {"28 optional bytes only when suppressed",
         service("28H", request("<SessionType>03</SessionType>" + kSprFalse + optionalBytes({{2, "01"}}))),
         {{0x28, 0x03}}},
        {"28 suppressed",
         service("28H", request("<SessionType>03</SessionType>" + kSprTrue + optionalBytes({{2, "01"}}))),
         {{0x28, 0x03, 0x01}}},
        {"3E without parameter", service("3EH", request("")), {{0x3E}}},
        {"3E never applies optional bytes",
         service("3EH", request("<SessionType>00</SessionType>" + optionalBytes({{2, "01"}}))),
         {{0x3E, 0x00}}},
        {"85 sub-function sent as written", service("85H", request("<SessionType>02</SessionType>")), {{0x85, 0x02}}},
        {"85 without parameter", service("85H", request("")), {{0x85}}},
    };
    for (const auto& c : cases) {
        // The answer only lets the service finish. Cases that send nothing get none, so no unused
        // answer is left over for the next case.
        if (!c.frames.empty()) link.then({{1, {0x40}}});
        const std::size_t before = link.sentFrames().size();
        procedure(c.element);
        const auto all = link.sentFrames();
        // The link also holds the frames of earlier cases, so the comparison starts at the count
        // taken before the call.
        EXPECT_EQ(std::vector<Bytes>(all.begin() + static_cast<long>(before), all.end()), c.frames) << c.what;
    }
}

// 10H and 28H fail here for want of SuppressPositiveResponse, 3EH and 85H for want of the whole
// Request. The repeated start line is the only sign of it: there is no error line and no message
// box.
TEST_F(Session, MissingRequiredElementRepeatsTheStartLineAndSendsNothing) {
    for (const std::string& element : {service("10H", request("<SessionType>03</SessionType>"), "Session"),
                                       service("28H", request("<SessionType>03</SessionType>"), "Session"),
                                       service("3EH", "", "Session"), service("85H", "", "Session")}) {
        lines.clear();
        EXPECT_EQ(procedure(element), PROGRAMMING_FAILED) << element;
        EXPECT_EQ(lines, (std::vector<Line>{{"Session", LINE_PLAIN}, {"Session", LINE_PLAIN}})) << element;
    }
    EXPECT_TRUE(link.sentFrames().empty());
    EXPECT_TRUE(notes.messages().empty());
}

TEST_F(Session, SessionControlComparesTheTwoProjectValues) {
    // The ECU confirms session 02, just as requested, yet the service fails because the project's
    // Response names 03. The result depends on the two project values, not on the answer's second
    // byte. The trace shows that the answer did arrive.
    link.then({{5, {0x50, 0x02}}});
    const std::string element = service("10H", request("<SessionType>02</SessionType>" + kSprFalse) +
                                                   "<Response><SessionType>03</SessionType></Response>");
    EXPECT_EQ(SERVICE_10(doc(element), nav), UDS_NEGATIVE_RESPONSE);
    EXPECT_EQ(traces.back(), (TraceRecord{"RX", 2, {0x50, 0x02}}));
    EXPECT_EQ(lineTexts(), (std::vector<std::string>{"Step"}));
}

TEST_F(Session, SessionControlChecksResponseBytesWhenAskedTo) {
    const std::string element = service(
        "10H", request("<SessionType>02</SessionType>" + kSprFalse) +
                   "<Response><SessionType>02</SessionType><SessionParameterRecord>true</SessionParameterRecord>" +
                   optionalBytes({{2, "00"}, {3, "32"}}) + "</Response>");
    link.then({{5, {0x50, 0x02, 0x00, 0x32}}});
    EXPECT_EQ(SERVICE_10(doc(element), nav), UDS_POSITIVE_RESPONSE);
    // Same answer except at index 3, where 19 stands against the expected 32.
    link.then({{5, {0x50, 0x02, 0x00, 0x19}}});
    EXPECT_EQ(SERVICE_10(doc(element), nav), UDS_NEGATIVE_RESPONSE);
    EXPECT_EQ(lineTexts().size(), 2u);  // only the start lines
}

TEST_F(Session, SuppressedAnswerSucceedsOnSilence) {
    // 10H traces whatever came, the others do not.
    link.thenSilence();
    EXPECT_EQ(SERVICE_10(doc(service("10H", request("<SessionType>02</SessionType>" + kSprTrue))), nav),
              UDS_POSITIVE_RESPONSE);
    EXPECT_EQ(traceTags(), (std::vector<std::string>{"TX", "RX"}));
    // Silence is traced as a record of length zero, so 10H leaves an RX entry even when nothing
    // was received.
    EXPECT_EQ(traces.back(), (TraceRecord{"RX", 0, {}}));

    traces.clear();
    link.thenSilence();
    EXPECT_EQ(SERVICE_28(doc(service("28H", request("<SessionType>03</SessionType>" + kSprTrue))), nav),
              UDS_POSITIVE_RESPONSE);
    EXPECT_EQ(traceTags(), (std::vector<std::string>{"TX"}));

    // A negative answer still fails a suppressed request.
    link.then({{5, {0x7F, 0x28, 0x31}}});
    EXPECT_EQ(SERVICE_28(doc(service("28H", request("<SessionType>03</SessionType>" + kSprTrue), "Comm")), nav),
              UDS_NEGATIVE_RESPONSE);
    // The text for code 31 is put in brackets after the service name, here Comm.
    EXPECT_EQ(lines.back(), (Line{"Comm(Request out of range)", LINE_ERROR}));
}

// Unlike 10H, 3EH or 85H with a missing element, 28H without Request does not stop at the repeated
// start line. It sends nothing and still ends with the error line for a missing answer.
TEST_F(Session, CommunicationControlWithoutRequestFindsNoAnswer) {
    EXPECT_EQ(procedure(service("28H", "")), PROGRAMMING_FAILED);
    EXPECT_TRUE(link.sentFrames().empty());
    EXPECT_EQ(lines.back(), (Line{"NO RESPONSE", LINE_ERROR}));
}

TEST_F(Session, EcuResetWaitsGapAndASecondBeforeTheNextService) {
    // Both answers are scripted up front because one procedure call runs both services.
    link.then({{5, {0x51, 0x01}}});
    link.then({{5, {0x7E, 0x00}}});
    EXPECT_EQ(
        procedure(service("11H", request("<ResetType>01</ResetType>") + "<ServiceGapTimeout>200</ServiceGapTimeout>") +
                  service("3EH", request("<SessionType>00</SessionType>"))),
        PROGRAMMING_SUCCESS);
    // The times give 1220 ms between the two requests. The answer's own 5 ms adds nothing to the
    // sum, as it falls within the fixed pauses.
    const auto sent = link.sent();
    ASSERT_EQ(sent.size(), 2u);
    // 10 ms pause after sending and before reading, then 200 ms gap and 1000 ms.
    EXPECT_EQ(sent[1].at - sent[0].at, 20 + 200 + 1000);
}

// Tester Present, Communication Control and Control DTC Setting included:
// every request of a procedure goes to the job's ECU, none to the
// functional address (only the keep-alive's does).
TEST_F(Session, EveryRequestGoesToTheEcusPhysicalAddress) {
    std::string xml;
    for (const char* sid : {"10H", "11H", "28H", "3EH", "85H"})
        xml += service(sid, request("<SessionType>01</SessionType><ResetType>01</ResetType>" + kSprTrue));
    for (int i = 0; i < 5; ++i) link.thenSilence();
    EXPECT_EQ(procedure(xml), PROGRAMMING_SUCCESS);
    EXPECT_EQ(link.sentFrames().size(), 5u);
    EXPECT_EQ(link.addressing(), std::vector<Addressing>(5, Addressing::Physical));
}

// Engines side by side each wait on their own clock: one on a simulated
// clock, one on real time (its default), and neither's waits move the other's.
TEST_F(Session, EachEngineWaitsOnItsOwnClock) {
    ScriptedLink otherLink;
    UDSNavigator onTime{otherLink, otherLink};
    const auto element =
        doc(service("3EH", request("<SessionType>00</SessionType>") + "<ServiceGapTimeout>150</ServiceGapTimeout>"));
    otherLink.then({{5, {0x7E, 0x00}}});
    link.then({{5, {0x7E, 0x00}}});
    const std::int64_t before = clock.now;
    const auto start = std::chrono::steady_clock::now();
    UDSResponse onTimeResult = UDS_NEGATIVE_RESPONSE;
    std::thread other([&] { onTimeResult = SERVICE_3E(element, onTime); });
    EXPECT_EQ(SERVICE_3E(element, nav), UDS_POSITIVE_RESPONSE);
    other.join();
    EXPECT_EQ(onTimeResult, UDS_POSITIVE_RESPONSE);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(150)) << "the gap took real time";
    EXPECT_EQ(clock.now - before, 5 + 150) << "the answer, then the gap, on the simulated clock alone";
}

TEST_F(Session, EachEngineTalksOverTheLinkItWasGiven) {
    ScriptedLink otherLink;
    UDSNavigator other{otherLink, otherLink, otherLink.clock};
    otherLink.thenSilence();
    link.thenSilence();
    const auto element = doc(service("10H", request("<SessionType>03</SessionType>" + kSprTrue)));

    SERVICE_10(element, other);
    EXPECT_EQ(otherLink.sentFrames(), (std::vector<Bytes>{{0x10, 0x03}}));
    EXPECT_TRUE(link.sentFrames().empty());

    SERVICE_10(element, nav);
    EXPECT_EQ(link.sentFrames(), (std::vector<Bytes>{{0x10, 0x03}}));
    EXPECT_EQ(otherLink.sentFrames().size(), 1u);

    // An abort reaches the link of its own engine only.
    other.abortJob();
    EXPECT_EQ(otherLink.aborts(), 1);
    EXPECT_EQ(link.aborts(), 0);
    nav.abortJob();
    EXPECT_EQ(link.aborts(), 1);
    EXPECT_EQ(otherLink.aborts(), 1);
}

}  // namespace
}  // namespace enginetest
