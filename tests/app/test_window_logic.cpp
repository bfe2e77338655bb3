// The main window's logic without a display: flash workflow, datablock list,
// settings panel, trace and log.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <cstdio>
#include <functional>
#include <iterator>

#include "AppFakes.h"
#include "app/AppTexts.h"
#include "app/MainWindowLogic.h"
#include "app/PanelRules.h"
#include "engine/Settings.h"
#include "engine/TimeKeeper.h"
#include "engine/UDSErrors.h"
#include "platform/LibraryTrust.h"
#include "platform/Notifier.h"
#include "project/FlashConfigAttributes.h"
#include "project/RecentProjects.h"

namespace apptest {
namespace {

using brisa::platform::Message;
using brisa::platform::MessageIcon;
using ::testing::ElementsAre;

class WindowLogic : public ::testing::Test {
protected:
    // The environment is set before the logic is built and started, because start-up already looks
    // for templates. Both variables point into the temp folder, so settings and the trusted list
    // of one test don't reach another or the user's own files.
    void SetUp() override {
        ::setenv("XDG_CONFIG_HOME", (dir.path / "config").c_str(), 1);
        ::setenv("BRISA_TEMPLATE_BASE", (dir.path / "templates").c_str(), 1);
        // A job needs a template catalogue; Flash refuses without one.
        dir.file(kTemplateFile,
                 "<TemplateInfo><OEM>Demo</OEM><TemplateName>T</TemplateName>"
                 "<SupportedDatablockTypes><Type>CODE</Type></SupportedDatablockTypes></TemplateInfo>");
        previous = brisa::platform::setNotifier(&notes);
        // The recent list is static and outlives a fixture. Without this, a check on its front
        // entry could see a path from an earlier test.
        RecentProjects::RecentItems.clear();
        // The third argument is how the logic hands work to the window thread. Here it just queues
        // the function; nothing runs until `drain` or `pumpUntil`.
        logic = std::make_unique<MainWindowLogic>(view, backend, [this](std::function<void()> w) {
            ui.post(std::move(w));
        });
        logic->Start();
    }
    // The order matters: a job still alive is ended first, then the work it queued runs while the
    // logic still exists. The logic is destroyed next, and the earlier notifier comes back last,
    // so messages sent on the way still go to `notes`.
    void TearDown() override {
        if (backend.jobAlive()) backend.finishJob();
        ui.drain();
        logic.reset();
        brisa::platform::setNotifier(previous);
    }

    // A project in the temp folder whose flash files exist (paths relative to it).
    std::string makeProject(const std::string& name, const std::string& baud = "500Kbps",
                            const std::string& security = "", std::vector<std::string> files = {"app.hex"},
                            std::vector<std::string> missing = {}) {
        for (const auto& f : files)
            if (std::find(missing.begin(), missing.end(), f) == missing.end()) dir.file(f, ":00000001FF\n");
        return dir.file(name, projectXml(baud, security, files));
    }
    // A project that flashes over DoIP (its element beside Communication), without a bit rate.
    std::string makeDoipProject(const std::string& name, const std::string& doip) {
        dir.file("app.hex", ":00000001FF\n");
        std::string xml = projectXml("", "", {"app.hex"});
        xml.insert(xml.find("</Communication>") + 16, doip);
        return dir.file(name, xml);
    }
    static constexpr const char* kDoip =
        "<DoIP><Address>192.0.2.7</Address><TesterAddress>0E80</TesterAddress><EcuAddress>1010</EcuAddress></DoIP>";
    void load(const std::string& path) {
        view.openAnswers.push_back(path);
        logic->DoLoadProject();
    }
    // Flash pressed; returns when the job has been started or the window is idle again.
    void flashAndWait(int jobsBefore) {
        logic->onFlashClicked();
        ASSERT_TRUE(ui.pumpUntil([&] { return backend.jobsStarted() > jobsBefore || !logic->running(); }));
        ui.drain();
    }
    void endJob(const std::string& signal) {
        backend.sink->ProcessingResultsGridUpdater(signal, 0);
        ui.drain();
    }
    std::vector<std::string> texts() const { return notes.texts(); }
    // The information line of a Flash whose project names the fixture's template.
    std::string templateLine() const {
        return "Template values from \"T\" of Demo (" + (dir.path / kTemplateFile).string() + ")";
    }

    // Relative to the temp folder. Its first part must match the BRISA_TEMPLATE_BASE folder set in
    // SetUp, or no catalogue is found.
    static constexpr const char* kTemplateFile = "templates/Zelvo/ROVADAV/ExistingTempletes/demo.zTemp";

    TempDir dir;
    FakeView view;
    FakeBackend backend;
    UiQueue ui;
    brisa::platform::RecordingNotifier notes;
    brisa::platform::Notifier* previous = nullptr;
    // Declared last, so it is destroyed first even if TearDown doesn't reset it, while the view,
    // backend and queue it was given still exist.
    std::unique_ptr<MainWindowLogic> logic;
};

// --- flash workflow ------------------------------------------------------------------

TEST_F(WindowLogic, RefusedSavesConnectNothing) {
    // Flash saves the project before it does anything else. The first press has no project to
    // save, the second has one without flash files, and each gives its own warning.
    EXPECT_EQ(view.projectStatus, texts::kAddProject);
    logic->onFlashClicked();
    load(makeProject("empty.zProj", "500Kbps", "", {}));
    logic->onFlashClicked();
    ui.drain();
    EXPECT_THAT(notes.messages(),
                ElementsAre(Message{texts::kSaveWarning, "Alert", MessageIcon::Warning, true},
                            Message{"Kindly Add Flashing Files in Datablocks", "Alert", MessageIcon::Warning, true}));
    EXPECT_TRUE(backend.connects.empty());
    EXPECT_FALSE(logic->running());
    EXPECT_EQ(view.flashButton, texts::kFlash);
}

TEST_F(WindowLogic, SuccessfulJobShowsSegmentsProgressAndEndsIdle) {
    load(makeProject("p.zProj"));
    logic->onSerialEdited("SN-7");
    flashAndWait(0);
    EXPECT_EQ(backend.lastJob.Tester_serial_number, "SN-7") << "the serial goes to the job, not to a shared text";
    ASSERT_EQ(backend.jobsStarted(), 1);
    EXPECT_TRUE(logic->running());
    EXPECT_EQ(view.flashButton, texts::kAbort);
    EXPECT_TRUE(view.alarm);
    ASSERT_EQ(backend.connects.size(), 1u);
    EXPECT_EQ(backend.connects[0].bitRate, 500000u);
    EXPECT_EQ(backend.connects[0].physical, 0x7E0u);
    EXPECT_EQ(backend.connects[0].response, 0x7E8u);
    EXPECT_EQ(backend.connects[0].functional, 0x7DFu);
    // The preparation opens the files resolved; the project keeps them as written.
    EXPECT_EQ(backend.prepared.at(0).at("File1").Path, (dir.path / "app.hex").string());
    EXPECT_EQ(logic->savedSettings().Datablocksettings->at("File1").Path, "app.hex");
    EXPECT_EQ(backend.lastProjectPath, (dir.path / "p.zProj").string());
    ASSERT_EQ(view.segments.size(), 1u);
    EXPECT_EQ(view.segments[0].DataBlockSegment, "File1/1");
    EXPECT_EQ(view.totalLabel, "Total FlashSize : 4(KB)");
    EXPECT_EQ(view.flashMax, 4096);
    EXPECT_EQ(view.baudLabel, "Baud Rate : 500Kbps");
    EXPECT_EQ(view.jobStatus, texts::kStarting);
    EXPECT_FALSE(view.marquee);
    EXPECT_EQ(view.statusValue, 100);
    EXPECT_EQ(RecentProjects::RecentItems.front(), (dir.path / "p.zProj").string());

    backend.progressValue = 1024;
    backend.sink->OnProgressChanged();
    backend.sink->ProcessingResultsGridUpdater("Diagnostic Session", 0);
    backend.sink->FlashInformationUpdate("File CRC is Calculating Completed !");
    ui.drain();
    EXPECT_EQ(view.jobStatus, texts::kProgramming);
    EXPECT_EQ(view.currentLabel, "Current Flashing : 1 (KB)");
    EXPECT_EQ(view.flashValue, 1024);
    ASSERT_EQ(view.results.size(), 1u);
    EXPECT_EQ(view.results[0].text, "Diagnostic Session");
    EXPECT_THAT(view.information, ElementsAre(templateLine(), "File CRC is Calculating Completed !"));

    endJob("");
    EXPECT_EQ(view.jobStatus, texts::kProgrammingSuccess);
    EXPECT_FALSE(logic->running());
    EXPECT_EQ(view.flashButton, texts::kFlash);
    EXPECT_FALSE(view.alarm);
    EXPECT_THAT(notes.messages(),
                ElementsAre(Message{texts::kFlashed, texts::kFlashedCaption, MessageIcon::Information, true}));
    EXPECT_EQ(view.results.size(), 1u) << "end signals are not rows";
}

TEST_F(WindowLogic, FlashChecksRefuseBeforeAnythingIsConnected) {
    const std::string securityAccess = "<PreProgrammingProcedure><Services><SID> 27H </SID></Services>"
                                       "</PreProgrammingProcedure><ProgrammingFiles>";
    auto withSecurity = [&](std::string xml) {
        return xml.replace(xml.find("<ProgrammingFiles>"), 18, securityAccess);
    };
    struct Case {
        const char* name;
        std::function<std::string()> project;
        std::vector<std::string> wanted;  // parts of the one message shown
    };
    const std::vector<Case> cases = {
        {"unknown bit rate", [&] { return makeProject("rate.zProj", "500K"); },
         {"no bit rate is chosen", "125Kbps, 250Kbps, 500Kbps, 1000Kbps"}},
        {"seed-key library that does not load",
         [&] {
             dir.file("app.hex", ":00000001FF\n");
             return dir.file("key.zProj", withSecurity(projectXml("500Kbps", "/nonexistent/libkey.so", {"app.hex"})));
         },
         {"/nonexistent/libkey.so cannot be loaded", "No such file"}},
        {"datablock type without its procedure",
         [&] {
             dir.file("app.hex", ":00000001FF\n");
             std::string xml = projectXml("500Kbps", "", {"app.hex"});
             xml.erase(xml.find("<DataBlock Name=\"CODE\"/>"), 24);
             return dir.file("noproc.zProj", xml);
         },
         {"the datablock File1 (app.hex) has the type \"CODE\"", "no DataBlock procedure named \"CODE\""}},
        {"template not installed",
         [&] {
             dir.file("app.hex", ":00000001FF\n");
             std::string xml = projectXml("500Kbps", "", {"app.hex"});
             xml.replace(xml.find("<TemplateName>T<"), 16, "<TemplateName>U<");
             return dir.file("other.zProj", xml);
         },
         {"the template \"U\" of Demo, which is not in"}},
        {"no templates",
         [&] {
             // Start-up found none, and neither does the scan at Flash.
             std::filesystem::remove(dir.path / kTemplateFile);
             logic = std::make_unique<MainWindowLogic>(view, backend,
                                                       [this](std::function<void()> w) { ui.post(std::move(w)); });
             logic->Start();
             return makeProject("t.zProj");
         },
         {"no templates", "ExistingTempletes", "BRISA_TEMPLATE_BASE"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        load(c.project());
        notes.clear();
        logic->onFlashClicked();
        ui.drain();
        const auto shown = notes.messages();
        ASSERT_EQ(shown.size(), 1u);
        EXPECT_EQ(shown[0].caption, "Error!");
        for (const std::string& part : c.wanted) EXPECT_NE(shown[0].text.find(part), std::string::npos) << shown[0].text;
        EXPECT_TRUE(backend.connects.empty());
        EXPECT_FALSE(logic->running());
        EXPECT_EQ(view.flashButton, texts::kFlash);
    }
    // A project without Security Access never loads its library.
    dir.file(kTemplateFile, "<TemplateInfo><OEM>Demo</OEM><TemplateName>T</TemplateName></TemplateInfo>");
    load(makeProject("plain.zProj", "500Kbps", "/nonexistent/libkey.so"));
    flashAndWait(0);
    EXPECT_EQ(backend.jobsStarted(), 1);
}

namespace fs = std::filesystem;

// A file that cannot be opened gives an empty string, not an error. The check for a "no" therefore
// holds whether or not the trusted list has been created.
std::string slurp(const fs::path& p) {
    std::ifstream in(p);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// An untrusted seed-key library of the project is asked about once at Flash;
// the answer is remembered, yes in the trusted list, no until the window closes.
TEST_F(WindowLogic, FlashAsksOnceWhetherToTrustTheProjectsSeedKeyLibrary) {
    const std::string securityAccess = "<PreProgrammingProcedure><Services><SID>27H</SID></Services>"
                                       "</PreProgrammingProcedure><ProgrammingFiles>";
    const fs::path trusted = dir.path / "config" / "Zelvo" / "ROVADAV" / "trusted-libraries";
    // Both passes run in the same window, so each uses its own library file. With one shared file
    // the remembered "no" would answer for the "yes" pass, and no question would be asked.
    for (const bool answer : {false, true}) {
        SCOPED_TRACE(answer ? "yes" : "no");
        // Not a loadable library: once trusted, the check that opens it says so.
        const std::string library = dir.file(answer ? "mail/libyes.so" : "mail/libno.so", "not a library");
        std::string xml = projectXml("500Kbps", library, {"app.hex"});
        xml.replace(xml.find("<ProgrammingFiles>"), 18, securityAccess);
        dir.file("app.hex", ":00000001FF\n");
        load(dir.file("key.zProj", xml));
        view.confirmAnswer = answer;
        const int asked = view.confirms;
        // The second press must be settled from the remembered answer: it gives the same refusal
        // again but no further question.
        for (int press = 0; press < 2; ++press) {
            notes.clear();
            logic->onFlashClicked();
            ui.drain();
            ASSERT_EQ(notes.messages().size(), 1u);
            const std::string shown = notes.messages()[0].text;
            // A "yes" moves the flash on to the next check, which then fails because the file is
            // plain text. A "no" stops it at the trust check itself.
            EXPECT_NE(shown.find(answer ? "cannot be loaded" : "is not trusted"), std::string::npos) << shown;
            EXPECT_TRUE(backend.connects.empty());
        }
        EXPECT_EQ(view.confirms, asked + 1) << "asked once, and only once";
        // The question shows the resolved path, so the test resolves its own path too; a symbolic
        // link in the temp folder would otherwise make them differ.
        EXPECT_NE(view.confirmText.find(fs::canonical(library).string()), std::string::npos) << view.confirmText;
        EXPECT_NE(view.confirmText.find("SHA-256: "), std::string::npos) << view.confirmText;
        const std::string list = slurp(trusted);
        // Only a "yes" is written to disk. The comparison with `answer` covers both directions:
        // listed after yes, absent after no.
        EXPECT_EQ(list.find(fs::canonical(library).string()) != std::string::npos, answer) << list;
    }
}

TEST_F(WindowLogic, BrowsingToASeedKeyLibraryTrustsIt) {
    const std::string library = dir.file("keys/libchosen.so", "bytes");
    // The project has a library path so that the security tick is set; with the tick clear, Browse
    // would do nothing. Choosing a file in the dialog counts as consent, so it is listed without a
    // question.
    load(makeProject("a.zProj", "500Kbps", "/opt/keys/a.so"));
    view.openAnswers.push_back(library);
    logic->BrowseSecurity();
    EXPECT_EQ(brisa::platform::checkLibrary(library).trust, brisa::platform::Trust::Listed);
}

TEST_F(WindowLogic, ProjectReadAndWriteFailuresAreShown) {
    // No FunctionalCANID: the datablocks still load, and Flash names the empty identifier.
    std::string xml = projectXml("500Kbps", "", {"app.hex"});
    // Removes the whole element, so the value 7DF has to match what `projectXml` writes for the
    // length to fit.
    xml.erase(xml.find("<FunctionalCANID>"), std::string("<FunctionalCANID>7DF</FunctionalCANID>").size());
    dir.file("app.hex", ":00000001FF\n");
    load(dir.file("nofunc.zProj", xml));
    EXPECT_TRUE(notes.messages().empty());
    EXPECT_EQ(logic->datablockRows().size(), 1u);
    // Loading accepted the missing identifier; the number is needed only when Flash builds the
    // connection, so the error appears here and before any connect.
    flashAndWait(0);
    EXPECT_THAT(texts(), ElementsAre("Error: Input string was not in a correct format."));
    EXPECT_TRUE(backend.connects.empty());

    // A project that can no longer be written: Flash and the toolbar Save say why.
    std::filesystem::remove(dir.path / "nofunc.zProj");
    // Both commands go through the same save, so both must name the project file in an error and
    // leave the window idle.
    for (auto command : {&MainWindowLogic::onFlashClicked, &MainWindowLogic::onSaveToolbar}) {
        notes.clear();
        (logic.get()->*command)();
        ui.drain();
        ASSERT_EQ(notes.messages().size(), 1u);
        EXPECT_EQ(notes.messages()[0].caption, "Error!");
        EXPECT_NE(texts()[0].find("nofunc.zProj"), std::string::npos) << texts()[0];
    }
    EXPECT_TRUE(backend.connects.empty());
    EXPECT_FALSE(logic->running());
}

TEST_F(WindowLogic, FailureAbortAndSignalLessEndReturnToIdle) {
    load(makeProject("p.zProj"));
    // Abort keeps the running state until the engine reports the failure.
    flashAndWait(0);
    logic->onFlashClicked();
    EXPECT_EQ(backend.aborts, 1);
    EXPECT_TRUE(logic->running());
    EXPECT_EQ(view.flashButton, texts::kAbort);
    endJob("Fail");
    EXPECT_EQ(view.jobStatus, texts::kProgrammingFailure);
    EXPECT_FALSE(logic->running());
    EXPECT_THAT(notes.messages(),
                ElementsAre(Message{texts::kFlashFailed, texts::kFlashFailedCaption, MessageIcon::Error, true}));
    backend.finishJob();
    ui.drain();
    EXPECT_FALSE(logic->running());

    // A job that ends without "" or "Fail": the window goes idle, silently.
    notes.clear();
    flashAndWait(1);
    ASSERT_EQ(backend.jobsStarted(), 2);
    backend.finishJob();
    ui.drain();
    EXPECT_FALSE(logic->running());
    EXPECT_EQ(view.flashButton, texts::kFlash);
    EXPECT_TRUE(notes.messages().empty());

    // Without its end line, a job's outcome still ends the Flash with its box.
    flashAndWait(2);
    ASSERT_EQ(backend.jobsStarted(), 3);
    backend.finishJob(UDSClientAccess::JobResult::Failed);
    ui.drain();
    EXPECT_FALSE(logic->running());
    EXPECT_EQ(view.jobStatus, texts::kProgrammingFailure);
    EXPECT_THAT(notes.messages(),
                ElementsAre(Message{texts::kFlashFailed, texts::kFlashFailedCaption, MessageIcon::Error, true}));
}

// An Abort while the files are prepared ("Starting...") cancels the job: it
// never starts, its folder and connection are given up, the window says why.
TEST_F(WindowLogic, AbortWhilePreparingCancelsTheJobBeforeItStarts) {
    load(makeProject("p.zProj"));
    backend.holdPreparation = true;
    logic->onFlashClicked();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!backend.preparing && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(backend.preparing);
    ui.drain();
    EXPECT_EQ(view.jobStatus, texts::kStarting);
    EXPECT_TRUE(view.marquee);

    logic->onFlashClicked();
    EXPECT_EQ(backend.aborts, 0) << "nothing runs that an abort could stop";
    backend.holdPreparation = false;
    ASSERT_TRUE(ui.pumpUntil([&] { return !logic->busy(); }));
    ui.drain();
    EXPECT_EQ(backend.jobsStarted(), 0);
    EXPECT_EQ(backend.abandons, 1);
    EXPECT_EQ(view.flashButton, texts::kFlash);
    EXPECT_EQ(view.jobStatus, "");
    EXPECT_FALSE(view.marquee);
    ASSERT_FALSE(view.results.empty());
    EXPECT_EQ(view.results.back().text, "Aborted by the operator");
    EXPECT_EQ(view.results.back().colour, ResultColour::Red);
    EXPECT_TRUE(notes.messages().empty());

    // The next Flash runs as usual.
    flashAndWait(0);
    EXPECT_EQ(backend.jobsStarted(), 1);
    endJob("Fail");
    backend.finishJob();
    ui.drain();

    // Disconnect while preparing cancels the same way.
    backend.holdPreparation = true;
    logic->onFlashClicked();
    while (!backend.preparing && std::chrono::steady_clock::now() < deadline + std::chrono::seconds(5))
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    logic->onDisconnect();
    backend.holdPreparation = false;
    ASSERT_TRUE(ui.pumpUntil([&] { return !logic->busy(); }));
    EXPECT_EQ(backend.jobsStarted(), 1);
    EXPECT_EQ(backend.abandons, 2);
    EXPECT_EQ(backend.aborts, 0);
}

// A double click on Flash starts one job and does not abort it; a later click is Abort.
TEST_F(WindowLogic, DoubleClickOnFlashDoesNotAbortTheJobItStarted) {
    load(makeProject("p.zProj"));
    view.doubleClick = std::chrono::milliseconds(400);
    auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    logic->setClock([&] { return now; });
    logic->onFlashClicked();
    now += std::chrono::milliseconds(150);
    logic->onFlashClicked();
    ASSERT_TRUE(ui.pumpUntil([&] { return backend.jobsStarted() == 1; }));
    ui.drain();
    EXPECT_EQ(backend.aborts, 0);
    EXPECT_EQ(backend.abandons, 0);
    EXPECT_TRUE(logic->running());

    now += std::chrono::milliseconds(400);
    logic->onFlashClicked();
    EXPECT_EQ(backend.aborts, 1);
    endJob("Fail");
    EXPECT_FALSE(logic->running());
}

// Whatever ends a Flash before its job, the status and the busy bar are idle again.
TEST_F(WindowLogic, FailuresBeforeTheJobReturnStatusAndBusyBarToIdle) {
    load(makeProject("p.zProj"));
    struct Case {
        const char* what;
        std::function<void()> arrange;
    } cases[] = {
        // First: a connect failure after one success is passed over.
        {"first connect fails", [&] { backend.connectResults = {DEVICE_FAILED}; }},
        {"identifier not hexadecimal", [&] { logic->onIdentifierEdited(IdBox::Physical, ""); }},
        {"flash file refused", [&] { backend.prepareRefuses = true; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        backend.prepareRefuses = false;
        logic->onIdentifierEdited(IdBox::Physical, "7E0");
        c.arrange();
        view.jobStatus = texts::kStarting;
        view.marquee = true;
        flashAndWait(0);
        EXPECT_FALSE(logic->busy());
        EXPECT_EQ(view.flashButton, texts::kFlash);
        EXPECT_EQ(view.jobStatus, "");
        EXPECT_FALSE(view.marquee);
    }
    EXPECT_EQ(backend.jobsStarted(), 0);
}

// The failure box names the failing service and why it failed.
TEST_F(WindowLogic, FailureBoxNamesTheFailingServiceAndItsReason) {
    load(makeProject("p.zProj"));
    struct Case {
        std::vector<std::pair<std::string, std::uint8_t>> lines;
        std::string box;
    } cases[] = {
        {{{"Programming Session", 0}, {"Check Part Number", 0}, {"Check Part Number(Conditions not correct)", 1}},
         "Flashing Failed\n\nCheck Part Number(Conditions not correct)"},
        {{{"Read Hardware Number", 0}, {"NO RESPONSE", 1}}, "Flashing Failed\n\nRead Hardware Number: NO RESPONSE"},
        {{{"Transfer Application", 0}, {"Not Fully Passed", 0}, {"Aborted by the operator", 1}},
         "Flashing Failed\n\nTransfer Application: Not Fully Passed\nAborted by the operator"},
        {{{"Request Download", 0}, {"DoIP: the DoIP entity closed the connection", 1}, {"NO RESPONSE", 1}},
         "Flashing Failed\n\nDoIP: the DoIP entity closed the connection\nRequest Download: NO RESPONSE"},
    };
    int jobs = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.box);
        notes.clear();
        flashAndWait(jobs++);
        for (const auto& [text, status] : c.lines) backend.sink->ProcessingResultsGridUpdater(text, status);
        endJob("Fail");
        EXPECT_THAT(notes.messages(),
                    ElementsAre(Message{c.box, texts::kFlashFailedCaption, MessageIcon::Error, true}));
        backend.finishJob();
        ui.drain();
    }
}

// Below its lines, the failure box says where the job failed as far as the
// engine's first failure knows it, at the "Fail" line or, without that line,
// at the job's end; an outcome that knows nothing leaves the box as it was.
TEST_F(WindowLogic, FailureBoxNamesWhereTheOutcomeSaysTheJobFailed) {
    load(makeProject("p.zProj"));
    using UDSClientAccess::JobOutcome;
    using UDSClientAccess::JobResult;
    JobOutcome wrongKey(JobResult::Failed);
    wrongKey.stage = "Pre-programming";
    wrongKey.service = 0x27;
    wrongKey.request = {0x27, 0x02, 0xAA, 0xBB};
    wrongKey.nrc = 0x35;
    wrongKey.nrcText = UDSClientAccess::UDSErrors::Describe(0x35);
    JobOutcome linkLost(JobResult::Aborted);
    linkLost.stage = "Datablock programming";
    linkLost.service = 0x36;
    linkLost.linkError = "PassThruReadMsgs failed with status 7: bus-off on can0";
    const std::string keyLine = "Security Access Level 01(" + wrongKey.nrcText + ")";
    const std::string wrongKeyPlace =
        "\n\nStage: Pre-programming\nService: 0x27\nNegative response: 0x35 (" + wrongKey.nrcText + ")";
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::uint8_t>> lines;
        std::optional<JobOutcome> failure;  // what the engine raises before "Fail"
        bool endLine;                       // false: the job ends by its outcome alone
        JobOutcome outcome;                 // at the job thread's end
        std::string box;
    } cases[] = {
        {"wrong key", {{"Security Access Level 01", 0}, {keyLine, 1}}, wrongKey, true, wrongKey,
         "Flashing Failed\n\n" + keyLine + wrongKeyPlace},
        {"a link lost under an abort", {{"Transfer Data", 0}, {"Aborted by the operator", 1}}, linkLost, true,
         linkLost,
         "Flashing Failed\n\nAborted by the operator\n\nStage: Datablock programming\nService: 0x36\n"
         "Link error: PassThruReadMsgs failed with status 7: bus-off on can0"},
        {"an outcome without details", {{"Read Hardware Number", 0}, {"NO RESPONSE", 1}}, JobOutcome(JobResult::Failed),
         true, JobOutcome(JobResult::Failed), "Flashing Failed\n\nRead Hardware Number: NO RESPONSE"},
        {"no end line: the job's outcome", {}, std::nullopt, false, wrongKey, "Flashing Failed" + wrongKeyPlace},
    };
    int jobs = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        notes.clear();
        flashAndWait(jobs++);
        ASSERT_EQ(backend.jobsStarted(), jobs);
        for (const auto& [text, status] : c.lines) backend.sink->ProcessingResultsGridUpdater(text, status);
        if (c.failure) backend.sink->OnStageFailed(*c.failure);
        if (c.endLine) {
            endJob("Fail");
            EXPECT_THAT(notes.messages(),
                        ElementsAre(Message{c.box, texts::kFlashFailedCaption, MessageIcon::Error, true}));
            notes.clear();
        }
        backend.finishJob(c.outcome);
        ui.drain();
        EXPECT_FALSE(logic->running());
        if (c.endLine)
            EXPECT_TRUE(notes.messages().empty()) << "one box a job";
        else
            EXPECT_THAT(notes.messages(),
                        ElementsAre(Message{c.box, texts::kFlashFailedCaption, MessageIcon::Error, true}));
    }
    // A failure of an earlier job is not carried into the next one's box.
    notes.clear();
    flashAndWait(jobs++);
    backend.sink->OnStageFailed(wrongKey);
    ui.drain();
    backend.finishJob(JobOutcome(JobResult::Aborted));
    ui.drain();
    notes.clear();
    flashAndWait(jobs++);
    endJob("Fail");
    EXPECT_THAT(notes.messages(),
                ElementsAre(Message{texts::kFlashFailed, texts::kFlashFailedCaption, MessageIcon::Error, true}));
}

TEST_F(WindowLogic, FirstConnectFailureStopsLaterOnesAreTolerated) {
    load(makeProject("p.zProj"));
    // A row left from an earlier run. The flash must clear it even though it fails at the connect,
    // before new segments are known.
    view.segments.push_back({"File9", "0X0", "1", "CODE", "File9/1"});
    backend.connectResults = {DEVICE_FAILED};
    flashAndWait(0);
    EXPECT_FALSE(logic->running());
    EXPECT_TRUE(view.segments.empty());
    EXPECT_THAT(texts(), ElementsAre(texts::kConnectDevice));
    // Preparation comes after the connect, so a failed first connect means no flash file was
    // looked at.
    EXPECT_TRUE(backend.prepared.empty());

    backend.connectResults = {DEVICE_SUCCESS};
    flashAndWait(0);
    endJob("");
    // The first job's thread must be gone before the next flash, which would otherwise wait for it
    // instead of connecting.
    backend.finishJob();
    ui.drain();

    // The same result that stopped the first flash is tolerated now, because this window has
    // connected successfully once before.
    backend.connectResults = {DEVICE_FAILED};
    flashAndWait(1);
    EXPECT_EQ(backend.jobsStarted(), 2) << "a failing reconnect after a success still starts the job";
}

TEST_F(WindowLogic, RefusedFileBadIdentifierAndUsbEndIdleWithoutJob) {
    load(makeProject("p.zProj"));
    backend.prepareRefuses = true;
    flashAndWait(0);
    EXPECT_FALSE(logic->running());
    EXPECT_EQ(backend.prepared.size(), 1u);
    EXPECT_EQ(backend.jobsStarted(), 0);
    EXPECT_THAT(view.information, ElementsAre(templateLine(), backend.refusal));  // which file, and why

    logic->onIdentifierEdited(IdBox::Physical, "");
    flashAndWait(0);
    EXPECT_FALSE(logic->running());
    EXPECT_EQ(texts().back(), "Error: Input string was not in a correct format.");
    EXPECT_EQ(backend.connects.size(), 1u);

    logic->onIdentifierEdited(IdBox::Physical, "7E0");
    logic->onInterfaceUsb();
    EXPECT_EQ(view.infoLabel, texts::kSelectedUsb);
    EXPECT_FALSE(view.canHighlighted);
    flashAndWait(0);
    EXPECT_FALSE(logic->running());
    EXPECT_EQ(texts().back(), texts::kUsbNotAvailable);
    EXPECT_EQ(backend.connects.size(), 1u);
}

// A DoIP entity that keeps the connect waiting does not hold up the window:
// the connect runs off the UI thread, and Abort ends it; nothing starts.
TEST_F(WindowLogic, AbortDuringAConnectEndsItAndStartsNothing) {
    load(makeDoipProject("doip.zProj", kDoip));
    backend.holdConnect = true;
    logic->onFlashClicked();  // returns while the connect still waits
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!backend.connecting && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(backend.connecting);
    EXPECT_EQ(logic->workflow(), MainWindowLogic::Workflow::Connecting);
    EXPECT_EQ(view.flashButton, texts::kAbort);

    logic->onFlashClicked();
    EXPECT_EQ(backend.connectAborts, 1);
    EXPECT_EQ(backend.aborts, 0) << "no job runs that an abort could stop";
    ASSERT_TRUE(ui.pumpUntil([&] { return !logic->busy(); }));
    ui.drain();
    EXPECT_EQ(backend.jobsStarted(), 0);
    EXPECT_TRUE(backend.prepared.empty());
    EXPECT_EQ(backend.abandons, 1) << "what the connect opened is closed";
    EXPECT_EQ(view.flashButton, texts::kFlash);
    ASSERT_FALSE(view.results.empty());
    EXPECT_EQ(view.results.back().text, "Aborted by the operator");
    EXPECT_TRUE(notes.messages().empty()) << "an aborted connect is no connect failure";

    // The next Flash connects and runs as usual.
    backend.holdConnect = false;
    backend.connectAborted = false;
    flashAndWait(0);
    EXPECT_EQ(backend.jobsStarted(), 1);
}

TEST_F(WindowLogic, DoipProjectShowsItsSettingsFlashesOverDoipAndSavesItsEdits) {
    const std::string path = makeDoipProject("doip.zProj", kDoip);
    load(path);
    ASSERT_TRUE(view.doip);
    EXPECT_EQ(view.doip->Address, "192.0.2.7");
    EXPECT_EQ(view.doip->EcuAddress, "1010");

    // Addresses are filtered as the CAN identifiers are; the rest is kept as typed.
    logic->onDoipTextEdited(DoipField::EcuAddress, "0x1F2g");
    EXPECT_EQ(view.doip->EcuAddress, "01F2");
    logic->onDoipTextEdited(DoipField::Address, "192.0.2.8:13401");
    logic->onDoipTlsTicked(true);
    logic->onDoipTextEdited(DoipField::CaFile, "certs/ca.pem");
    EXPECT_FALSE(logic->savedSettings().Doip) << "edits reach the record when the project is saved";

    flashAndWait(0);
    ASSERT_EQ(backend.jobsStarted(), 1) << "no bit rate is needed";
    EXPECT_TRUE(backend.connects.empty());
    ASSERT_EQ(backend.doipConnects.size(), 1u);
    RovadavDataModels::DoipAttributes edited;
    edited.Address = "192.0.2.8:13401";
    edited.TesterAddress = "0E80";
    edited.EcuAddress = "01F2";
    edited.Tls = true;
    edited.CaFile = "certs/ca.pem";
    EXPECT_EQ(backend.doipConnects[0].doip, edited);
    EXPECT_EQ(backend.doipConnects[0].projectPath, path);
    EXPECT_EQ(view.baudLabel, "DoIP over TLS 192.0.2.8:13401");
    // Trace rows name the logical address that sent them.
    logic->OnProcessingResultsTrace("TX", 1, {0x3E});
    logic->OnProcessingResultsTrace("RX", 1, {0x7E});
    ui.drain();
    // A DoIP message may be longer than any ISO-TP one: its row keeps every byte.
    backend.sink->ProcessingResultTrace({"TX", 70000, std::vector<std::uint8_t>(70000, 0x5A)});
    ui.drain();
    ASSERT_EQ(view.trace.size(), 3u);
    EXPECT_EQ(view.trace[0].MessageId, "0E80");
    EXPECT_EQ(view.trace[1].MessageId, "01F2");
    EXPECT_EQ(view.trace[2].DLC, "70000");
    EXPECT_EQ(view.trace[2].DataBytes.size(), 70000u * 3);
    endJob("");
    backend.finishJob();
    ui.drain();

    CANSettings reader;
    RovadavDataModels::CanDeviceSettingsAttributes fresh;
    fresh.XML_PROJECT_FILE_PATH = path;
    EXPECT_EQ(reader.ReadSettings(fresh).Doip, edited) << "Flash saved the edits into the project";

    load(makeProject("can.zProj"));
    EXPECT_FALSE(view.doip);
    EXPECT_FALSE(logic->doipSettings());
    flashAndWait(1);
    EXPECT_EQ(backend.connects.size(), 1u);
    EXPECT_EQ(backend.doipConnects.size(), 1u);
    EXPECT_FALSE(logic->savedSettings().Doip);
}

TEST_F(WindowLogic, DoipConnectFailureTellsTheOperatorWhy) {
    load(makeDoipProject("doip.zProj", kDoip));
    const std::string why = "routing activation refused (0x00: unknown source address)";
    backend.doipFailures = {why};
    flashAndWait(0);
    EXPECT_FALSE(logic->running());
    EXPECT_TRUE(backend.prepared.empty());
    EXPECT_THAT(texts(), ElementsAre(texts::kDoipConnectFailedStart + why + texts::kDoipConnectFailedEnd));
    EXPECT_THAT(view.information, ElementsAre(templateLine(), texts::kDoipConnectFailedLine + why));

    // Once connected, a failing reconnect is passed over as on CAN, and still named.
    flashAndWait(0);
    endJob("");
    backend.finishJob();
    ui.drain();
    view.information.clear();
    backend.doipFailures = {why};
    flashAndWait(1);
    EXPECT_EQ(backend.jobsStarted(), 2);
    EXPECT_THAT(view.information, ElementsAre(templateLine(), texts::kDoipConnectFailedLine + why));
    endJob("");
    backend.finishJob();
    ui.drain();

    // A value that cannot be used stops the Flash before anything connects.
    logic->onDoipTextEdited(DoipField::TesterAddress, "12345");
    flashAndWait(2);
    EXPECT_FALSE(logic->running());
    EXPECT_EQ(backend.doipConnects.size(), 3u);
    EXPECT_THAT(texts().back(), ::testing::HasSubstr("DoIP/TesterAddress"));
}

TEST_F(WindowLogic, FlashDuringFailProcedureConnectsOnlyAfterOldJobEnded) {
    load(makeProject("p.zProj"));
    flashAndWait(0);
    endJob("Fail");  // the job thread goes on with its fail procedure
    ASSERT_FALSE(logic->running());

    // `flashAndWait` would not do here: the window is running but no job starts until the old one
    // ends, so its wait could not be met.
    logic->onFlashClicked();
    ui.drain();
    EXPECT_TRUE(logic->running());
    EXPECT_EQ(view.flashButton, texts::kAbort);
    EXPECT_EQ(backend.connects.size(), 1u) << "no connect while the old job still uses the interface";

    // Ending the old thread is what lets the waiting flash go on. It then connects and starts its
    // job without another press.
    backend.finishJob();
    ASSERT_TRUE(ui.pumpUntil([&] { return backend.jobsStarted() == 2; }));
    EXPECT_EQ(backend.connects.size(), 2u);
    ui.drain();
    EXPECT_TRUE(logic->running());
}

// The workflow through a Flash, an Abort while preparing, and a Flash during the fail procedure.
TEST_F(WindowLogic, WorkflowStatesFollowTheFlashCommand) {
    using W = MainWindowLogic::Workflow;
    load(makeProject("p.zProj"));
    EXPECT_EQ(logic->workflow(), W::Idle);
    auto waitPreparing = [&] {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!backend.preparing && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_TRUE(backend.preparing);
    };

    backend.holdPreparation = true;
    logic->onFlashClicked();
    waitPreparing();
    EXPECT_EQ(logic->workflow(), W::Preparing);
    logic->onFlashClicked();
    EXPECT_EQ(logic->workflow(), W::Cancelling);
    backend.holdPreparation = false;
    ASSERT_TRUE(ui.pumpUntil([&] { return !logic->busy(); }));
    EXPECT_EQ(logic->workflow(), W::Idle);

    flashAndWait(0);
    EXPECT_EQ(logic->workflow(), W::Flashing);
    logic->onFlashClicked();  // Abort: the job is told, the state waits for its end line
    EXPECT_EQ(logic->workflow(), W::Flashing);
    endJob("Fail");
    EXPECT_EQ(logic->workflow(), W::Finishing);
    EXPECT_TRUE(logic->busy()) << "the fail procedure still runs";
    logic->onFlashClicked();
    EXPECT_EQ(logic->workflow(), W::WaitingForJob);
    backend.finishJob();
    ASSERT_TRUE(ui.pumpUntil([&] { return backend.jobsStarted() == 2; }));
    ui.drain();
    EXPECT_EQ(logic->workflow(), W::Flashing);
    endJob("");
    backend.finishJob();
    ui.drain();
    EXPECT_EQ(logic->workflow(), W::Idle);
    EXPECT_FALSE(logic->busy());
}

TEST_F(WindowLogic, ClosingDuringJobAbortsAndClosesAfterTheJobThread) {
    load(makeProject("p.zProj"));
    // True means the caller may close now. With a job running the answer is false either way, and
    // the window closes itself later if the user agreed.
    EXPECT_TRUE(logic->requestClose()) << "idle: closes at once";
    flashAndWait(0);
    view.confirmAnswer = false;
    // The user declined, so the job goes on and nothing is aborted.
    EXPECT_FALSE(logic->requestClose());
    EXPECT_EQ(backend.aborts, 0);
    view.confirmAnswer = true;
    // The user agreed, yet the answer is still false: the job is aborted and the close is put off
    // until its thread has ended.
    EXPECT_FALSE(logic->requestClose());
    EXPECT_EQ(backend.aborts, 1);
    endJob("Fail");
    EXPECT_FALSE(view.closed) << "the fail procedure still runs";
    backend.finishJob();
    ui.drain();
    EXPECT_TRUE(view.closed);
}

// Past "Fail" the job runs its fail procedure: closing waits for it, it does not abort it.
TEST_F(WindowLogic, ClosingDuringTheFailProcedureWaitsWithoutAborting) {
    load(makeProject("p.zProj"));
    flashAndWait(0);
    endJob("Fail");
    EXPECT_FALSE(logic->requestClose());
    EXPECT_EQ(view.confirms, 1);
    EXPECT_EQ(backend.aborts, 0);
    EXPECT_FALSE(view.closed);
    backend.finishJob();
    ui.drain();
    EXPECT_TRUE(view.closed);
}

TEST_F(WindowLogic, ProgressUpdatesAreCoalesced) {
    load(makeProject("p.zProj"));
    flashAndWait(0);
    const std::size_t before = ui.posted();
    // No drain inside the loop, so the first update is still waiting while the other 499 arrive.
    // They must join it; otherwise a fast job would flood the window's queue.
    for (int i = 1; i <= 500; ++i) {
        backend.progressValue = i * 10;
        backend.sink->OnProgressChanged();
    }
    EXPECT_EQ(ui.posted() - before, 1u);
    ui.drain();
    EXPECT_EQ(view.flashValue, 5000) << "the update reads Progress when it runs";
    // The last value is 500 * 10 = 5000 bytes, and 5000 / 1024 is cut to 4, not rounded to 5.
    EXPECT_EQ(view.currentLabel, "Current Flashing : 4 (KB)");
    backend.sink->OnProgressChanged();
    EXPECT_EQ(ui.posted() - before, 2u) << "a served update lets the next one through";
}

// --- datablock list -----------------------------------------------------------------

TEST(DatablockMenu, ItemsFollowTheRowCount) {
    struct Case {
        std::size_t rows;
        DatablockMenu menu;
    };
    // The first two flags need at least two rows and the third needs one. The case with 5 rows
    // shows that nothing changes beyond two.
    for (const Case& c : {Case{0, {false, false, false}}, Case{1, {false, false, true}},
                          Case{2, {true, true, true}}, Case{5, {true, true, true}}})
        EXPECT_EQ(DataBlockcontextMenuStripOptions(c.rows), c.menu) << c.rows << " rows";
}

TEST_F(WindowLogic, AddChangeDetailsAndRemove) {
    // With no project loaded, there is a warning and no dialog.
    logic->UpdateDatablocks();
    EXPECT_THAT(notes.messages(),
                ElementsAre(Message{texts::kLoadProjectFirst, "Alert", MessageIcon::Warning, true}));
    EXPECT_TRUE(view.dialogs.empty());

    load(makeProject("p.zProj"));
    logic->UpdateDatablocks();
    ASSERT_EQ(view.dialogs.size(), 1u);
    EXPECT_THAT(view.dialogs[0].types, ElementsAre("CODE", "DATA"));
    EXPECT_EQ(view.dialogs[0].path, "");
    // The dialog does not return a result; it calls back with the type and path. The fake keeps
    // that callback, so the test plays the user's choice and can do so late.
    view.dialogs[0].onSelected("CODE", "/flash/app.hex");
    ASSERT_EQ(view.rows.size(), 2u);
    // The name comes from the end of the path. The last two cells hold the text "null", not an
    // empty text, for a file that was just added.
    EXPECT_EQ(view.rows[1], (DatablockRow{true, "/flash/app.hex", "CODE", "app.hex", "null", "null"}));

    view.selection = {1};
    view.current = 1;
    logic->ViewItemDetails();
    // The file type is the extension taken from the path, with its dot. The selection decides
    // which row is described, as the cleared selection at the end shows.
    EXPECT_EQ(view.details, "File Name : app.hex\nType : CODE\nFile Path : /flash/app.hex\nFile Type : .hex\n");

    // Change fills the row as Add does and ticks it again.
    logic->onDatablockTicked(1, false);
    logic->ModifyTheItem();
    ASSERT_EQ(view.dialogs.size(), 2u);
    EXPECT_EQ(view.dialogs[1].path, "/flash/app.hex");
    EXPECT_EQ(view.dialogs[1].type, "CODE");
    view.dialogs[1].onSelected("DATA", "/flash/cal.s19");
    EXPECT_EQ(logic->datablockRows()[1], (DatablockRow{true, "/flash/cal.s19", "DATA", "cal.s19", "null", "null"}));

    // A Change dialog whose row has gone changes nothing.
    logic->ModifyTheItem();
    // The row is removed while its Change dialog is still open. The callback then refers to row 1
    // of a list with one row left, so it must check that the row exists before it writes.
    logic->RemoveTheItem();
    ASSERT_EQ(logic->datablockRows().size(), 1u);
    view.dialogs[2].onSelected("CODE", "/flash/other.hex");
    EXPECT_EQ(logic->datablockRows().size(), 1u);
    EXPECT_EQ(logic->datablockRows()[0].Datablock, "app.hex");

    view.selection.clear();
    view.details = "stale";
    logic->ViewItemDetails();
    EXPECT_EQ(view.details, "");
}

TEST_F(WindowLogic, MoveUpAndDownFollowTheRow) {
    load(makeProject("p.zProj", "500Kbps", "", {"a.hex", "b.hex", "c.hex"}));
    auto names = [&] {
        std::vector<std::string> n;
        for (const auto& r : logic->datablockRows()) n.push_back(r.Datablock);
        return n;
    };
    // Neither end wraps round: the first row cannot go up and the last cannot go down.
    view.setCurrentDatablockRow(0);
    logic->MoveUpTheItem();
    view.setCurrentDatablockRow(2);
    logic->MoveDownTheItem();
    EXPECT_THAT(names(), ElementsAre("a.hex", "b.hex", "c.hex"));
    // The current row is still 2, c.hex. It changes places with b.hex, and the current row and the
    // selection go with it to 1, so the next move acts on the same file without a new click.
    logic->MoveUpTheItem();
    EXPECT_THAT(names(), ElementsAre("a.hex", "c.hex", "b.hex"));
    EXPECT_EQ(view.current, 1);
    EXPECT_THAT(view.selection, ElementsAre(1));
    logic->MoveDownTheItem();
    EXPECT_THAT(names(), ElementsAre("a.hex", "b.hex", "c.hex"));
    // A current row is not enough; with nothing selected the move does nothing.
    view.selection.clear();
    logic->MoveUpTheItem();
    EXPECT_THAT(names(), ElementsAre("a.hex", "b.hex", "c.hex"));
}

// The project's own template gives the values, not the one scanned last;
// what the job skips is listed before it starts.
TEST_F(WindowLogic, FlashListsWarningsAndTakesTheProjectsTemplateValues) {
    dir.file(kTemplateFile,
             "<TemplateInfo><OEM>Demo</OEM><TemplateName>T</TemplateName><Customercode>OWN</Customercode>"
             "<FileVersion><Used>true</Used><Address>4000</Address><Name><Length>4</Length><PartNumber>P</PartNumber>"
             "</Name></FileVersion></TemplateInfo>");
    dir.file("templates/Zelvo/ROVADAV/ExistingTempletes/z.zTemp",
             "<TemplateInfo><OEM>Other</OEM><TemplateName>Z</TemplateName><Customercode>LAST</Customercode>"
             "</TemplateInfo>");
    logic = std::make_unique<MainWindowLogic>(view, backend, [this](std::function<void()> w) { ui.post(std::move(w)); });
    logic->Start();
    dir.file("app.hex", ":00000001FF\n");
    std::string xml = projectXml("500Kbps", "", {"app.hex"});
    xml.insert(xml.find("<SupportedDatablockTypes>"),
               "<PreProgrammingProcedure><Services><SID>19H</SID></Services></PreProgrammingProcedure>"
               "<Periodic_Tester_Present>true</Periodic_Tester_Present>");
    load(dir.file("w.zProj", xml));
    flashAndWait(0);
    ASSERT_EQ(backend.jobsStarted(), 1);
    EXPECT_THAT(view.information,
                ElementsAre(std::string(texts::kWarningLine) +
                                "the service 19H at /TemplateInfo/PreProgrammingProcedure/Services is not one Brisa "
                                "knows and is skipped",
                            std::string(texts::kWarningLine) +
                                "Periodic_Tester_Present at /TemplateInfo/Periodic_Tester_Present is not an element "
                                "Brisa reads and is skipped; did you mean Perodic_Tester_Present?",
                            templateLine()));
    const TemplateValues own{"OWN", 1, 4000, 4, "P", std::nullopt};
    ASSERT_EQ(backend.preparedTemplates.size(), 1u);
    EXPECT_EQ(backend.preparedTemplates[0], own) << "the number check of the files";
    EXPECT_EQ(backend.lastJob.templates, own) << "the identifier services of the job";
}

// A template installed while the window is open counts at the next Flash.
TEST_F(WindowLogic, TemplateInstalledAfterStartUpIsFoundAtFlash) {
    dir.file("app.hex", ":00000001FF\n");
    std::string xml = projectXml("500Kbps", "", {"app.hex"});
    xml.replace(xml.find("<OEM>Demo</OEM><TemplateName>T<"), 31, "<OEM>Late</OEM><TemplateName>L<");
    load(dir.file("late.zProj", xml));
    logic->onFlashClicked();
    ui.drain();
    ASSERT_EQ(notes.messages().size(), 1u);
    EXPECT_NE(notes.messages()[0].text.find("the template \"L\" of Late, which is not in"), std::string::npos);
    EXPECT_TRUE(backend.connects.empty());

    dir.file("templates/Zelvo/ROVADAV/ExistingTempletes/late.zTemp",
             "<TemplateInfo><OEM>Late</OEM><TemplateName>L</TemplateName><Customercode>L1</Customercode>"
             "</TemplateInfo>");
    flashAndWait(0);
    EXPECT_EQ(backend.jobsStarted(), 1);
    ASSERT_TRUE(backend.lastJob.templates);
    EXPECT_EQ(backend.lastJob.templates->Customercode, "L1");
}

TEST_F(WindowLogic, MissingFlashFileIsKeptMarkedAndRefusesFlashNamingIt) {
    const std::string project = makeProject("p.zProj", "500Kbps", "", {"a.hex", "gone.hex", "c.hex"}, {"gone.hex"});
    load(project);
    ASSERT_EQ(view.rows.size(), 3u);
    EXPECT_EQ(view.rows[1].Datablock, "gone.hex");
    EXPECT_TRUE(view.rows[1].Missing);
    EXPECT_FALSE(view.rows[0].Missing || view.rows[2].Missing);

    // Flash saves first: the project keeps the datablock, and nothing is connected.
    logic->onFlashClicked();
    ui.drain();
    RovadavDataModels::CanDeviceSettingsAttributes fresh;
    fresh.XML_PROJECT_FILE_PATH = project;
    const auto stored = CANSettings().ReadSettings(fresh).Datablocksettings;
    ASSERT_TRUE(stored);
    ASSERT_EQ(stored->size(), 3u);
    EXPECT_EQ(stored->at("File2").Path, "gone.hex");
    ASSERT_EQ(notes.messages().size(), 1u);
    const Message refused = notes.messages()[0];
    EXPECT_EQ(refused.caption, "Error!");
    EXPECT_EQ(refused.icon, MessageIcon::Error);
    EXPECT_NE(refused.text.find((dir.path / "gone.hex").string()), std::string::npos) << refused.text;
    EXPECT_NE(refused.text.find("No such file or directory"), std::string::npos) << refused.text;
    EXPECT_TRUE(backend.connects.empty());
    EXPECT_TRUE(backend.prepared.empty());
    EXPECT_FALSE(logic->running());

    // Not selected, it does not stop the others.
    logic->onDatablockTicked(1, false);
    flashAndWait(0);
    EXPECT_EQ(backend.jobsStarted(), 1);
    ASSERT_EQ(backend.prepared.size(), 1u);
    EXPECT_EQ(backend.prepared[0].size(), 3u);
    EXPECT_FALSE(backend.prepared[0].at("File2").Select);
}

// --- settings panel ----------------------------------------------------------------

TEST(IdentifierFilter, KeepsHexDigitsAsTyped) {
    // The filter drops single characters and knows no prefix: "0x7E0" loses just the x and keeps
    // its leading zero. Upper and lower case stay as typed.
    const std::pair<const char*, const char*> cases[] = {
        {"7e0", "7e0"}, {"0x7E0", "07E0"}, {"7g", "7"}, {"g", ""}, {"18DA F1 10", "18DAF110"}, {"", ""}};
    for (const auto& [typed, kept] : cases) EXPECT_EQ(FilterHexInput(typed), kept) << typed;
}

TEST_F(WindowLogic, IdentifierBoxesAreFilteredWhenTypedAndWhenLoaded) {
    logic->onIdentifierEdited(IdBox::Functional, "0x7DF");
    // The fake view keeps the boxes in the order physical, functional, response, so index 1 is the
    // functional one.
    EXPECT_EQ(view.ids[1], "07DF");
    EXPECT_EQ(logic->functionalCanIdText(), "07DF");
    logic->onIdentifierEdited(IdBox::Response, "7e8");
    EXPECT_EQ(logic->responseCanIdText(), "7e8");
    // Loaded texts go through the same filter as typed ones. Nothing is cut to a length: the first
    // keeps its leading zero and has nine digits.
    logic->setCanIdTexts("0x18DA10F1", "7df", "x7E8");
    EXPECT_EQ(view.ids[0], "018DA10F1");
    EXPECT_EQ(view.ids[2], "7E8");
}

TEST_F(WindowLogic, BitRateFollowsKnownTextsOnly) {
    load(makeProject("a.zProj", "500K"));
    // No rate had been chosen before this load, so leaving the choice alone means it stays at -1.
    // Below, the same text after a valid project keeps index 2.
    EXPECT_EQ(logic->baudIndex(), -1);
    logic->onSaveToolbar();
    EXPECT_EQ(logic->savedSettings().BaudRate, "") << "the shown choice is what is saved";
    load(makeProject("b.zProj", "500Kbps"));
    // The index counts from 0 in the list 125, 250, 500, 1000 Kbps, so 500Kbps is 2 and the last
    // one is 3.
    EXPECT_EQ(logic->baudIndex(), 2);
    EXPECT_EQ(view.baudIndex, 2);
    load(makeProject("c.zProj", "500K"));
    EXPECT_EQ(logic->baudIndex(), 2) << "an unknown text leaves the choice";
    load(makeProject("d.zProj", ""));
    EXPECT_EQ(logic->baudIndex(), -1) << "an absent text clears it";
    logic->onBaudRateChosen(3);
    EXPECT_EQ(logic->baudRateText(), "1000Kbps");
}

TEST_F(WindowLogic, SecurityTickAndPathDriveTheSeedKeyLibrary) {
    load(makeProject("none.zProj", "500Kbps", ""));
    EXPECT_FALSE(view.securityTick);
    EXPECT_EQ(logic->seedKeyLibrary(), "");
    // Loading a project also opens a dialog and adds a title, so the count is taken after the load
    // and compared, not expected to be zero.
    const std::size_t dialogs = view.openTitles.size();
    logic->BrowseSecurity();
    EXPECT_EQ(view.openTitles.size(), dialogs) << "Browse does nothing with the tick clear";

    load(makeProject("a.zProj", "500Kbps", "/opt/keys/a.so"));
    EXPECT_TRUE(view.securityTick);
    EXPECT_EQ(logic->seedKeyLibrary(), "/opt/keys/a.so");
    load(makeProject("b.zProj", "500Kbps", "/opt/keys/b.so"));
    EXPECT_EQ(logic->seedKeyLibrary(), "/opt/keys/b.so");

    logic->onSecurityPathEdited("/opt/keys/c.so");
    EXPECT_EQ(logic->seedKeyLibrary(), "/opt/keys/c.so");
    // Clearing the tick hides the path from the flash but does not erase it, so the save below
    // still writes it.
    logic->onSecurityTickChanged(false);
    EXPECT_EQ(logic->seedKeyLibrary(), "");
    logic->onSaveToolbar();
    EXPECT_EQ(logic->savedSettings().sec_dll_path, "/opt/keys/c.so") << "saved with the tick clear";
    // The project stores the path but not the tick. On loading, a path that is not empty sets the
    // tick, so clearing it does not survive a save and reload.
    load(logic->currentProjectPath());
    EXPECT_TRUE(logic->securityTicked());

    view.openAnswers.push_back("/opt/keys/d.so");
    logic->BrowseSecurity();
    EXPECT_EQ(view.openTitles.back(), "Select a Security File");
    EXPECT_EQ(view.securityPath, "/opt/keys/d.so");
    EXPECT_EQ(logic->seedKeyLibrary(), "/opt/keys/d.so");

    logic->onSecurityPathEdited("keys/e.so");
    EXPECT_EQ(logic->seedKeyLibrary(), (dir.path / "keys" / "e.so").string())
        << "a relative library is looked up next to the project";

    logic->onSerialEdited("SN-42");
    EXPECT_EQ(logic->testerSerial(), "SN-42");
}

// --- trace, results and log ----------------------------------------------------------

TEST_F(WindowLogic, TraceRowsLogLinesAndTheClearFlag) {
    load(makeProject("p.zProj"));
    logic->onSaveToolbar();
    logic->OnProcessingResultsTrace("RX", 3, {0x7F, 0x22, 0x31});
    ui.drain();
    ASSERT_EQ(view.trace.size(), 1u);
    EXPECT_EQ(view.trace[0].TxRx, "RX");
    EXPECT_EQ(view.trace[0].MessageId, "7E8");
    EXPECT_EQ(view.trace[0].DLC, "3");
    EXPECT_EQ(view.trace[0].DataBytes, "7F 22 31 ");
    EXPECT_THAT(logic->logBuffer().at(0),
                ::testing::MatchesRegex("[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3} RX 7E8 3 7F 22 31  "));

    // Stopped: a new job empties the grid at its first record; the log still fills.
    logic->onStopTrace();
    backend.traceClear = true;
    logic->OnProcessingResultsTrace("TX", 2, {0x10, 0x02});
    logic->OnProcessingResultsTrace("RX", 2, {0x50, 0x02});
    ui.drain();
    EXPECT_TRUE(view.trace.empty());
    EXPECT_EQ(logic->logBuffer().size(), 3u);
    EXPECT_THAT(logic->logBuffer()[1], ::testing::HasSubstr(" TX 7E0 2 10 02  "));

    logic->onStartTrace();
    logic->OnProcessingResultsTrace("TX", 1, {0x3E});
    ui.drain();
    EXPECT_EQ(view.trace.size(), 1u);
    logic->onDiscard();
    EXPECT_TRUE(view.trace.empty());
    EXPECT_EQ(logic->logBuffer().size(), 4u) << "Discard keeps the log";

    const std::pair<const char*, const char*> statusTags[] = {
        {"CRC", texts::kCrcCalculating}, {"Delete", texts::kRequestDownloading}, {"Verify", texts::kVerifying}};
    for (const auto& [tag, status] : statusTags) {
        logic->OnProcessingResultsTrace(tag, 0, {});
        EXPECT_EQ(view.jobStatus, status);
    }
    EXPECT_EQ(logic->logBuffer().size(), 4u) << "status tags are not logged";
}

TEST_F(WindowLogic, ResultRowsAreColouredByTheirStatus) {
    logic->OnProcessingResultsGridUpdater("negative", 1);
    logic->OnProcessingResultsGridUpdater("flashed", 2);
    logic->OnProcessingResultsGridUpdater("plain", 0);
    logic->OnProcessingResultsGridUpdater("other", 7);
    ASSERT_EQ(view.results.size(), 4u);
    EXPECT_EQ(view.results[0].colour, ResultColour::Red);
    EXPECT_EQ(view.results[1].colour, ResultColour::Green);
    EXPECT_EQ(view.results[2].colour, ResultColour::Default);
    EXPECT_EQ(view.results[3].colour, ResultColour::Default);
    EXPECT_THAT(view.results[0].timestamp, ::testing::MatchesRegex("[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{2}"));
}

TEST(ElapsedTime, HoursFieldPastOneHourAndAfterADay) {
    using namespace std::chrono;
    // The fraction is cut, not rounded: 3456 ms is 3 s and 456 ms, shown as 03.45.
    EXPECT_EQ(UDSClientAccess::TimeKeeper::Format(hours(1) + minutes(2) + milliseconds(3456)), "01:02:03.45");
    // Hours start again after a day: 25 hours show as 01. The 9 ms are below one hundredth and
    // vanish.
    EXPECT_EQ(UDSClientAccess::TimeKeeper::Format(hours(25) + milliseconds(9)), "01:00:00.00");
    // Rounding would turn 59.999 s into a full minute; cutting keeps it at 59.99.
    EXPECT_EQ(UDSClientAccess::TimeKeeper::Format(milliseconds(59'999)), "00:00:59.99");
}

TEST(TraceEntry, RowsAsMakeTraceRowAndDataCellsCutToTheShownBytes) {
    // A fixed time, so both ways of building a row get the same stamp and can be compared
    // directly.
    const brisa::platform::LocalTime noon{2026, 3, 4, 12, 5, 9, 7};
    std::vector<std::uint8_t> block(4095);
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<std::uint8_t>(i * 7 + 0x36);
    const std::vector<std::uint8_t> full128(block.begin(), block.begin() + 128);
    struct Case {
        const char* kind;
        // The length the record states, which may differ from the number of bytes it holds; the
        // table has cases with too many and with too few.
        std::uint16_t length;
        std::vector<std::uint8_t> bytes;
        std::string cell;  // shown at most 128 bytes
    };
    // The mark at the end appears when the 128-byte limit hides bytes: with 4095 bytes it is
    // there, with exactly 128 it is not. Bytes beyond the stated length are dropped without a
    // mark, and an "Error" record shows no bytes at all.
    const Case cases[] = {
        {"RX", 3, {0x7F, 0x22, 0x31}, "7F 22 31 "},
        {"TX", 4095, block, traceHexBytes(block.data(), 128) + "\xE2\x80\xA6"},
        {"TX", 128, full128, traceHexBytes(full128.data(), 128)},
        {"RX", 2, {0xAB, 0x0C, 0xFF}, "AB 0C "},  // cut at the length, not marked
        {"TX", 4, {0x3E}, "3E "},
        {"Error", 5, {1, 2, 3, 4, 5}, ""},
    };
    for (const Case& c : cases) {
        const TraceEntry entry = makeTraceEntry(c.kind, c.length, c.bytes, "7E0", "7E8", noon);
        // The entry is the compact form and makes its text later. It must give the same row and
        // log line as the direct way, whatever the lengths.
        const TraceRow reference = makeTraceRow(c.kind, c.length, c.bytes, "7E0", "7E8", noon);
        EXPECT_EQ(traceRow(entry), reference) << c.kind << " " << c.length;
        EXPECT_EQ(traceLogLine(entry), traceLogLine(reference)) << c.kind << " " << c.length;
        EXPECT_EQ(traceDataCell(entry, 128), c.cell) << c.kind << " " << c.length;
        EXPECT_LE(entry.bytes.size(), c.length) << "keeps only the bytes a row shows";
    }
}

TEST_F(WindowLogic, TraceRowsReachTheGridInOneUpdateAndAllBeforeTheOutcome) {
    load(makeProject("p.zProj"));
    flashAndWait(0);
    const int appendsBefore = view.traceAppends;
    // Nothing is drained in between, so all 200 rows are waiting when the end signal arrives. Even
    // numbers are sent as TX, odd ones as RX.
    for (int i = 0; i < 200; ++i)
        backend.sink->ProcessingResultTrace({i % 2 ? "RX" : "TX", 2, {0x76, static_cast<std::uint8_t>(i)}});
    backend.sink->ProcessingResultsGridUpdater("", 0);
    // Stops right after the end line, before anything it queues has run.
    ASSERT_TRUE(ui.pumpUntil([&] { return !logic->running(); }));
    // The end signal must draw the waiting rows before it shows the outcome; otherwise the user
    // could see the success message over an unfinished trace.
    EXPECT_EQ(view.trace.size(), 200u) << "the grid is complete when the outcome is shown";
    EXPECT_EQ(view.traceAppends - appendsBefore, 1);
    // Row 199 carries its own number as its second byte, and 199 is C7 in hex, so the order was
    // kept to the end.
    EXPECT_EQ(view.trace[199].DataBytes, "76 C7 ");
    ui.drain();
    EXPECT_EQ(view.trace.size(), 200u);

    // A Discard drops rows not yet drawn as well.
    logic->OnProcessingResultsTrace("TX", 1, {0x3E});
    logic->onDiscard();
    ui.drain();
    EXPECT_TRUE(view.trace.empty());
    // The 200 records of the job and the one that was discarded from the grid; the log keeps them
    // all.
    EXPECT_EQ(logic->logBuffer().size(), 201u);
}

// The saved log of a job with whole TransferData blocks is, byte for byte,
// what makeTraceRow and traceLogLine make of its records.
TEST_F(WindowLogic, SavedLogOfLargeBlocksIsTheRowTextOfEveryRecord) {
    load(makeProject("p.zProj"));
    flashAndWait(0);
    std::vector<UDSClientAccess::TraceRecord> records = {{"TX", 3, {0x34, 0x00, 0x44}}, {"RX", 2, {0x74, 0x20}}};
    // Three full blocks, each with its counter k in the second byte and answered with the same k.
    // The filling also depends on k, so mixed-up blocks would not compare equal.
    for (std::uint8_t k = 1; k <= 3; ++k) {
        std::vector<std::uint8_t> block(4095);
        block[0] = 0x36;
        block[1] = k;
        for (std::size_t i = 2; i < block.size(); ++i) block[i] = static_cast<std::uint8_t>(i * 31 + k);
        records.push_back({"TX", 4095, block});
        records.push_back({"RX", 2, {0x76, k}});
    }
    // Edge cases for the log: a record that states 6 bytes but holds 2, and an "Error" record,
    // whose bytes are not shown.
    records.push_back({"RX", 6, {0x71, 0x01}});
    records.push_back({"Error", 3, {1, 2, 3}});
    for (const auto& r : records) backend.sink->ProcessingResultTrace(r);
    ui.drain();

    const std::string log = (dir.path / "large.log").string();
    logic->Save_Log(log);
    // Read in binary, so the comparison is of the exact bytes, line ends included.
    std::ifstream in(log, std::ios::binary);
    const std::string saved((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Each line's own time stamp, as the job's clock gave it.
    std::string expected;
    std::size_t at = 0;
    // Times differ from run to run, so each line's stamp is read from the saved log and put into
    // the expected line. The rest of the line is built independently.
    for (const auto& r : records) {
        brisa::platform::LocalTime t{};
        ASSERT_EQ(std::sscanf(saved.c_str() + at, "%2d:%2d:%2d.%3d", &t.hour, &t.minute, &t.second, &t.millisecond), 4)
            << "line " << expected.size();
        const std::string line = traceLogLine(makeTraceRow(r.tag, r.length, r.bytes, "7E0", "7E8", t)) + "\n";
        expected += line;
        // Moves on by the length of the expected line. If a saved line is longer or shorter, the
        // next read starts in the wrong place and normally fails to find a time there.
        at += line.size();
        ASSERT_LE(at, saved.size());
    }
    EXPECT_EQ(saved.size(), expected.size());
    // Compared as a truth value, so a mismatch does not print two texts of many thousand
    // characters.
    EXPECT_TRUE(saved == expected);
    // Three blocks of 4095 bytes at three characters each, two digits and a space, make 36855. A
    // log with shortened blocks would stay below that.
    EXPECT_GT(saved.size(), 3u * 4095 * 3);
    EXPECT_TRUE(logic->logBuffer().empty()) << "a saved log starts again";
}

TEST_F(WindowLogic, LogSaveAppendsAndKeepsTheBufferOnFailure) {
    load(makeProject("p.zProj"));
    logic->onSaveToolbar();
    logic->OnProcessingResultsTrace("TX", 2, {0x10, 0x03});
    logic->OnProcessingResultsTrace("RX", 2, {0x50, 0x03});

    // An empty answer stands for a cancelled dialog. No log file has been chosen yet, so there is
    // nowhere to write: an error is shown and both lines stay in the buffer.
    view.saveAnswers = {std::nullopt};
    logic->onLogs();
    EXPECT_THAT(notes.messages(), ElementsAre(Message{texts::kLogCannotOpen, "Error", MessageIcon::Error, true}));
    EXPECT_EQ(logic->logBuffer().size(), 2u);
    EXPECT_EQ(view.saveRequests.at(0).title, "Save Log File");

    const std::string log = (dir.path / "trace.log").string();
    // This file is remembered. A later cancel then appends to it instead of failing.
    view.saveAnswers = {log};
    logic->onLogs();
    EXPECT_TRUE(logic->logBuffer().empty());
    logic->OnProcessingResultsTrace("TX", 1, {0x3E});
    view.saveAnswers = {std::nullopt};
    logic->onLogs();  // cancelled: appended to the same file
    logic->onLogs();  // nothing new: nothing written twice
    std::ifstream in(log);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    // Two lines from the first save and one from the second. The third call had an empty buffer
    // and added none.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_THAT(lines[0], ::testing::HasSubstr(" TX 7E0 2 10 03  "));
    EXPECT_THAT(lines[2], ::testing::HasSubstr(" TX 7E0 1 3E  "));

    // A folder cannot be opened for appending.
    logic->OnProcessingResultsTrace("TX", 1, {0x3E});
    // The buffer is emptied only after a successful write, so the line is still there for another
    // try.
    logic->Save_Log(dir.path.string());
    EXPECT_EQ(notes.texts().back(), texts::kLogCannotOpen);
    EXPECT_EQ(logic->logBuffer().size(), 1u);
}

TEST_F(WindowLogic, MenusToolbarAndPanelsOutsideAJob) {
    ::setenv("BRISA_CONTACT", "+49 30 1234567", 1);
    // The number is read from the environment at each call, so removing the variable brings back
    // the default without a new window.
    logic->ContactUS();
    ::unsetenv("BRISA_CONTACT");
    logic->ContactUS();
    EXPECT_THAT(notes.messages(),
                ElementsAre(Message{"Kindly Call below given Number: \n+49 30 1234567", "Contact",
                                    MessageIcon::Information, true},
                            Message{std::string("Kindly Call below given Number: \n") + kDefaultContact, "Contact",
                                    MessageIcon::Information, true}));

    logic->onExpandMinimize();
    EXPECT_FALSE(view.lowerVisible);
    // The button names what the next press will do: with the lower part hidden it offers Expand,
    // and after the second press Minimize.
    EXPECT_EQ(view.expandText, texts::kExpand);
    logic->onExpandMinimize();
    EXPECT_EQ(view.expandText, texts::kMinimize);

    // "File" > "Save" adds its warning after the save's own message.
    notes.clear();
    logic->onSaveMenu();
    // With no project the menu gives the same warning twice, once from the save and once from the
    // menu command. The toolbar's Save gives it once.
    EXPECT_THAT(texts(), ElementsAre(texts::kSaveWarning, texts::kSaveWarning));
    notes.clear();
    logic->onSaveToolbar();
    EXPECT_THAT(texts(), ElementsAre(texts::kSaveWarning));
    notes.clear();
    logic->DOExportProject();
    EXPECT_THAT(texts(), ElementsAre("Please save the Project and continue"));
}

// The window's trace and a station channel's rows name the same sender.
TEST(TraceIdentifiers, CanIdentifiersOrDoipLogicalAddresses) {
    RovadavDataModels::CanDeviceSettingsAttributes can;
    can.PhysicalCANID = "7E0";
    can.ResponseCANID = "7E8";
    EXPECT_EQ(ZelvoBrisa::traceIdentifiers(can), std::make_pair(std::string("7E0"), std::string("7E8")));

    struct Case {
        const char* tester;
        const char* ecu;
        const char* shownTester;
    };
    for (const Case& c : {Case{"", "1010", "0E00"}, Case{"0F01", "", "0F01"}}) {
        RovadavDataModels::CanDeviceSettingsAttributes doip = can;
        doip.Doip.emplace();
        doip.Doip->TesterAddress = c.tester;
        doip.Doip->EcuAddress = c.ecu;
        EXPECT_EQ(ZelvoBrisa::traceIdentifiers(doip), std::make_pair(std::string(c.shownTester), std::string(c.ecu)))
            << c.tester << "/" << c.ecu;
    }
}

}  // namespace
}  // namespace apptest
