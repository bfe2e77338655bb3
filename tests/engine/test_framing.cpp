// Dispatch and what every service shares: pending answers, negative answers,
// "NO RESPONSE", optional bytes, the gap wait and the error box.
#include "tests/engine/EngineFixture.h"

namespace enginetest {
namespace {

const std::string kSession03 = service(
    "10H", "<Request><SessionType>03</SessionType><SuppressPositiveResponse>false</SuppressPositiveResponse></Request>",
    "Extended session");
const std::string kTester = service("3EH", "<Request><SessionType>00</SessionType></Request>", "Tester present");

using Framing = EngineTest;

// Quotes around the SID are removed before the lookup, since findService itself does not find
// quoted text. "3eH", " 3EH" and an element without a SID are passed over without a frame, a line
// or a failure, so two answers are enough for the five elements.
TEST_F(Framing, DispatchTrimsQuotesAndPassesOverUnknownIdentifiers) {
    link.then({{5, {0x50, 0x03}}});
    link.then({{5, {0x7E, 0x00}}});
    const std::string quoted = service("\"10H\"",
                                       "<Request><SessionType>03</SessionType><SuppressPositiveResponse>"
                                       "false</SuppressPositiveResponse></Request>");
    const std::string skipped = service("3eH", "<Request><SessionType>00</SessionType></Request>") +
                                service(" 3EH", "<Request><SessionType>00</SessionType></Request>") +
                                "<Services><Service_Process_Name>no SID</Service_Process_Name></Services>";
    EXPECT_EQ(procedure(quoted + skipped + kTester), PROGRAMMING_SUCCESS);
    EXPECT_EQ(link.sentFrames(), (std::vector<Bytes>{{0x10, 0x03}, {0x3E, 0x00}}));
    EXPECT_EQ(lineTexts(), (std::vector<std::string>{"Step", "Tester present"}));
}

// An empty list is a procedure with nothing to do and succeeds; a missing one, passed as nullopt,
// fails, but without a message box.
TEST_F(Framing, EmptyProcedureSucceedsAndMissingListFails) {
    EXPECT_EQ(nav.programming(ServiceList{}), PROGRAMMING_SUCCESS);
    EXPECT_EQ(nav.programming(std::nullopt), PROGRAMMING_FAILED);
    EXPECT_TRUE(link.sentFrames().empty());
    EXPECT_TRUE(lines.empty());
    EXPECT_TRUE(notes.messages().empty());
}

// The single frame shows that Tester Present never started after the refusal. The refused step
// leaves two lines, its plain start line and then the error line that repeats the name with the
// reason in brackets.
TEST_F(Framing, NegativeServiceEndsTheProcedure) {
    link.then({{5, {0x7F, 0x10, 0x22}}});
    EXPECT_EQ(procedure(kSession03 + kTester), PROGRAMMING_FAILED);
    EXPECT_EQ(link.sentFrames(), (std::vector<Bytes>{{0x10, 0x03}}));
    EXPECT_EQ(lines, (std::vector<Line>{{"Extended session", LINE_PLAIN},
                                        {"Extended session(Conditions not correct)", LINE_ERROR}}));
    EXPECT_EQ(traces.back(), (TraceRecord{"RX", 3, {0x7F, 0x10, 0x22}}));
}

// 7F 10 78 announces that the answer is still to come, so the service keeps reading, and the final
// 50 03 may follow 4000 ms later.
TEST_F(Framing, PendingAnswersAreWaitedOutAndTraced) {
    link.then({{5, {0x7F, 0x10, 0x78}}, {4000, {0x50, 0x03}}});
    EXPECT_EQ(SERVICE_10(doc(kSession03), nav), UDS_POSITIVE_RESPONSE);
    EXPECT_EQ(traces, (std::vector<TraceRecord>{
                          {"TX", 2, {0x10, 0x03}}, {"RX", 3, {0x7F, 0x10, 0x78}}, {"RX", 2, {0x50, 0x03}}}));
}

TEST_F(Framing, PendingAnswersForeverEndAtTheServicesLimit) {
    struct Case {
        std::string extra;  // inside the service element
        std::int64_t limitMs;
        std::string line;
    } cases[] = {
        {"", 120000, "Extended session: the ECU kept answering response-pending (7F 10 78) for 120 s"},
        {"<ResponsePendingTimeout>7500</ResponsePendingTimeout>", 7500,
         "Extended session: the ECU kept answering response-pending (7F 10 78) for 7.5 s"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.limitMs);
        lines.clear();
        traces.clear();
        // One pending answer every 2 s, longer than any limit.
        std::vector<Answer> pending(100, Answer{2000, {0x7F, 0x10, 0x78}});
        pending.front().delayMs = 5;
        link.then(pending);
        const std::int64_t before = clock.now;
        const std::string session = service("10H",
                                            "<Request><SessionType>03</SessionType><SuppressPositiveResponse>false"
                                            "</SuppressPositiveResponse></Request>" + c.extra,
                                            "Extended session");
        EXPECT_EQ(procedure(session), PROGRAMMING_FAILED);
        EXPECT_EQ(lines.back(), (Line{c.line, LINE_ERROR}));
        // Waited the limit from the first pending answer, not a pending read more.
        const std::int64_t waited = clock.now - before;
        EXPECT_GE(waited, c.limitMs);
        EXPECT_LE(waited, c.limitMs + 2000 + 100 + 5);
        // Every pending answer traced once, none twice.
        const std::size_t rx = tracesTagged("RX").size();
        EXPECT_EQ(rx, static_cast<std::size_t>(c.limitMs / 2000 + 1));
        EXPECT_TRUE(notes.messages().empty());
    }
    // Pending answers that end within the limit still succeed.
    std::vector<Answer> someThenAnswer(20, Answer{2000, {0x7F, 0x10, 0x78}});
    someThenAnswer.front().delayMs = 5;
    someThenAnswer.push_back({2000, {0x50, 0x03}});
    link.then(someThenAnswer);
    EXPECT_EQ(SERVICE_10(doc(kSession03), nav), UDS_POSITIVE_RESPONSE);
}

TEST_F(Framing, ALateAnswerOfAnEarlierRequestIsSkippedWithinTheSameWait) {
    // 28 03 01 and 27 01 went out before; their answers may still come.
    const std::string earlier =
        service("28H",
                "<Request><SessionType>03</SessionType><SuppressPositiveResponse>true</SuppressPositiveResponse>" +
                    optionalBytes({{2, "01"}}) + "</Request>",
                "Disable communication") +
        service("27H", "<Request><Requesting/><SecurityLevel>ONE</SecurityLevel></Request>", "Unlock");
    struct Case {
        const char* what;
        std::vector<Answer> answers;
        UDSResponse result;
        std::vector<std::string> infos;
    } cases[] = {
        {"late positive answer of the suppressed 28 03 01",
         {{5, {0x68, 0x03}}, {10, {0x50, 0x03}}},
         UDS_POSITIVE_RESPONSE,
         {"Skipped answer 68 03: it answers service 28H, not 10H"}},
        {"negative answer naming an earlier service",
         {{5, {0x7F, 0x27, 0x78}}, {10, {0x50, 0x03}}},
         UDS_POSITIVE_RESPONSE,
         {"Skipped answer 7F 27 78: it answers service 27H, not 10H"}},
        {"two of them, the answer just within the 50 ms",
         {{5, {0x68, 0x03}}, {10, {0x7F, 0x28, 0x31}}, {30, {0x50, 0x03}}},
         UDS_POSITIVE_RESPONSE,
         {"Skipped answer 68 03: it answers service 28H, not 10H",
          "Skipped answer 7F 28 31: it answers service 28H, not 10H"}},
        {"the answer after the 50 ms the first read had",
         {{30, {0x68, 0x03}}, {50, {0x50, 0x03}}},
         UDS_NEGATIVE_RESPONSE,
         {"Skipped answer 68 03: it answers service 28H, not 10H"}},
        // A service this job never requested: the answer is judged as this service's.
        {"answer naming a service never requested", {{5, {0x7F, 0x31, 0x22}}}, UDS_POSITIVE_RESPONSE, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        link.thenSilence();
        link.then({{5, {0x67, 0x01, 1, 2, 3, 4}}});
        link.then({{5, {0x67, 0x02}}});
        ASSERT_EQ(procedure(earlier), PROGRAMMING_SUCCESS);
        lines.clear();
        traces.clear();
        infos.clear();
        link.then(c.answers);
        const std::int64_t before = clock.now;
        EXPECT_EQ(SERVICE_10(doc(kSession03), nav), c.result);
        EXPECT_EQ(infos, c.infos);
        // Each skipped answer is in the trace, in order, before the service's own.
        const auto rx = tracesTagged("RX");
        ASSERT_GE(rx.size(), c.infos.size());
        for (std::size_t i = 0; i < c.infos.size(); ++i) EXPECT_EQ(rx[i].bytes, c.answers[i].bytes) << i;
        if (c.result == UDS_NEGATIVE_RESPONSE) {
            EXPECT_EQ(lines.back(), (Line{"NO RESPONSE", LINE_ERROR}));
            // Still the one 50 ms wait (after the two 10 ms pauses), then 100 ms before the line.
            EXPECT_EQ(clock.now - before, 170);
        } else {
            EXPECT_EQ(rx.back().bytes, c.answers.back().bytes);
        }
    }
}

TEST_F(Framing, NoResponseIsFollowedByTheInterfacesReason) {
    link.failWith("PassThruReadMsgs failed with status 7: bus-off on can0");
    link.thenSilence();
    EXPECT_EQ(SERVICE_3E(doc(kTester), nav), UDS_NEGATIVE_RESPONSE);
    EXPECT_EQ(lines, (std::vector<Line>{{"Tester present", LINE_PLAIN},
                                        {"NO RESPONSE", LINE_ERROR},
                                        {"PassThruReadMsgs failed with status 7: bus-off on can0", LINE_ERROR}}));
}

// The trace holds what went out: a request the interface did not take is no
// "TX" record, and the interface's reason follows "NO RESPONSE". A request
// whose send was reported failed is not traced even when an answer comes.
TEST_F(Framing, ARequestTheInterfaceDidNotTakeIsNotTracedAsSent) {
    const std::string spr = "<SuppressPositiveResponse>false</SuppressPositiveResponse>";
    const std::string reset = service("11H", "<Request><ResetType>01</ResetType></Request>", "Reset");
    const std::string routine = service(
        "31H", "<Request><RoutineControlType>01</RoutineControlType>" + spr +
                   "<RoutineIdentifier>0203</RoutineIdentifier></Request>", "Routine");
    const std::string read = service("22H", "<Request>" + spr + "<DataIdentifier>F187</DataIdentifier></Request>", "Read");
    const std::string download = service(
        "34H", "<Request>" + spr + "<MemoryAddress><Lenght>4</Lenght></MemoryAddress><MemorySize><Lenght>4</Lenght>"
               "</MemorySize></Request>", "Download");
    const std::string exit = service("37H", "<Request>" + spr + "</Request>", "Exit");
    const std::string why = "PassThruWriteMsgs failed with status 9: transmit timed out on can0";
    struct Case {
        std::string name;
        std::string xml;
        Bytes answer;  // of a frame that went out although the send was reported failed
    } cases[] = {
        {"Extended session", kSession03, {0x50, 0x03}}, {"Reset", reset, {0x51, 0x01}},
        {"Tester present", kTester, {0x7E, 0x00}},      {"Routine", routine, {0x71, 0x01, 0x02, 0x03}},
        {"Read", read, {0x62, 0xF1, 0x87, 0x41}},       {"Download", download, {0x74, 0x20, 0x0F, 0xFF}},
        {"Exit", exit, {0x77}},
    };
    for (const auto& c : cases) {
        lines.clear();
        traces.clear();
        link.failNextSend(why);
        EXPECT_EQ(procedure(c.xml), PROGRAMMING_FAILED) << c.name;
        EXPECT_EQ(traceTags(), (std::vector<std::string>{"RX"})) << c.name;
        EXPECT_EQ(lines, (std::vector<Line>{{c.name, LINE_PLAIN}, {"NO RESPONSE", LINE_ERROR}, {why, LINE_ERROR}}))
            << c.name;

        traces.clear();
        link.failNextSend(why, true);
        link.then({{5, c.answer}});
        procedure(c.xml);
        EXPECT_TRUE(tracesTagged("TX").empty()) << c.name;
        EXPECT_EQ(tracesTagged("RX").back().bytes, c.answer) << c.name;

        // The next request goes out and is traced as ever.
        traces.clear();
        link.then({{5, c.answer}});
        procedure(c.xml);
        ASSERT_EQ(tracesTagged("TX").size(), 1u) << c.name;
        EXPECT_EQ(tracesTagged("TX")[0].bytes, link.sentFrames().back()) << c.name;
    }
}

TEST_F(Framing, OnlyExactThreeByteAnswersOfThisServiceAreNegative) {
    // Four bytes: judged as positive.
    for (const Bytes& answer : {Bytes{0x7F, 0x10, 0x22, 0x00}}) {
        link.then({{5, answer}});
        EXPECT_EQ(SERVICE_10(doc(kSession03), nav), UDS_POSITIVE_RESPONSE);
        EXPECT_EQ(traces.back(), (TraceRecord{"RX", static_cast<std::uint16_t>(answer.size()), answer}));
    }
}

TEST_F(Framing, NegativeLineNamesTheCodeOrSaysNotFound) {
    struct Case {
        Bytes answer;
        std::string line;
    } cases[] = {
        {{0x7F, 0x11, 0x22}, "Reset(Conditions not correct)"},
        {{0x7F, 0x11, 0x15}, "Reset(Error code not found)"},
    };
    const std::string reset = service("11H", "<Request><ResetType>01</ResetType></Request>", "Reset");
    for (const auto& c : cases) {
        lines.clear();
        link.then({{5, c.answer}});
        const std::int64_t before = clock.now;
        EXPECT_EQ(SERVICE_11(doc(reset), nav), UDS_NEGATIVE_RESPONSE);
        EXPECT_EQ(lines.back(), (Line{c.line, LINE_ERROR}));
        // 10 ms after sending, 10 ms before the read (the answer is in by then), 100 ms before the line.
        EXPECT_EQ(clock.now - before, 120);
    }
}

TEST_F(Framing, SilenceGivesNoResponse) {
    link.thenSilence();
    EXPECT_EQ(SERVICE_3E(doc(kTester), nav), UDS_NEGATIVE_RESPONSE);
    EXPECT_EQ(lines.back(), (Line{"NO RESPONSE", LINE_ERROR}));
    EXPECT_EQ(traces.back(), (TraceRecord{"RX", 0, {}}));
    EXPECT_EQ(clock.now, 150);  // the 50 ms read, then 100 ms before the line
}

// The frame is two bytes long plus one for each used optional byte, whatever its index. With
// indexes 1 and 5 the length is 2 + 2 = 4: the reset type overwrites AA, 5 lies outside 0 to 3,
// and the untouched bytes 2 and 3 go out as 00.
TEST_F(Framing, OptionalBytesCountOnePerByteWhereverTheyLand) {
    struct Case {
        std::string bytes;
        Bytes frame;
    } cases[] = {
        // Index 2 lengthens the frame by one.
        {optionalBytes({{2, "01"}}), {0x11, 0x01, 0x01}},
        // Index 1 is replaced by the reset type; Index 5 lies beyond the length and is not sent.
        {optionalBytes({{1, "AA"}, {5, "BB"}}), {0x11, 0x01, 0x00, 0x00}},
        // Used must be exactly "true".
        {optionalBytes({{2, "01"}}, "True"), {0x11, 0x01}},
    };
    for (const auto& c : cases) {
        link.then({{5, {0x51, 0x01}}});
        EXPECT_EQ(SERVICE_11(doc(service("11H", "<Request><ResetType>01</ResetType>" + c.bytes + "</Request>")), nav),
                  UDS_POSITIVE_RESPONSE);
        EXPECT_EQ(link.sentFrames().back(), c.frame);
    }
}

TEST_F(Framing, GapWaitsOnlyForPositiveNumbers) {
    struct Case {
        std::string gap;
        std::int64_t elapsed;
    } cases[] = {{"250", 255}, {"0", 5}, {"-40", 5}};
    for (const auto& c : cases) {
        link.then({{5, {0x7E, 0x00}}});
        const std::int64_t before = clock.now;
        EXPECT_EQ(
            SERVICE_3E(doc(service("3EH", "<Request><SessionType>00</SessionType></Request><ServiceGapTimeout>" +
                                                  c.gap + "</ServiceGapTimeout>")), nav),
            UDS_POSITIVE_RESPONSE);
        EXPECT_EQ(clock.now - before, c.elapsed) << c.gap;
    }
}

TEST_F(Framing, MalformedElementsGiveTheErrorBoxAndFailTheProcedure) {
    struct Case {
        std::string element;
        bool answered;  // whether the request goes out before the fault shows
    } cases[] = {
        {service("3EH", "<Request><SessionType>ZZ</SessionType></Request>"), false},
        {service("11H", "<Request><ResetType>01</ResetType>" + optionalBytes({{100, "01"}}) + "</Request>"), false},
        {service("11H", "<Request><ResetType>01</ResetType>" + optionalBytes({{2, "1FF"}}) + "</Request>"), false},
        {service("10H",
                 "<Request><SessionType>03</SessionType><SuppressPositiveResponse>maybe"
                 "</SuppressPositiveResponse></Request>"),
         false},
        {service("3EH", "<Request><SessionType>00</SessionType></Request><ServiceGapTimeout>soon</ServiceGapTimeout>"),
         true},
        {service("3EH", "<Request><SessionType>00</SessionType></Request>"
                        "<ResponsePendingTimeout>long</ResponsePendingTimeout>"),
         false},
        {service("3EH", "<Request><SessionType>00</SessionType></Request>"
                        "<ResponsePendingTimeout>0</ResponsePendingTimeout>"),
         false},
    };
    for (const auto& c : cases) {
        notes.clear();
        link.then({{5, {0x7E, 0x00}}});
        const std::size_t sentBefore = link.sentFrames().size();
        EXPECT_EQ(procedure(c.element + kTester), PROGRAMMING_FAILED) << c.element;
        ASSERT_EQ(notes.messages().size(), 1u) << c.element;
        EXPECT_EQ(notes.messages()[0].caption, "Error!");
        EXPECT_EQ(notes.messages()[0].icon, brisa::platform::MessageIcon::Error);
        EXPECT_EQ(notes.messages()[0].text.rfind("Error: ", 0), 0u);
        // The following Tester Present never runs.
        EXPECT_EQ(link.sentFrames().size() - sentBefore, c.answered ? 1u : 0u) << c.element;
    }
}

// 50 is the normal first byte of a positive answer to this service, so the length of 101 bytes
// alone makes the procedure fail.
TEST_F(Framing, AnswerLongerThanTheBufferGivesTheErrorBox) {
    link.then({{5, Bytes(101, 0x50)}});
    EXPECT_EQ(procedure(kSession03), PROGRAMMING_FAILED);
    ASSERT_EQ(notes.texts().size(), 1u);
    EXPECT_EQ(notes.texts()[0], "Error: Received message longer than the receive buffer.");
}

TEST_F(Framing, ElementWithoutProcessNameNeverRaisesTheEmptyLine) {
    link.then({{5, {0x7E, 0x00}}});
    // Written out by hand because service() puts a name into the element even when the caller
    // gives none, as the "Step" line in the dispatch test shows.
    pugi::xml_document d = doc("<Services><SID>3EH</SID><Request><SessionType>00</SessionType></Request></Services>");
    EXPECT_EQ(SERVICE_3E(d, nav), UDS_POSITIVE_RESPONSE);
    EXPECT_EQ(lineTexts(), (std::vector<std::string>{"Service 3EH"}));
}

// The empty line is the job's success signal: an empty or blank name must not raise it.
TEST_F(Framing, EmptyOrBlankProcessNameIsNamedLikeAMissingOne) {
    for (const char* name : {"<Service_Process_Name/>", "<Service_Process_Name> \t\r\n </Service_Process_Name>"}) {
        lines.clear();
        // One answer for each of the two calls below, first positive and then a refusal, so that
        // both the start line and the error line are seen with the replacement name.
        link.then({{5, {0x50, 0x03}}});
        link.then({{5, {0x7F, 0x10, 0x22}}});
        const std::string xml = std::string("<Services><SID>10H</SID>") + name +
                                "<Request><SessionType>03</SessionType><SuppressPositiveResponse>false"
                                "</SuppressPositiveResponse></Request></Services>";
        // Blanks kept, as a project read with all its text nodes has them.
        pugi::xml_document d;
        // By default pugixml drops text nodes made of blanks alone, which would turn the second
        // name into the same case as the first.
        ASSERT_TRUE(d.load_string(xml.c_str(), pugi::parse_default | pugi::parse_ws_pcdata));
        EXPECT_EQ(SERVICE_10(d, nav), UDS_POSITIVE_RESPONSE) << name;
        EXPECT_EQ(SERVICE_10(d, nav), UDS_NEGATIVE_RESPONSE) << name;
        EXPECT_EQ(lines, (std::vector<Line>{{"Service 10H", LINE_PLAIN},
                                            {"Service 10H", LINE_PLAIN},
                                            {"Service 10H(Conditions not correct)", LINE_ERROR}}))
            << name;
    }
}

// Each handler is registered once, with its SID text, in matching order;
// only the exact text finds it.
TEST_F(Framing, ServiceTableBindsEachSidTextToItsHandler) {
    const std::vector<std::pair<std::string, ServiceHandler>> expected{
        {"10H", SERVICE_10}, {"11H", SERVICE_11}, {"27H", SERVICE_27}, {"28H", SERVICE_28}, {"31H", SERVICE_31},
        {"34H", SERVICE_34}, {"35H", SERVICE_35}, {"36H", SERVICE_36}, {"37H", SERVICE_37}, {"3EH", SERVICE_3E},
        {"85H", SERVICE_85}, {"22H", SERVICE_22}, {"2EH", SERVICE_2E}, {"14H", SERVICE_14}};
    ASSERT_EQ(kServices.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(kServices[i].sid, expected[i].first) << i;
        EXPECT_EQ(kServices[i].handler, expected[i].second) << expected[i].first;
        EXPECT_EQ(findService(expected[i].first), &kServices[i]) << expected[i].first;
    }
    for (const char* text : {"10h", "3eH", " 10H", "10H ", "10", "0x10", "\"10H\"", "", "99H"})
        EXPECT_EQ(findService(text), nullptr) << text;
}

}  // namespace
}  // namespace enginetest
