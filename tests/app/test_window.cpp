// The window under the offscreen platform: its elements, the dialogs, message
// boxes from worker threads, and one whole flash against the virtual vehicle.
// Screenshots land in <build>/screenshots.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QHeaderView>
#include <QMenuBar>
#include <QMessageBox>
#include <QStatusBar>
#include <QTest>
#include <QTimer>
#include <QToolBar>

#include <atomic>
#include <set>
#include <thread>

#include "app/AppTexts.h"
#include "app/DatablockPopup.h"
#include "app/FileDialogs.h"
#include "app/FlashChain.h"
#include "app/HistoryDialog.h"
#include "app/HistoryJobs.h"
#include "app/QtNotifier.h"
#include "app/TemplateSelectionDialog.h"
#include "app/ZelvoBrisa.h"
#include "flashfiles/FlashFileUtil.h"
#include "history/HistoryStore.h"
#include "doip/DoipSim.h"
#include "e2e/E2eSupport.h"
#include "platform/LibraryTrust.h"
#include "platform/Notifier.h"
#include "project/RecentProjects.h"

namespace {

namespace fs = std::filesystem;
using brisa::platform::Message;
using brisa::platform::MessageIcon;
using ::testing::Contains;
using ::testing::ElementsAre;
using ZelvoBrisa::FileDialogs;

QApplication& app() {
    static int argc = 1;
    static char name[] = "test_app_window";
    static char* argv[] = {name, nullptr};
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    static QApplication* instance = [] {
        auto* a = new QApplication(argc, argv);
        QApplication::setStyle("Fusion");
        return a;
    }();
    return *instance;
}

fs::path screenshotDir() {
    const fs::path dir = fs::path(std::getenv("BRISA_BUILD_DIR") ? std::getenv("BRISA_BUILD_DIR") : ".") / "screenshots";
    fs::create_directories(dir);
    return dir;
}

void screenshot(QWidget* w, const std::string& name) {
    QApplication::processEvents();
    ASSERT_TRUE(w->grab().save(QString::fromStdString((screenshotDir() / (name + ".png")).string())));
}

bool waitFor(const std::function<bool()>& pred, int ms = 20000) {
    QElapsedTimer timer;
    timer.start();
    while (!pred()) {
        if (timer.elapsed() > ms) return false;
        QTest::qWait(5);
    }
    return true;
}

QStringList headers(QAbstractItemModel* model) {
    QStringList h;
    for (int c = 0; c < model->columnCount(); ++c) h << model->headerData(c, Qt::Horizontal).toString();
    return h;
}

// The window's real backend, its session trusting the demo seed-key library
// for its run (else Flash asks whether to trust it).
std::unique_ptr<ZelvoBrisa::FlashBackend> backendTrustingTheDemoKey() {
    auto backend = std::make_unique<ZelvoBrisa::EngineFlashBackend>();
    const brisa::platform::LibraryCheck check =
        brisa::platform::checkLibrary((e2e::buildDir() / "lib" / "libbrisa-demo-seedkey.so").string());
    EXPECT_FALSE(check.sha256.empty()) << "the demo seed-key library is not built";
    backend->trustForThisRun(check);
    return backend;
}

// The demo project with its images and seed-key library where this build has them.
fs::path writeDemoProject(const fs::path& dir) {
    std::string xml = e2e::slurp(e2e::sourceDir() / "examples" / "demo" / "demo.zProj");
    const std::string images = (e2e::sourceDir() / "examples" / "images").string() + "/";
    for (std::size_t at; (at = xml.find("../images/")) != std::string::npos;) xml.replace(at, 10, images);
    const std::string seedKey = (e2e::buildDir() / "lib" / "libbrisa-demo-seedkey.so").string();
    for (std::size_t at = 0; (at = xml.find(">libbrisa-demo-seedkey.so<", at)) != std::string::npos; at += seedKey.size())
        xml.replace(at + 1, 24, seedKey);
    const fs::path project = dir / "demo.zProj";
    std::ofstream(project) << xml;
    return project;
}

// The window's device is the virtual bus of `ecu`, paced in real time, and
// the demo project is its only recent project, so Start() loads it.
void useVirtualVehicle(e2e::Ecu& ecu, const fs::path& dir) {
    ::setenv("BRISA_VBUS", ecu.bus().c_str(), 1);
    ::setenv("BRISA_VBUS_TIMING", "real", 1);
    ::setenv("BRISA_PASSTHRU_PATH", e2e::writeVirtualDescriptor(dir).c_str(), 1);
    const fs::path project = writeDemoProject(dir);
    fs::create_directories(ZelvoBrisa::RecentProjects::filePath().parent_path());
    ZelvoBrisa::RecentProjects::RecentItems = {project.string()};
    ZelvoBrisa::RecentProjects::SaveRecentItems();
}

class WindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        app();
        ::setenv("XDG_CONFIG_HOME", (dir.path() / "config").c_str(), 1);
        ::setenv("XDG_CACHE_HOME", (dir.path() / "cache").c_str(), 1);
        ::setenv("BRISA_TEMPLATE_BASE", (e2e::sourceDir() / "examples").c_str(), 1);
        ZelvoBrisa::RecentProjects::RecentItems.clear();
        previous = brisa::platform::setNotifier(&notes);
        savedDialogs = ZelvoBrisa::fileDialogs();
        ZelvoBrisa::fileDialogs().open = [this](QWidget*, const ZelvoBrisa::OpenFileRequest& r) {
            openTitles.push_back(r.title);
            auto a = openAnswer;
            return a;
        };
        ZelvoBrisa::fileDialogs().save = [this](QWidget*, const ZelvoBrisa::SaveFileRequest& r) {
            saveTitles.push_back(r.title);
            auto a = saveAnswer;
            return a;
        };
    }
    void TearDown() override {
        ZelvoBrisa::fileDialogs() = savedDialogs;
        brisa::platform::setNotifier(previous);
    }

    e2e::TempDir dir;
    brisa::platform::RecordingNotifier notes;
    brisa::platform::Notifier* previous = nullptr;
    FileDialogs savedDialogs;
    std::optional<std::string> openAnswer, saveAnswer;
    std::vector<std::string> openTitles, saveTitles;
};

TEST_F(WindowTest, ElementsTextsAndStartUpState) {
    ZelvoBrisa::ZelvoBrisa w;
    w.Start();
    w.show();
    EXPECT_EQ(w.windowTitle(), "Brisa (V 1.2)");

    QStringList menus;
    for (QAction* a : w.menuBar()->actions()) menus << a->text();
    EXPECT_EQ(menus, (QStringList{"File", "Tool", "Help"}));
    EXPECT_FALSE(w.exportMenuAction->isEnabled());
    EXPECT_EQ(w.canAction->toolTip(), "it enables CAN to Flash");
    EXPECT_TRUE(w.canAction->isChecked()) << "CAN is the initial interface";

    QStringList tips;
    for (QAction* a : w.findChild<QToolBar*>("mainToolbar")->actions())
        tips << (a->isSeparator() ? "|" : a->toolTip());
    EXPECT_EQ(tips, (QStringList{"Connect", "Disconnect", "Hardwere Settings", "|", "Load", "Save", "Export", "|", "Log"}));
    EXPECT_FALSE(w.hardwareButton->isEnabled());

    EXPECT_EQ(w.mainTabs->tabText(0), "Flash");
    EXPECT_EQ(w.mainTabs->tabText(1), "Config");
    EXPECT_EQ(w.configTabs->tabText(0), "Data");
    EXPECT_EQ(w.configTabs->tabToolTip(0), "Open and upload the hex file");
    EXPECT_EQ(w.configTabs->tabText(1), "Communication");
    EXPECT_EQ(w.configTabs->tabText(2), "Security");
    EXPECT_EQ(w.lowerTabs->tabText(0), "Trace");
    EXPECT_EQ(w.lowerTabs->tabText(1), "Information");
    EXPECT_EQ(headers(w.resultsModel), (QStringList{"Timestamp", "Discription"}));
    EXPECT_EQ(headers(w.segmentsModel), (QStringList{"FileKey", "StartAddress", "Length", "Type", "DataBlock | Segment"}));
    EXPECT_TRUE(w.SegmentsDataGrid->isColumnHidden(0));
    EXPECT_EQ(headers(w.traceModel), (QStringList{"Timestamp", "Tx/Rx", "Message ID", "DLC", "Data Byte(s)"}));
    EXPECT_EQ(headers(w.DatablockGridView->model()),
              (QStringList{"Select", "Path", "Type", "Datablock", "Checksum", "Signature"}));
    EXPECT_TRUE(w.DatablockGridView->isColumnHidden(1));
    EXPECT_EQ(w.BAUDRATE->count(), 4);
    EXPECT_EQ(w.BAUDRATE->currentIndex(), -1);

    EXPECT_EQ(w.Flashbtn->text(), "Flash");
    EXPECT_EQ(w.expandButton->text(), "Minimize");
    EXPECT_EQ(w.informationLabel->text(), "");
    EXPECT_TRUE(w.projectStatus->isVisible());
    EXPECT_EQ(w.projectStatusText->text(), "Add a Project");
    EXPECT_EQ(w.totalLabel->text(), "Total FlashSize : 0");
    EXPECT_EQ(w.currentLabel->text(), "Current Flashing : 0 ");
    EXPECT_EQ(w.baudLabel->text(), "Baud Rate : ");

    // The identifier filter works on what is typed, cursor included.
    w.mainTabs->setCurrentIndex(1);
    w.configTabs->setCurrentIndex(1);
    w.PhysicalCANID->setFocus();
    QTest::keyClicks(w.PhysicalCANID, "0x7e0g");
    EXPECT_EQ(w.PhysicalCANID->text(), "07e0");
    EXPECT_EQ(w.logic().physicalCanIdText(), "07e0");
    EXPECT_EQ(w.PhysicalCANID->cursorPosition(), 4);

    // More bytes than announced: a full bar, no failure.
    w.setFlashProgressMaximum(1000);
    w.setFlashProgressValue(1500);
    EXPECT_EQ(w.FlashPrograss_bar->value(), 1000);

    w.expandButton->click();
    EXPECT_FALSE(w.lowerArea->isVisible());
    EXPECT_EQ(w.expandButton->text(), "Expand");

    // "Tool" > "Interface" > "USB" swaps the highlight and says so.
    w.usbAction->trigger();
    EXPECT_TRUE(w.usbAction->isChecked());
    EXPECT_FALSE(w.canAction->isChecked());
    EXPECT_EQ(w.informationLabel->text(), "Selected USB");
}

TEST_F(WindowTest, DoipProjectShowsItsSettingsAndACanProjectKeepsItsPage) {
    auto project = [&](const std::string& name, const std::string& doip) {
        const fs::path p = dir.path() / name;
        std::ofstream(p) << "<?xml version=\"1.0\"?>\n<TemplateInfo><Communication><BuadRate>500Kbps</BuadRate>"
                            "<PhysicalCANID>7E0</PhysicalCANID><FunctionalCANID>7DF</FunctionalCANID>"
                            "<ResponseCANID>7E8</ResponseCANID></Communication>"
                         << doip << "<ProgrammingFiles/></TemplateInfo>\n";
        return p.string();
    };
    const std::string doip = project("doip.zProj",
                                     "<DoIP><Address>192.0.2.7:13400</Address><Discover>eth0</Discover>"
                                     "<TesterAddress>0E80</TesterAddress><EcuAddress>1010</EcuAddress>"
                                     "<Tls><CaFile>certs/ca.pem</CaFile></Tls></DoIP>");
    const std::string can = project("can.zProj", "");
    fs::create_directories(ZelvoBrisa::RecentProjects::filePath().parent_path());
    ZelvoBrisa::RecentProjects::RecentItems = {doip};
    ZelvoBrisa::RecentProjects::SaveRecentItems();

    ZelvoBrisa::ZelvoBrisa w;
    w.resize(1200, 780);
    w.Start();
    w.show();
    w.mainTabs->setCurrentIndex(1);
    w.configTabs->setCurrentIndex(1);
    ASSERT_TRUE(w.doipGroup->isVisible());
    const std::pair<QLineEdit*, const char*> shown[] = {
        {w.doipAddress, "192.0.2.7:13400"}, {w.doipInterface, "eth0"}, {w.doipTester, "0E80"}, {w.doipEcu, "1010"},
        {w.doipFunctional, ""},             {w.doipActivation, ""},    {w.doipCaFile, "certs/ca.pem"}};
    for (const auto& [box, text] : shown) EXPECT_EQ(box->text().toStdString(), text) << box->objectName().toStdString();
    EXPECT_EQ(w.doipFunctional->placeholderText(), "E400") << "an empty field shows the default it takes";
    EXPECT_TRUE(w.doipDiscover->isChecked());
    EXPECT_TRUE(w.doipInterface->isEnabled());
    EXPECT_TRUE(w.doipTls->isChecked());
    EXPECT_TRUE(w.doipCaFile->isEnabled());
    // The CAN fields keep their values but are not in use, and the note says so.
    EXPECT_TRUE(w.doipCanNote->isVisible());
    EXPECT_FALSE(w.BAUDRATE->isEnabled());
    EXPECT_FALSE(w.PhysicalCANID->isEnabled());
    EXPECT_EQ(w.PhysicalCANID->text(), "7E0");
    screenshot(&w, "config-communication-doip");

    // Typed into as the CAN identifiers are: hex digits only, into the logic's record.
    w.doipEcu->clear();
    w.doipEcu->setFocus();
    QTest::keyClicks(w.doipEcu, "0x1f2g");
    EXPECT_EQ(w.doipEcu->text(), "01f2");
    EXPECT_EQ(w.logic().doipSettings()->EcuAddress, "01f2");
    w.doipDiscover->click();
    EXPECT_FALSE(w.doipInterface->isEnabled());
    EXPECT_FALSE(w.logic().doipSettings()->Discover);

    w.logic().recentItem_Click(can);
    EXPECT_FALSE(w.doipGroup->isVisible());
    EXPECT_FALSE(w.logic().doipSettings());
    EXPECT_TRUE(w.BAUDRATE->isEnabled());
    EXPECT_TRUE(w.PhysicalCANID->isEnabled());
}

TEST_F(WindowTest, RecentPathsAndAllFilesFilterKeepEveryCharacterAndFile) {
    ZelvoBrisa::ZelvoBrisa w;
    w.Start();
    const std::string path = (dir.path() / "R&D" / "p.zProj").string();
    w.setRecentItems({path});
    const QList<QAction*> items = w.recentsMenu->actions();
    ASSERT_EQ(items.size(), 1);
    // What the menu draws: "&" is not taken as a shortcut marker.
    EXPECT_EQ(items[0]->iconText().toStdString(), path);

    EXPECT_EQ(ZelvoBrisa::toQtFilters(ZelvoBrisa::texts::kLoadFilter),
              (QStringList{"ZProject Files (*.zProj)", "All Files (*)"}));
    EXPECT_EQ(ZelvoBrisa::toQtFilters("Libraries (*.so;*.*)|*.so;*.*"), (QStringList{"Libraries (*.so *)"}));
}

// A row whose flash file is gone is drawn marked; the logic keeps its name as stored.
TEST_F(WindowTest, MissingFlashFileRowIsDrawnMarked) {
    ZelvoBrisa::ZelvoBrisa w;
    w.Start();
    w.showDatablocks({{true, "/x/a.hex", "CODE", "a.hex", "null", "null", false},
                      {true, "/x/gone.s19", "DATA", "gone.s19", "null", "null", true}});
    ASSERT_EQ(w.DatablockGridView->rowCount(), 2);
    EXPECT_EQ(w.DatablockGridView->item(0, 3)->text().toStdString(), "a.hex");
    EXPECT_EQ(w.DatablockGridView->item(1, 3)->text().toStdString(), "gone.s19 (missing)");
    EXPECT_TRUE(w.DatablockGridView->item(0, 1)->toolTip().isEmpty());
    EXPECT_NE(w.DatablockGridView->item(1, 1)->toolTip().toStdString().find("missing"), std::string::npos);
    EXPECT_NE(w.DatablockGridView->item(1, 1)->foreground().color(), w.DatablockGridView->item(0, 1)->foreground().color());
}

TEST_F(WindowTest, DatablockDialogValidatesAndReports) {
    ZelvoBrisa::Datablock_popup popup("", {"CODE", "DATA"});
    popup.show();
    QStringList reported;
    QObject::connect(&popup, &ZelvoBrisa::Datablock_popup::FilePathSelected,
                     [&](const QString& type, const QString& path) { reported << type << path; });
    EXPECT_EQ(popup.windowTitle(), "Datablock");
    EXPECT_TRUE(popup.windowFlags() & Qt::WindowStaysOnTopHint);
    EXPECT_FALSE(popup.windowFlags() & Qt::WindowMinimizeButtonHint);
    EXPECT_TRUE(popup.OKBtn->isDefault());

    popup.OKBtn->click();
    EXPECT_THAT(notes.messages(), ElementsAre(Message{"Please select the \"TYPE\" and \"File Path\"", "Information",
                                                      MessageIcon::Information, true}));
    popup.TypeItems->setCurrentIndex(0);
    openAnswer = "/flash/app.hex";
    popup.BrowsePath->click();
    EXPECT_EQ(popup.HexPath->text(), "/flash/app.hex");
    EXPECT_EQ(openTitles.back(), "Select the Flashing File");
    openAnswer.reset();
    popup.BrowsePath->click();
    EXPECT_EQ(popup.HexPath->text(), "") << "a cancelled chooser forgets the earlier path";
    popup.OKBtn->click();
    EXPECT_EQ(notes.messages().size(), 2u);
    EXPECT_TRUE(popup.isVisible());

    openAnswer = "/flash/cal.s19";
    popup.BrowsePath->click();
    popup.TypeItems->setCurrentIndex(1);
    screenshot(&popup, "datablock-dialog");
    popup.OKBtn->click();
    EXPECT_EQ(reported, (QStringList{"DATA", "/flash/cal.s19"}));
    EXPECT_FALSE(popup.isVisible());
}

TEST_F(WindowTest, NewProjectFromTemplateReachesTheWindow) {
    ZelvoBrisa::ZelvoBrisa w;
    w.Start();
    w.show();
    w.newAction->trigger();
    ASSERT_TRUE(w.templateDialog);
    ZelvoBrisa::TemplateSelection* d = w.templateDialog;
    EXPECT_EQ(d->windowTitle(), "Template Selection");
    EXPECT_EQ(d->statusText->text(), "Please fill the options");
    w.newAction->trigger();
    EXPECT_EQ(w.findChildren<ZelvoBrisa::TemplateSelection*>().size(), 1) << "one dialog at a time";

    d->saveButton->click();
    EXPECT_EQ(d->statusText->text(), "Template not selected");
    ASSERT_GE(d->companyBox->count(), 1);
    d->companyBox->setCurrentIndex(0);
    emit d->companyBox->activated(0);
    ASSERT_GE(d->templateBox->count(), 1);
    d->templateBox->setCurrentIndex(0);
    emit d->templateBox->activated(0);
    d->saveButton->click();
    EXPECT_EQ(d->statusText->text(), "Slelect Path");
    const std::string project = (dir.path() / "new.zProj").string();
    saveAnswer = project;
    d->browseButton->click();
    EXPECT_EQ(saveTitles.back(), "Save Project File");
    EXPECT_EQ(d->pathBox->text().toStdString(), project);
    screenshot(d, "new-project-dialog");

    d->saveButton->click();
    ASSERT_TRUE(waitFor([&] { return !w.templateDialog; }, 2000));
    EXPECT_TRUE(fs::exists(project));
    EXPECT_EQ(w.logic().currentProjectPath(), project);
    EXPECT_EQ(w.projectStatusText->text(), "new.zProj Loaded");
    EXPECT_FALSE(w.logic().supportedTypes().empty());
    EXPECT_FALSE(w.PhysicalCANID->text().isEmpty());
}

TEST_F(WindowTest, WorkerMessageBoxWaitsForTheOperator) {
    ZelvoBrisa::QtNotifier qtNotes;
    brisa::platform::setNotifier(&qtNotes);
    std::atomic<bool> returned{false};
    std::thread worker([&] {
        brisa::platform::showMessage("Address Mismatch Large Gap in HEXFile");
        returned = true;
    });
    // The box runs its own event loop; a timer inside it plays the operator.
    QString shown;
    bool waitedWhileOpen = false;
    QTimer operatorHand;
    QObject::connect(&operatorHand, &QTimer::timeout, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box) return;
        shown = box->text();
        waitedWhileOpen = !returned;
        box->button(QMessageBox::Ok)->click();
        operatorHand.stop();
    });
    operatorHand.start(50);
    ASSERT_TRUE(waitFor([&] { return !operatorHand.isActive(); }, 5000));
    EXPECT_EQ(shown, "Address Mismatch Large Gap in HEXFile");
    EXPECT_TRUE(waitedWhileOpen) << "the worker waits while the box is open";
    worker.join();
    EXPECT_TRUE(returned);
    brisa::platform::setNotifier(&notes);
}

// The grid draws a TransferData block cut to its first bytes, all of them in
// the tooltip; rows queued together arrive in one insertion.
TEST_F(WindowTest, TraceGridCutsLongDataCellsAndTakesQueuedRowsAtOnce) {
    ZelvoBrisa::ZelvoBrisa w;
    int insertions = 0;
    QObject::connect(w.traceModel, &QAbstractItemModel::rowsInserted, [&] { ++insertions; });
    std::vector<std::uint8_t> block(4095);
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<std::uint8_t>(i);
    w.logic().OnProcessingResultsTrace("TX", 4095, block);
    w.logic().OnProcessingResultsTrace("RX", 2, {0x76, 0x01});
    ASSERT_TRUE(waitFor([&] { return w.traceModel->rowCount() == 2; }));
    EXPECT_EQ(insertions, 1);

    const std::size_t shown = ZelvoBrisa::TraceTableModel::kShownBytes;
    const QString full = QString::fromStdString(ZelvoBrisa::traceHexBytes(block.data(), block.size()));
    EXPECT_EQ(w.traceModel->cell(0, 1), "TX");
    EXPECT_EQ(w.traceModel->cell(0, 3), "4095");
    EXPECT_EQ(w.traceModel->cell(0, 4), full.left(static_cast<int>(shown * 3)) + QChar(0x2026));
    EXPECT_EQ(w.traceModel->data(w.traceModel->index(0, 4), Qt::ToolTipRole).toString(), full);
    EXPECT_EQ(w.traceModel->cell(1, 4), "76 01 ");
    EXPECT_FALSE(w.traceModel->data(w.traceModel->index(1, 4), Qt::ToolTipRole).isValid());
    EXPECT_EQ(w.logic().logBuffer().at(0).size(), 13 + 3 + 5 + full.size() + 1)
        << "the log keeps every byte";
}

// One flash of the demo project through the window into the simulated ECU.
TEST_F(WindowTest, FlashesTheDemoProjectIntoTheVirtualVehicle) {
    const fs::path build = e2e::buildDir();
    ASSERT_TRUE(fs::exists(build / "bin" / "brisa-ecu-sim"));
    e2e::Ecu ecu(dir.path(), nullptr, {"--timing", "real", "--bitrate", "500000"});
    useVirtualVehicle(ecu, dir.path());

    ZelvoBrisa::ZelvoBrisa w(backendTrustingTheDemoKey());
    w.resize(1200, 780);
    w.Start();
    w.show();
    ASSERT_EQ(w.projectStatusText->text(), "demo.zProj Loaded");
    ASSERT_EQ(w.DatablockGridView->rowCount(), 2);
    screenshot(&w, "main-idle-demo-loaded");
    w.mainTabs->setCurrentIndex(1);
    for (int page = 0; page < 3; ++page) {
        w.configTabs->setCurrentIndex(page);
        screenshot(&w, "config-" + w.configTabs->tabText(page).toLower().toStdString());
    }
    w.serialBox->setText("DEMO-0001");
    emit w.serialBox->textEdited("DEMO-0001");
    w.mainTabs->setCurrentIndex(0);

    w.Flashbtn->click();
    EXPECT_EQ(w.Flashbtn->text(), "Abort");
    ASSERT_TRUE(waitFor([&] { return w.segmentsModel->rowCount() == 2; }));
    EXPECT_EQ(w.segmentsModel->cell(0, 4), "File1/1");
    EXPECT_EQ(w.segmentsModel->cell(1, 4), "File2/1");
    ASSERT_TRUE(waitFor([&] { return w.FlashPrograss_bar->value() > w.FlashPrograss_bar->maximum() / 3; }));
    EXPECT_EQ(w.Flashbtn->text(), "Abort");
    EXPECT_EQ(w.jobStatusBox->text(), "Programming...");
    screenshot(&w, "main-during-flash");

    ASSERT_TRUE(waitFor([&] { return !w.logic().running(); }, 60000)) << notes.texts().size();
    EXPECT_THAT(notes.messages(),
                Contains(Message{"Successfully Flashed", "Sucesses!", MessageIcon::Information, true}));
    EXPECT_EQ(w.Flashbtn->text(), "Flash");
    EXPECT_EQ(w.jobStatusBox->text(), "Programming Success...");
    EXPECT_EQ(w.FlashPrograss_bar->value(), w.FlashPrograss_bar->maximum());
    int green = 0;
    for (int r = 0; r < w.resultsModel->rowCount(); ++r)
        if (w.resultsModel->cell(r, 1) == "ECU FLASHED SUCCESSFULLY") green += w.resultsModel->colour(r).green() > 100;
    EXPECT_EQ(green, 1);
    EXPECT_GT(w.traceModel->rowCount(), 10);
    EXPECT_EQ(w.traceModel->cell(0, 1), "TX");
    EXPECT_EQ(w.traceModel->cell(0, 2), "7E0");
    EXPECT_EQ(w.logic().logBuffer().size(), static_cast<std::size_t>(w.traceModel->rowCount()));
    screenshot(&w, "main-after-success");

    // The Flash command saved the project, so Export copies it.
    saveAnswer = (dir.path() / "exported.zProj").string();
    w.exportButton->trigger();
    EXPECT_EQ(saveTitles.back(), "Export Project");
    EXPECT_TRUE(fs::exists(*saveAnswer));
    EXPECT_EQ(notes.texts().back(), "Project is exported to \n" + *saveAnswer);

    // What the ECU received is the image, byte for byte, at the start of the code block.
    ASSERT_TRUE(waitFor([&] { return !w.logic().busy(); }));
    w.close();
    ecu.stop();
    for (const char* image : {"demo_code.hex", "demo_data.s19"}) {
        ZelvoParserLib::FlashFileUtil loader([](std::chrono::milliseconds) {});
        const fs::path out = dir.path() / image;
        fs::create_directories(out);
        ASSERT_EQ(loader.Load((e2e::sourceDir() / "examples" / "images" / image).string(), out.string(), "DATA"), ZelvoParserLib::FILE_SUCCESS);
        const ZelvoParserLib::FileDataBlock& block = loader.dataBlocksList.front();
        EXPECT_EQ(ecu.memory(block.startAddress, block.total_length),
                  e2e::slurp(block.filepath).substr(0, block.total_length))
            << image;
    }
}

// Abort in the middle of the transfer: the window says so, and the fail
// procedure's reset reaches the ECU.
TEST_F(WindowTest, AbortDuringTheTransferStillResetsTheEcu) {
    e2e::Ecu ecu(dir.path(), nullptr, {"--timing", "real", "--bitrate", "500000"});
    useVirtualVehicle(ecu, dir.path());

    ZelvoBrisa::ZelvoBrisa w(backendTrustingTheDemoKey());
    w.Start();
    w.show();
    w.Flashbtn->click();
    ASSERT_TRUE(waitFor([&] { return w.FlashPrograss_bar->value() > 0; }, 60000));
    EXPECT_EQ(w.Flashbtn->text(), "Abort");
    w.Flashbtn->click();
    ASSERT_TRUE(waitFor([&] { return !w.logic().running(); }, 60000));
    bool aborted = false;
    for (int r = 0; r < w.resultsModel->rowCount(); ++r) aborted |= w.resultsModel->cell(r, 1) == "Aborted by the operator";
    EXPECT_TRUE(aborted);
    const std::vector<Message> boxes = notes.messages();
    ASSERT_FALSE(boxes.empty());
    const Message box = boxes.back();
    EXPECT_EQ(box.caption, "Failed!");
    EXPECT_NE(box.text.find("Aborted by the operator"), std::string::npos) << box.text;
    ASSERT_TRUE(waitFor([&] { return !w.logic().busy(); }, 30000));
    screenshot(&w, "main-after-abort");
    w.close();
    ecu.stop();
    const nlohmann::json report = ecu.report();
    std::string last;
    for (const auto& r : report.at("requests"))
        if (r.at("addressing") == "physical") last = r.at("data").get<std::string>();
    EXPECT_EQ(last, "1101") << "the fail procedure's reset reached the ECU\n" << report.at("requests").dump().substr(0, 3000);
}

// Two ECUs on two buses flashed at once from a station file opened in the
// window; each channel's lines in the usual grids; a project opened after it
// brings back the single-project page as it was.
TEST_F(WindowTest, FlashesTheDoipDemoProjectIntoTheSimulatedEntity) {
    doiptest::DoipSim sim(dir.path());
    std::string xml = e2e::slurp(e2e::sourceDir() / "examples" / "demo" / "demo-doip.zProj");
    const std::string images = (e2e::sourceDir() / "examples" / "images").string() + "/";
    for (std::size_t at; (at = xml.find("../images/")) != std::string::npos;) xml.replace(at, 10, images);
    const std::string seedKey = (e2e::buildDir() / "lib" / "libbrisa-demo-seedkey.so").string();
    for (std::size_t at = 0; (at = xml.find(">libbrisa-demo-seedkey.so<", at)) != std::string::npos; at += seedKey.size())
        xml.replace(at + 1, 24, seedKey);
    const std::string endpoint = "127.0.0.1:" + std::to_string(sim.port());
    xml.replace(xml.find("127.0.0.1:13400"), 15, endpoint);
    const fs::path project = dir.path() / "demo-doip.zProj";
    std::ofstream(project) << xml;
    fs::create_directories(ZelvoBrisa::RecentProjects::filePath().parent_path());
    ZelvoBrisa::RecentProjects::RecentItems = {project.string()};
    ZelvoBrisa::RecentProjects::SaveRecentItems();

    ZelvoBrisa::ZelvoBrisa w(backendTrustingTheDemoKey());
    w.Start();
    w.show();
    ASSERT_EQ(w.doipAddress->text().toStdString(), endpoint);
    w.Flashbtn->click();
    ASSERT_TRUE(waitFor([&] { return !w.logic().running(); }, 60000 * BRISA_TEST_SLOWDOWN));
    EXPECT_THAT(notes.messages(),
                Contains(Message{"Successfully Flashed", "Sucesses!", MessageIcon::Information, true}))
        << ::testing::PrintToString(notes.texts());
    EXPECT_EQ(w.baudLabel->text().toStdString(), "DoIP " + endpoint);
    ASSERT_GT(w.traceModel->rowCount(), 10);
    EXPECT_EQ(w.traceModel->cell(0, 2), "0E00") << "the tester's logical address";
    screenshot(&w, "main-after-doip-success");
    ASSERT_TRUE(waitFor([&] { return !w.logic().busy(); }, 20000 * BRISA_TEST_SLOWDOWN));
    w.close();
    EXPECT_EQ(sim.stop(), 0) << sim.err();
}

TEST_F(WindowTest, StationFlashesTwoEcusAtOnceAndShowsEachChannel) {
    const fs::path build = e2e::buildDir();
    ASSERT_TRUE(fs::exists(build / "bin" / "brisa-ecu-sim"));
    ::setenv("BRISA_HISTORY", (dir.path() / "history.db").c_str(), 1);
    ::setenv("BRISA_VBUS", "127.0.0.1:1", 1);  // each device names its own bus
    ::setenv("BRISA_VBUS_TIMING", "real", 1);

    std::string xml = e2e::slurp(e2e::sourceDir() / "examples" / "demo" / "demo.zProj");
    const std::string images = (e2e::sourceDir() / "examples" / "images").string() + "/";
    for (std::size_t at; (at = xml.find("../images/")) != std::string::npos;) xml.replace(at, 10, images);
    const fs::path project = dir.path() / "demo.zProj";
    std::ofstream(project) << xml;

    std::vector<std::unique_ptr<e2e::Ecu>> ecus;
    nlohmann::json channels = nlohmann::json::array();
    fs::path passthru;
    for (int i = 0; i < 2; ++i) {
        ecus.push_back(std::make_unique<e2e::Ecu>(dir.path() / ("ecu" + std::to_string(i)), nullptr,
                                                  std::vector<std::string>{"--timing", "real", "--bitrate", "500000"}));
        const std::string name = "Station" + std::to_string(i + 1);
        passthru = e2e::writeVirtualDescriptor(dir.path(), name, ecus.back()->bus());
        channels.push_back({{"name", name},
                            {"project", "demo.zProj"},
                            {"device", name},
                            {"serial", "SN-00" + std::to_string(i + 1)},
                            {"seedkey", (build / "lib" / "libbrisa-demo-seedkey.so").string()}});
    }
    ::setenv("BRISA_PASSTHRU_PATH", passthru.c_str(), 1);
    // A station file's library is loaded only when trusted already: listed, as brisa-flash --trust does.
    std::string listFailure;
    ASSERT_TRUE(brisa::platform::addTrustedLibrary(
        brisa::platform::checkLibrary((build / "lib" / "libbrisa-demo-seedkey.so").string()), listFailure))
        << listFailure;
    const fs::path stationFile = dir.path() / "line.json";
    std::ofstream(stationFile) << nlohmann::json{{"channels", channels}}.dump(2);

    ZelvoBrisa::ZelvoBrisa w;
    w.resize(1200, 780);
    w.Start();
    w.show();
    const QString singleStatus = w.jobStatusBox->text();
    ASSERT_FALSE(w.stationGrid->isVisible());

    openAnswer = stationFile.string();
    w.openStationAction->trigger();
    EXPECT_EQ(openTitles.back(), "Select a Station File");
    ASSERT_TRUE(w.stationGrid->isVisible());
    ZelvoBrisa::StationTableModel& rows = *w.stationModel;
    ASSERT_EQ(rows.rowCount(), 2);
    EXPECT_EQ(headers(&rows), (QStringList{"Channel", "Project", "Device", "State", "Progress", "Last line"}));
    EXPECT_EQ(rows.cell(1, 0), "Station2");
    EXPECT_EQ(rows.cell(1, 1), "demo.zProj");
    EXPECT_EQ(rows.cell(1, 2), "Station2");
    EXPECT_EQ(rows.cell(1, 3), "waiting");

    w.Flashbtn->click();
    EXPECT_EQ(w.Flashbtn->text(), "Abort");
    ASSERT_TRUE(waitFor([&] {
        return rows.cell(0, 3) == "flashing" && rows.cell(1, 3) == "flashing" && rows.percent(0) > 20 &&
               rows.percent(1) > 20;
    })) << rows.cell(0, 5).toStdString() << " | " << rows.cell(1, 5).toStdString();
    EXPECT_TRUE(w.station().running());
    screenshot(&w, "station-running");

    ASSERT_TRUE(waitFor([&] { return !w.station().running(); }, 60000));
    // A channel's own lines say why it failed.
    auto lines = [&](int channel) {
        w.station().onRowActivated(static_cast<std::size_t>(channel));
        std::string text;
        for (int r = 0; r < w.stationResultsModel->rowCount(); ++r) text += w.stationResultsModel->cell(r, 1).toStdString() + "\n";
        return text;
    };
    EXPECT_EQ(rows.cell(0, 3).toStdString(), "flashed") << lines(0);
    EXPECT_EQ(rows.cell(1, 3).toStdString(), "flashed") << lines(1);
    EXPECT_EQ(rows.percent(1), 100);
    EXPECT_EQ(w.Flashbtn->text(), "Flash");
    EXPECT_EQ(w.jobStatusBox->text().toStdString(), "Station: 2 of 2 flashed");
    EXPECT_EQ(w.FlashPrograss_bar->value(), w.FlashPrograss_bar->maximum());
    EXPECT_TRUE(notes.messages().empty()) << "a station's boxes belong to its channels";

    // A double-click shows that channel's results and trace.
    const QRect second = w.stationGrid->visualRect(rows.index(1, 0));
    QTest::mouseClick(w.stationGrid->viewport(), Qt::LeftButton, {}, second.center());
    QTest::mouseDClick(w.stationGrid->viewport(), Qt::LeftButton, {}, second.center());
    ASSERT_EQ(w.station().shownChannel(), std::optional<std::size_t>(1));
    ASSERT_EQ(w.ProcessingResultsGrid->model(), w.stationResultsModel);
    int green = 0;
    for (int r = 0; r < w.stationResultsModel->rowCount(); ++r)
        green += w.stationResultsModel->cell(r, 1) == "ECU FLASHED SUCCESSFULLY" &&
                 w.stationResultsModel->colour(r).green() > 100;
    EXPECT_EQ(green, 1);
    EXPECT_EQ(w.stationSegmentsModel->rowCount(), 2);
    EXPECT_GT(w.stationTraceModel->rowCount(), 10);
    EXPECT_EQ(w.stationTraceModel->cell(0, 1), "TX");
    EXPECT_EQ(w.stationTraceModel->cell(0, 2), "7E0");
    screenshot(&w, "station-after-success");

    // Both ECUs hold the image; both jobs are in the history under their channels.
    for (auto& ecu : ecus) ecu->stop();
    ZelvoParserLib::FlashFileUtil loader([](std::chrono::milliseconds) {});
    const fs::path out = dir.path() / "oracle";
    fs::create_directories(out);
    ASSERT_EQ(loader.Load(images + "demo_code.hex", out.string(), "CODE"), ZelvoParserLib::FILE_SUCCESS);
    const ZelvoParserLib::FileDataBlock& block = loader.dataBlocksList.front();
    for (auto& ecu : ecus)
        EXPECT_EQ(ecu->memory(block.startAddress, block.total_length),
                  e2e::slurp(block.filepath).substr(0, block.total_length));
    brisa::history::HistoryStore store;
    ASSERT_TRUE(store.open(dir.path() / "history.db"));
    std::set<std::string> recorded;
    for (const auto& job : store.list({})) recorded.insert(job.start.channel + " " + job.state);
    EXPECT_EQ(recorded, (std::set<std::string>{"Station1 flashed", "Station2 flashed"}));

    // A single project opened: today's page, its own grids and texts.
    openAnswer = project.string();
    w.loadAction->trigger();
    EXPECT_EQ(w.projectStatusText->text(), "demo.zProj Loaded");
    EXPECT_FALSE(w.stationGrid->isVisible());
    EXPECT_EQ(w.ProcessingResultsGrid->model(), w.resultsModel);
    EXPECT_EQ(w.SegmentsDataGrid->model(), w.segmentsModel);
    EXPECT_EQ(w.traceGrid->model(), w.traceModel);
    EXPECT_TRUE(w.SegmentsDataGrid->isColumnHidden(0));
    EXPECT_EQ(w.jobStatusBox->text(), singleStatus);
    EXPECT_EQ(w.Flashbtn->text(), "Flash");
    EXPECT_EQ(w.FlashPrograss_bar->value(), 0);
}

// Tool > History…: the jobs of the history file, a filter, details, CSV.
TEST_F(WindowTest, HistoryDialogListsFiltersAndExportsJobs) {
    const fs::path db = dir.path() / "history.db";
    ::setenv("BRISA_HISTORY", db.c_str(), 1);
    ASSERT_TRUE(apptest::recordTwoJobs(db));
    ZelvoBrisa::ZelvoBrisa w;
    w.Start();
    w.show();
    w.historyAction->trigger();
    ZelvoBrisa::HistoryDialog* d = w.historyDialog.data();
    ASSERT_NE(d, nullptr);
    d->resize(1000, 640);
    EXPECT_EQ(headers(d->jobsTable->model()),
              (QStringList{"Time (UTC)", "Project", "ECU identifiers", "Outcome", "Duration"}));
    ASSERT_EQ(d->jobsTable->rowCount(), 2);
    EXPECT_EQ(d->jobsTable->item(0, 1)->text(), "rear.zProj");
    EXPECT_EQ(d->jobsTable->item(1, 2)->text(), "F18C=SN123 F187=AB12");
    EXPECT_EQ(d->jobsTable->item(1, 3)->text(), "failed");
    EXPECT_FALSE(d->noteLabel->isVisible());
    EXPECT_TRUE(d->detailsBox->toPlainText().contains("Serial: SN-B")) << "the newest job is selected";
    d->jobsTable->selectRow(1);
    EXPECT_TRUE(d->detailsBox->toPlainText().contains("CRC-32 CAFEF00D"));
    screenshot(d, "history-two-jobs");

    QTest::keyClicks(d->filterBox, "sn123");
    ASSERT_EQ(d->jobsTable->rowCount(), 1);
    EXPECT_EQ(d->jobsTable->item(0, 1)->text(), "front.zProj");

    saveAnswer = (dir.path() / "export.csv").string();
    d->exportButton->click();
    EXPECT_EQ(saveTitles.back(), "Export History");
    EXPECT_EQ(e2e::slurp(*saveAnswer),
              "id,started,state,program,channel,serial,project,device,bytes,duration_ms,failing_line,identifiers,"
              "failing_stage,failing_service,failing_nrc,failing_nrc_text,link_error\n"
              "11111111-1111-4111-8111-111111111111,2026-12-20T08:00:00.000Z,failed,brisa-station,Front,SN-A,"
              "/plant/front.zProj,DevA,0,1500,\"Erase, refused\",F18C=SN123 F187=AB12,Pre-programming,31,22,"
              "conditionsNotCorrect,\n");

    // A history that is not there: no rows, one line saying so.
    ::setenv("BRISA_HISTORY", (dir.path() / "none.db").c_str(), 1);
    d->filterBox->clear();
    d->reloadButton->click();
    EXPECT_EQ(d->jobsTable->rowCount(), 0);
    EXPECT_TRUE(d->noteLabel->isVisible());
    EXPECT_EQ(d->noteLabel->text().toStdString(), "No flash history yet (" + (dir.path() / "none.db").string() + ").");
}

}  // namespace
