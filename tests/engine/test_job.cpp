// Whole jobs over the scripted ECU: stages, outcomes, checksums, abort, threads.
#include "engine/UDSErrors.h"
#include "flashfiles/Checksums.h"
#include "flashfiles/HexFile_FO.h"
#include "tests/engine/EngineFixture.h"

namespace enginetest {
namespace {

// The sub-function ends up as the second byte of the request, so "01" is sent as {0x85, 0x01}.
// Giving each stage its own value lets a sent frame show which stage produced it.
std::string dtc(const std::string& sub, const std::string& name) {
    return service("85H", "<Request><SessionType>" + sub + "</SessionType></Request>", name);
}

// The defaults describe a job that passes all its stages. A case replaces one fragment and leaves
// the rest alone, so a changed outcome can be traced to that one fragment.
struct Project {
    std::string supported = "<SupportedDatablockTypes><Type>CODE</Type></SupportedDatablockTypes>";
    std::string checksum = "<Checksum><Used>true</Used><CRC>32</CRC></Checksum>";
    std::string keepAlive = "<Perodic_Tester_Present>false</Perodic_Tester_Present>";
    std::string pre = dtc("01", "Pre");
    std::string blocks = "<DataBlock Name=\"CODE\">" + dtc("02", "Block") + "</DataBlock>";
    std::string post = dtc("03", "Post");
    std::string fail = dtc("04", "Recover");
    // When false, the whole DataBlockProgrammingProcedure element is left out, which is not the
    // same as an element with no blocks in it.
    bool blockProcedure = true;

    // The text is put together at the call, so changes made to the fields after construction are
    // included.
    std::string xml() const {
        return "<Project><Datablocks><FileInfo><Type>DATA</Type></FileInfo></Datablocks>" + supported + checksum +
               keepAlive + "<PreProgrammingProcedure>" + pre + "</PreProgrammingProcedure>" +
               (blockProcedure ? "<DataBlockProgrammingProcedure>" + blocks + "</DataBlockProgrammingProcedure>" : "") +
               "<PostProgrammingProcedure>" + post + "</PostProgrammingProcedure><FailProgrammingProcedure>" + fail +
               "</FailProgrammingProcedure></Project>";
    }
};

// A positive answer repeats the service id plus 0x40, so 0x85 gives 0xC5.
const Bytes kOk = {0xC5};
// A negative answer is 0x7F, the refused service, then the reason. Reason 0x22 is what appears in
// the expected lines as "(Conditions not correct)".
const Bytes kRefused = {0x7F, 0x85, 0x22};

// The outcome of a job whose stage failed at a service (none: no service failed).
JobOutcome failedAt(JobResult result, const char* stage, const Bytes& request = {}, std::optional<std::uint8_t> nrc = {}) {
    JobOutcome o(result);
    o.stage = stage;
    if (!request.empty()) o.service = request[0];
    o.request = request;
    o.nrc = nrc;
    if (nrc) o.nrcText = UDSErrors::Describe(*nrc);
    return o;
}

class Job : public EngineTest {
protected:
    std::string save(const Project& p) { return save(p.xml()); }
    // The path is the same on each call, so a later save overwrites the earlier project; a running
    // job should be waited for first. The temporary stream closes at the end of its statement, so
    // the content is on disk before the path is returned.
    std::string save(const std::string& xml) {
        const auto path = folder / "job.zProj";
        std::ofstream(path) << xml;
        return path.string();
    }
    // Writes the bytes to disk and records their true size as the length. A case that needs the
    // record and the file to disagree has to change total_length afterwards.
    RovadavDataModels::Datablocks segment(const std::string& name, const std::string& type, std::uint32_t address,
                                          const Bytes& bytes) {
        return {1, writeFile(name, bytes).string(), type, static_cast<std::uint32_t>(bytes.size()), address};
    }
    void oneCodeSegment() { nav.job.Flashingfiles["File1"] = {segment("a.bin", "CODE", 0x10000, Bytes(64, 1))}; }
    // Looks for the exact two-byte frame from index "from" onwards. The link keeps the frames of
    // earlier cases, so without that offset a recovery request from a previous row would be found
    // again. The offset must not exceed the number of frames sent.
    bool sentSub(std::uint8_t sub, std::size_t from) const {
        const auto frames = link.sentFrames();
        return std::find(frames.begin() + static_cast<long>(from), frames.end(), Bytes{0x85, sub}) != frames.end();
    }
};

TEST_F(Job, OutcomeTable) {
    struct Case {
        const char* what;
        std::function<void(Project&)> change;
        std::vector<Bytes> answers;  // per request, in order
        std::vector<Line> lines;
        bool failProcedure;
        JobOutcome outcome;
        bool errorBox = false;
    } cases[] = {
        {"all stages succeed",
         {},
         {kOk, kOk, kOk},
         {{"File CRC Calculating", 0},
          {"Pre", 0},
          {"Block", 0},
          {"ECU FLASHED SUCCESSFULLY", 2},
          {"Post", 0},
          {"ECU VALIDATED SUCCESSFULLY", 2},
          {"", 0}},
         false,
         JobResult::Flashed},
        {"pre-programming fails",
         {},
         {kRefused, kOk},
         {{"File CRC Calculating", 0}, {"Pre", 0}, {"Pre(Conditions not correct)", 1}, {"Fail", 0}, {"Recover", 0}},
         true,
         failedAt(JobResult::Failed, "Pre-programming", {0x85, 0x01}, 0x22)},
        {"datablock stage fails",
         {},
         {kOk, kRefused, kOk},
         {{"File CRC Calculating", 0},
          {"Pre", 0},
          {"Block", 0},
          {"Block(Conditions not correct)", 1},
          {"Fail", 0},
          {"Recover", 0}},
         true,
         failedAt(JobResult::Failed, "Datablock programming", {0x85, 0x02}, 0x22)},
        {"post-programming fails",
         {},
         {kOk, kOk, kRefused, kRefused},
         {{"File CRC Calculating", 0},
          {"Pre", 0},
          {"Block", 0},
          {"ECU FLASHED SUCCESSFULLY", 2},
          {"Post", 0},
          {"Post(Conditions not correct)", 1},
          {"Fail", 0},
          {"Recover", 0},
          {"Recover(Conditions not correct)", 1}},
         true,
         // The fail procedure's own refusal is not the job's failure.
         failedAt(JobResult::Failed, "Post-programming", {0x85, 0x03}, 0x22)},
        {"no datablock procedure",
         [](Project& p) { p.blockProcedure = false; },
         {kOk, kOk},
         {{"File CRC Calculating", 0}, {"Pre", 0}, {"Fail", 0}, {"Recover", 0}},
         true,
         failedAt(JobResult::Failed, "Datablock programming"),
         true},
        {"no supported types",
         [](Project& p) { p.supported.clear(); },
         {},
         {{"File CRC Calculating", 0}},
         false,
         JobResult::NotRun},
        {"checksum CRC does not parse",
         [](Project& p) { p.checksum = "<Checksum><Used>true</Used><CRC>x</CRC></Checksum>"; },
         {},
         {{"File CRC Calculating", 0}, {"Fail", 0}},
         false,
         JobResult::Failed,
         true},
        {"keep-alive flag does not parse",
         [](Project& p) { p.keepAlive = "<Perodic_Tester_Present>yes</Perodic_Tester_Present>"; },
         {},
         {{"File CRC Calculating", 0}, {"Fail", 0}},
         false,
         JobResult::Failed,
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        lines.clear();
        notes.clear();
        oneCodeSegment();
        Project p;
        if (c.change) c.change(p);
        const std::string path = save(p);
        const int disconnects = link.disconnects();
        for (const auto& a : c.answers) link.then({{5, a}});
        const std::size_t sentBefore = link.sentFrames().size();
        nav.UDSCoreThreadMethod(std::any(path));
        EXPECT_EQ(lines, c.lines);
        EXPECT_EQ(sentSub(0x04, sentBefore), c.failProcedure);
        EXPECT_EQ(link.disconnects(), disconnects + 1);
        EXPECT_EQ(finished.back(), c.outcome);
        EXPECT_EQ(notes.messages().size(), c.errorBox ? 1u : 0u);
        EXPECT_EQ(link.sentFrames().size() - sentBefore, c.answers.size());
        EXPECT_TRUE(nav.job.CRC32List.empty());
    }
    EXPECT_EQ(finished.size(), std::size(cases));
}

// The outcome names the stage that failed first, the service that failed it
// with its request as sent, and why: the ECU's NRC with the result line's name
// for it, or the link's own words.
TEST_F(Job, OutcomeNamesTheFirstFailureItsRequestAndWhy) {
    const std::string unlock = service(
        "27H", "<Request><Requesting>Seed</Requesting><SecurityLevel>ONE</SecurityLevel></Request>", "Unlock");
    const std::uint8_t m = seedKeyMask();
    const Bytes seed = {0x67, 0x01, 0x11, 0x22, 0x33, 0x44};
    const Bytes key = {0x27, 0x02, static_cast<std::uint8_t>(0x11 ^ m), static_cast<std::uint8_t>(0x22 ^ m),
                       static_cast<std::uint8_t>(0x33 ^ m), static_cast<std::uint8_t>(0x44 ^ m)};
    const std::string busOff = "PassThruReadMsgs failed with status 7: bus-off on can0";
    const std::string queueFull = "PassThruWriteMsgs failed with status 16: transmit queue full";
    struct Case {
        const char* what;
        std::string pre;
        std::function<void(ScriptedLink&)> script;  // up to the fail procedure's request
        JobOutcome outcome;
    } cases[] = {
        {"wrong key",
         unlock,
         [&](ScriptedLink& l) {
             l.then({{5, seed}});
             l.then({{5, {0x7F, 0x27, 0x35}}});
         },
         failedAt(JobResult::Failed, "Pre-programming", key, 0x35)},
        {"no answer in time", dtc("01", "Pre"), [](ScriptedLink& l) { l.thenSilence(); },
         failedAt(JobResult::Failed, "Pre-programming", {0x85, 0x01})},
        {"the link fails on the read",
         dtc("01", "Pre"),
         [&](ScriptedLink& l) {
             l.failWith(busOff);
             l.thenSilence();
         },
         [&] {
             JobOutcome o = failedAt(JobResult::Failed, "Pre-programming", {0x85, 0x01});
             o.linkError = busOff;
             return o;
         }()},
        {"the link refuses the send",
         dtc("01", "Pre"),
         [&](ScriptedLink& l) { l.failNextSend(queueFull); },
         [&] {
             JobOutcome o = failedAt(JobResult::Failed, "Pre-programming", {0x85, 0x01});
             o.linkError = queueFull;
             return o;
         }()},
        {"an answer longer than the service's buffer",
         dtc("01", "Pre"),
         [](ScriptedLink& l) { l.then({{5, Bytes(101, 0xC5)}}); },
         failedAt(JobResult::Failed, "Pre-programming", {0x85, 0x01})},
        {"the datablock stage fails after pre-programming passed",
         dtc("01", "Pre"),
         [](ScriptedLink& l) {
             l.then({{5, kOk}});
             l.then({{5, {0x7F, 0x85, 0x31}}});
         },
         failedAt(JobResult::Failed, "Datablock programming", {0x85, 0x02}, 0x31)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedLink fresh;
        UDSNavigator engine(fresh, fresh, fresh.clock);
        std::vector<JobOutcome> ended, failed;
        std::vector<std::string> linesAtFailure;  // the result lines raised before StageFailed
        std::vector<std::string> raised;
        engine.ProcessingResults += [&](const std::string& text, std::uint8_t) { raised.push_back(text); };
        engine.StageFailed += [&](const JobOutcome& o) {
            failed.push_back(o);
            linesAtFailure = raised;
        };
        engine.JobFinished += [&](const JobOutcome& o) { ended.push_back(o); };
        engine.job.Flashingfiles["File1"] = {segment("a.bin", "CODE", 0x10000, Bytes(64, 1))};
        c.script(fresh);
        fresh.then({{5, {0x7F, 0x85, 0x22}}});  // the fail procedure fails too, for a reason of its own
        Project p;
        p.pre = c.pre;
        engine.UDSCoreThreadMethod(std::any(save(p)));
        ASSERT_EQ(ended.size(), 1u);
        EXPECT_EQ(ended[0], c.outcome) << ::testing::PrintToString(ended[0]);
        // The first failure, once, with everything the end will say, just before its "Fail" line.
        ASSERT_EQ(failed.size(), 1u);
        EXPECT_EQ(failed[0], c.outcome) << ::testing::PrintToString(failed[0]);
        EXPECT_EQ(std::count(linesAtFailure.begin(), linesAtFailure.end(), "Fail"), 0);
        EXPECT_EQ(std::count(raised.begin(), raised.end(), "Fail"), 1);
        EXPECT_EQ(engine.LastOutcome(), c.outcome);
        // The request named is the one that went out (or was handed over) last before the failure.
        if (!c.outcome.request.empty() && c.outcome.linkError != queueFull) {
            EXPECT_EQ(fresh.sentFrames().at(fresh.sentFrames().size() - 2), c.outcome.request);
        }
    }
    EXPECT_EQ(UDSErrors::Describe(0x35), "Invalid key");

    // A job that flashed carries no failure at all.
    oneCodeSegment();
    for (int i = 0; i < 3; ++i) link.then({{5, kOk}});
    nav.UDSCoreThreadMethod(std::any(save(Project{})));
    EXPECT_EQ(finished.back(), JobOutcome(JobResult::Flashed));
}

// Calls UDSCore directly, because the thread method does not hand back the result code. Both
// project errors and segment errors must end the same way, before any request is sent.
TEST_F(Job, UnreadableFilesEndTheJobWithFail) {
    struct Case {
        const char* what;
        std::function<std::string()> prepare;
    } cases[] = {
        {"project missing", [this] { return (folder / "absent.zProj").string(); }},
        {"project not XML", [this] { return save(std::string("<Project><unclosed>")); }},
        {"segment missing",
         [this] {
             nav.job.Flashingfiles["File1"] = {{1, (folder / "gone.bin").string(), "CODE", 16, 0x10000}};
             return save(Project{});
         }},
        {"segment shorter than recorded",
         [this] {
             // The file holds 8 bytes and segment() records 8; raising the record to 16 makes the
             // file too short for its own entry.
             auto s = segment("short.bin", "CODE", 0x10000, Bytes(8, 0));
             s.total_length = 16;
             nav.job.Flashingfiles["File1"] = {s};
             return save(Project{});
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        lines.clear();
        notes.clear();
        // Must come before prepare(), since the segment cases fill this map themselves. Entries
        // left from an earlier case could otherwise cause the failure in place of the condition
        // under test.
        nav.job.Flashingfiles.clear();
        const std::string path = c.prepare();
        const int disconnects = link.disconnects();
        EXPECT_EQ(nav.UDSCore(path), UDS_NEGATIVE_RESPONSE);
        EXPECT_EQ(lines, (std::vector<Line>{{"File CRC Calculating", 0}, {"Fail", 0}}));
        // An ASSERT, because the next line indexes the first message and must not run on an empty
        // list.
        ASSERT_EQ(notes.messages().size(), 1u);
        // rfind with start position 0 can only match at the beginning, so the result is 0 exactly
        // when the text starts with the prefix.
        EXPECT_EQ(notes.messages()[0].text.rfind("Error: ", 0), 0u);
        EXPECT_EQ(link.disconnects(), disconnects + 1);
    }
    EXPECT_TRUE(link.sentFrames().empty());
}

TEST_F(Job, ChecksumsFollowQualifyingDatablocksAndEachSegmentIsProgrammed) {
    const Bytes a(64, 0x11), b(32, 0x22), c(48, 0x33);
    nav.job.Flashingfiles["File1"] = {segment("a.bin", "CODE", 0x10000, a)};
    nav.job.Flashingfiles["File2"] = {segment("b.bin", "DATA", 0x90000, b)};  // programmed, no checksum
    nav.job.Flashingfiles["File3"] = {segment("c.bin", "CODE", 0x20000, c)};
    nav.job.Flashingfiles["File4"] = {segment("d1.bin", "CODE", 0x30000, a),
                                            segment("d2.bin", "CODE", 0x40000, a)};  // two segments: passed over
    Project p;
    const std::string download =
        service("34H",
                "<AddressAndLengthFormatIdentifier>44</AddressAndLengthFormatIdentifier><Request>"
                "<SuppressPositiveResponse>false</SuppressPositiveResponse><MemoryAddress><Lenght>4</Lenght>"
                "</MemoryAddress><MemorySize><Lenght>4</Lenght></MemorySize></Request>");
    const std::string check =
        service("31H",
                "<Request><RoutineControlType>01</RoutineControlType><SuppressPositiveResponse>false"
                "</SuppressPositiveResponse><RoutineIdentifier>0202</RoutineIdentifier><RoutineControlOptionRecord>"
                "<Used>true</Used><StartAddress><Used>false</Used></StartAddress><Size><Used>false</Used></Size>"
                "<Checksum><Used>true</Used><CRC>32</CRC><Lenght>4</Lenght></Checksum></RoutineControlOptionRecord>"
                "</Request>");
    p.blocks = "<DataBlock Name=\"CODE\">" + download + check + "</DataBlock><DataBlock Name=\"DATA\">" + download +
               "</DataBlock>";
    // Each request its own positive answer: another service's would be skipped as a late one.
    const Bytes grant = {0x74, 0x20, 0x0F, 0xFF}, checked = {0x71, 0x01, 0x02, 0x02};
    for (const Bytes& answer : {Bytes{0xC5, 0x01}, grant, checked, grant, grant, checked, Bytes{0xC5, 0x03}})
        link.then({{5, answer}});
    nav.UDSCoreThreadMethod(std::any(save(p)));
    EXPECT_EQ(finished.back(), JobResult::Flashed);

    auto be32 = [](std::uint32_t v) {
        return Bytes{std::uint8_t(v >> 24), std::uint8_t(v >> 16), std::uint8_t(v >> 8), std::uint8_t(v)};
    };
    auto frame = [](Bytes head, const Bytes& tail) {
        head.insert(head.end(), tail.begin(), tail.end());
        return head;
    };
    const std::uint32_t crcA = ZelvoParserLib::CRCUtil::CalCrc32(64, a.data());
    const std::uint32_t crcC = ZelvoParserLib::CRCUtil::CalCrc32(48, c.data());
    EXPECT_EQ(link.sentFrames(), (std::vector<Bytes>{
                                     {0x85, 0x01},
                                     frame(frame({0x34, 0x00, 0x44}, be32(0x10000)), be32(64)),
                                     frame({0x31, 0x01, 0x02, 0x02}, be32(crcA)),
                                     frame(frame({0x34, 0x00, 0x44}, be32(0x90000)), be32(32)),
                                     frame(frame({0x34, 0x00, 0x44}, be32(0x20000)), be32(48)),
                                     frame({0x31, 0x01, 0x02, 0x02}, be32(crcC)),
                                     {0x85, 0x03},
                                 }));
    EXPECT_EQ(link.keepAliveStarts(), 0);
    EXPECT_EQ(infos, (std::vector<std::string>{"File CRC is Calculating Completed !", "ECU FLASHED SUCCESSFULLY !",
                                               "ECU VALIDATED SUCCESSFULLY !"}));
    EXPECT_EQ(traces.front(), (TraceRecord{"CRC", 0, {}}));
    EXPECT_EQ(nav.trace_clear.load(), 1);
}

// Covers the upper-case "TRUE" flag and the clean-up after a job that succeeds.
TEST_F(Job, KeepAliveAndWorkingFolder) {
    const auto working = folder / "cache" / "Temp" / "ZelvoFlashingFiles" / "Flashing_1";
    const auto otherJob = working.parent_path() / "Flashing_2";
    std::filesystem::create_directories(working);
    std::filesystem::create_directories(otherJob);
    // A file inside the folder makes the removal deal with a folder that is not empty.
    std::ofstream(working / "segment_1.bin") << "x";
    nav.job.Folder_path = working.string();
    Project p;
    p.keepAlive = "<Perodic_Tester_Present>TRUE</Perodic_Tester_Present>";
    // An empty element still lets the job run, unlike a missing one, which ends it as NotRun. With
    // no files to flash, only the pre and post requests need an answer.
    p.supported = "<SupportedDatablockTypes/>";
    for (int i = 0; i < 2; ++i) link.then({{5, kOk}});
    nav.UDSCoreThreadMethod(std::any(save(p)));
    EXPECT_EQ(link.keepAliveStarts(), 1);
    // The job's own folder goes; the shared root and another job's folder stay.
    EXPECT_FALSE(std::filesystem::exists(working));
    EXPECT_TRUE(std::filesystem::exists(otherJob));
    EXPECT_EQ(lines.back(), (Line{"", 0}));
}

TEST_F(Job, DuplicateDataBlockNameFailsTheStage) {
    oneCodeSegment();
    Project p;
    p.blocks += p.blocks;
    link.then({{5, kOk}});
    link.then({{5, kOk}});
    nav.UDSCoreThreadMethod(std::any(save(p)));
    EXPECT_EQ(notes.messages().size(), 1u);
    EXPECT_EQ(link.sentFrames(), (std::vector<Bytes>{{0x85, 0x01}, {0x85, 0x04}}));
    EXPECT_EQ(finished.back(), JobResult::Failed);
}

// An abort stops the running service at once; the fail procedure then gets the
// link back and reaches the ECU, unless a further abort skips what is left of it.
TEST_F(Job, AbortStopsTheStageAndTheFailProcedureStillReachesTheEcu) {
    UDSNavigator* running = nullptr;  // the engine of the case that runs
    const auto abort = [&] { running->abortJob(); };
    const auto twice = [&] {
        running->abortJob();
        running->abortJob();
    };
    struct Case {
        const char* what;
        std::vector<Step> steps;  // per request, in order
        std::vector<Bytes> sent;
        std::vector<Line> lines;
        JobOutcome outcome;
    } cases[] = {
        {"one abort during pre-programming",
         {{{}, abort}, {{{5, kOk}}}, {{{5, kOk}}}},
         {{0x85, 0x01}, {0x85, 0x04}, {0x85, 0x05}},
         {{"File CRC Calculating", 0},
          {"Pre", 0},
          {"NO RESPONSE", 1},
          {"Aborted by the operator", 1},
          {"Fail", 0},
          {"Recover", 0},
          {"Reset", 0}},
         failedAt(JobResult::Aborted, "Pre-programming", {0x85, 0x01})},
        {"a second abort before the fail procedure skips it",
         {{{}, twice}},
         {{0x85, 0x01}},
         {{"File CRC Calculating", 0},
          {"Pre", 0},
          {"NO RESPONSE", 1},
          {"Aborted by the operator", 1},
          {"Fail", 0}},
         failedAt(JobResult::Aborted, "Pre-programming", {0x85, 0x01})},
        {"a second abort in the fail procedure skips the rest of it",
         {{{}, abort}, {{}, abort}, {{{5, kOk}}}},
         {{0x85, 0x01}, {0x85, 0x04}},
         {{"File CRC Calculating", 0},
          {"Pre", 0},
          {"NO RESPONSE", 1},
          {"Aborted by the operator", 1},
          {"Fail", 0},
          {"Recover", 0},
          {"NO RESPONSE", 1}},
         failedAt(JobResult::Aborted, "Pre-programming", {0x85, 0x01})},
        {"an abort in the fail procedure of a job that failed by itself",
         {{{{5, kRefused}}}, {{}, abort}, {{{5, kOk}}}},
         {{0x85, 0x01}, {0x85, 0x04}},
         {{"File CRC Calculating", 0},
          {"Pre", 0},
          {"Pre(Conditions not correct)", 1},
          {"Fail", 0},
          {"Recover", 0},
          {"NO RESPONSE", 1}},
         failedAt(JobResult::Failed, "Pre-programming", {0x85, 0x01}, 0x22)},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedLink fresh;
        UDSNavigator engine(fresh, fresh, fresh.clock);
        running = &engine;
        std::vector<Line> seen;
        std::vector<JobOutcome> ended;
        engine.ProcessingResults += [&](const std::string& text, std::uint8_t status) { seen.push_back({text, status}); };
        engine.JobFinished += [&](JobOutcome o) { ended.push_back(o); };
        // An abort is known as one at the "Fail" line already, not only at the thread's end.
        std::vector<JobOutcome> failed;
        engine.StageFailed += [&](const JobOutcome& o) { failed.push_back(o); };
        engine.job.Flashingfiles["File1"] = {segment("a.bin", "CODE", 0x10000, Bytes(64, 1))};
        for (auto& step : c.steps) fresh.then(step.answers, step.duringRead);
        Project p;
        p.fail = dtc("04", "Recover") + dtc("05", "Reset");
        engine.UDSCoreThreadMethod(std::any(save(p)));
        EXPECT_EQ(fresh.sentFrames(), c.sent);
        EXPECT_EQ(seen, c.lines);
        EXPECT_EQ(ended, (std::vector<JobOutcome>{c.outcome}));
        EXPECT_EQ(failed, (std::vector<JobOutcome>{c.outcome}));
        EXPECT_EQ(fresh.disconnects(), 1);
        EXPECT_TRUE(engine.job.CRC32List.empty());
    }
    // The count ends with the job: the next one is not taken for aborted.
    ScriptedLink next;
    UDSNavigator engine(next, next, next.clock);
    next.then({{5, kOk}});
    next.then({{5, kRefused}});
    next.then({{5, kOk}});
    engine.job.Flashingfiles["File1"] = {segment("a.bin", "CODE", 0x10000, Bytes(64, 1))};
    engine.UDSCoreThreadMethod(std::any(save(Project{})));
    EXPECT_EQ(engine.LastOutcome(), JobResult::Failed);
}

TEST_F(Job, ThreadedJobAbortedFromAnotherThreadEndsAndCanBeWaitedFor) {
    oneCodeSegment();
    link.blockReads();
    nav.StartJob(save(Project{}), nav.job);
    link.waitUntilBlocked();
    EXPECT_TRUE(nav.JobRunning());
    nav.abortJob();
    std::thread otherWaiter([this] { nav.WaitForJob(); });
    nav.WaitForJob();
    otherWaiter.join();
    EXPECT_FALSE(nav.JobRunning());
    const JobOutcome aborted = failedAt(JobResult::Aborted, "Pre-programming", {0x85, 0x01});
    EXPECT_EQ(finished, (std::vector<JobOutcome>{aborted}));
    // The fail procedure's request went out after the abort; the script has no answer for it.
    EXPECT_EQ(lineTexts(), (std::vector<std::string>{"File CRC Calculating", "Pre", "NO RESPONSE",
                                                     "Aborted by the operator", "Fail", "Recover", "NO RESPONSE"}));
    EXPECT_EQ(link.sentFrames(), (std::vector<Bytes>{{0x85, 0x01}, {0x85, 0x04}}));

    // A second job: the engine joins the first thread itself.
    Project none;
    none.supported.clear();
    nav.StartJob(save(none), nav.job);
    nav.WaitForJob();
    EXPECT_EQ(finished, (std::vector<JobOutcome>{aborted, JobResult::NotRun}));
    EXPECT_EQ(link.disconnects(), 2);
}

// The new-project dialog scans the catalogue on the window's thread while a
// job runs; the job keeps the template values it started with.
TEST_F(Job, TemplateValuesAreThoseOfTheJobStart) {
    const auto templates = folder / "templates";
    std::filesystem::create_directories(templates);
    std::ofstream(templates / "new.zTemp")
        << "<TemplateInfo><OEM>O</OEM><TemplateName>T</TemplateName><Customercode>NEW</Customercode>"
           "<FileVersion><Used>true</Used><Address>10400</Address><Name><Length>6</Length></Name></FileVersion>"
           "</TemplateInfo>";
    ZelvoBrisa::XMLFileOperation::Customercode = "OLD";
    ZelvoBrisa::XMLFileOperation::lenght_of_number = 4;
    nav.job.Tester_serial_number = "SN";

    Project p;
    p.pre = service("22H",
                    "<Request><SuppressPositiveResponse>false</SuppressPositiveResponse><DataIdentifier>F187"
                    "</DataIdentifier></Request><Response><SessionParameterRecord>true</SessionParameterRecord>"
                    "<DIDCheck/><PartNumber>AB12</PartNumber></Response>",
                    "Part number") +
            service("2EH",
                    "<Request><SuppressPositiveResponse>false</SuppressPositiveResponse><DataIdentifier>F198"
                    "</DataIdentifier><DataRecord><Length>0</Length><Write_Data_Bytes>Customercode"
                    "</Write_Data_Bytes></DataRecord></Request>",
                    "Fingerprint");
    const std::string path = save(p);
    const auto scan = [&] { ZelvoBrisa::XMLFileOperation::Loadtemplates(templates); };

    // Four bytes match, six would not: the scan's length must not reach this job.
    link.then({{5, {0x62, 0xF1, 0x87, 'A', 'B', '1', '2', 'X', 'Y'}}}, scan);
    link.then({{5, {0x6E, 0xF1, 0x98}}});
    link.then({{5, kOk}});
    nav.StartJob(path, nav.job);
    nav.WaitForJob();
    EXPECT_EQ(ZelvoBrisa::XMLFileOperation::Customercode, "NEW");  // the scan did run mid-job
    EXPECT_EQ(finished.back(), JobResult::Flashed) << ::testing::PrintToString(lines);
    EXPECT_EQ(link.sentFrames().at(1), (Bytes{0x2E, 0xF1, 0x98, 'O', 'L', 'D', 'S', 'N'}));

    // The next job runs with what the scan left.
    link.then({{5, {0x62, 0xF1, 0x87, 'A', 'B', '1', '2', 0, 0}}});
    link.then({{5, {0x6E, 0xF1, 0x98}}});
    link.then({{5, kOk}});
    UDSClientAccess::JobSettings next = nav.job;
    next.templates.reset();  // taken at the start, as a front end's settings are
    nav.StartJob(path, next);
    nav.WaitForJob();
    EXPECT_EQ(finished.back(), JobResult::Flashed) << ::testing::PrintToString(lines);
    EXPECT_EQ(link.sentFrames().at(4), (Bytes{0x2E, 0xF1, 0x98, 'N', 'E', 'W', 'S', 'N'}));
}

TEST_F(Job, ThreadMethodWithoutAPathStillReportsTheEnd) {
    nav.UDSCoreThreadMethod(std::any(42));
    EXPECT_EQ(finished, (std::vector<JobOutcome>{JobResult::NotRun}));
    EXPECT_TRUE(lines.empty());
    EXPECT_EQ(link.disconnects(), 0);
}

// Two jobs side by side each report to their own starter (a station channel).
TEST_F(Job, BoxesOfAJobThreadGoToTheNotifierOfTheThreadThatStartedIt) {
    brisa::platform::RecordingNotifier mine;
    // Has to be set before StartJob, since the notifier is taken from the starting thread.
    brisa::platform::setThreadNotifier(&mine);
    nav.StartJob((folder / "missing.zProj").string(), nav.job);
    nav.WaitForJob();
    // Reset only after the job has ended, because the notifier is a local object, and before the
    // ASSERT, which could return early and leave this thread pointing at a destroyed object.
    brisa::platform::setThreadNotifier(nullptr);
    ASSERT_EQ(mine.messages().size(), 1u);
    EXPECT_NE(mine.messages()[0].text.find("missing.zProj"), std::string::npos) << mine.messages()[0].text;
    EXPECT_TRUE(notes.messages().empty()) << "the process-wide notifier got a box of a channel's job";
}

}  // namespace
}  // namespace enginetest
