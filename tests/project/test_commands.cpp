// The window's project commands over a view without widgets.
#include "ProjectTestSupport.h"
#include "project/FlashConfigAttributes.h"
#include "project/ProjectCommands.h"
#include "project/ProjectPaths.h"

using namespace ZelvoBrisa;
using brisa::platform::MessageIcon;
using RovadavDataModels::CanDeviceSettingsAttributes;
using projecttest::readFile;
using projecttest::writeFile;

namespace {

// Builds one programming file entry. The Datablock text is the file name part of the path, so
// "../images/code.hex" gives "code.hex". The texts go in unescaped and must hold no XML markup
// characters.
std::string fileInfo(const char* select, const std::string& type, const std::string& path) {
    return std::string("<FileInfo Select=\"") + select + "\"><Type>" + type + "</Type><Datablock>" +
           std::filesystem::path(path).filename().string() +
           "</Datablock><Checksum>null</Checksum><Signature>null</Signature><Path>" + path +
           "</Path><Security_Dll_Path>libkey.so</Security_Dll_Path></FileInfo>";
}

// Sets up a project with three entries that differ in what a load does with them: a relative path
// to an existing file, a relative path to a file that is never created, and an absolute path that
// is not selected.
class CommandsTest : public projecttest::ProjectTest {
protected:
    CommandsTest() {
        // The recent list is static and outlives a test, so it is emptied here and again in the
        // destructor; otherwise one test's entries would show up in the next.
        RecentProjects::RecentItems.clear();
        // Both images hold just an end record. These tests need the files to exist, not to carry
        // data.
        writeFile(dir() / "images/code.hex", ":00000001FF\n");
        writeFile(dir() / "images/data.s19", "S9030000FC\n");
        project_ = dir() / "demo/demo.zProj";
        writeFile(project_, "<TemplateInfo><SupportedDatablockTypes><Type>CODE</Type><Type>DATA</Type>"
                            "</SupportedDatablockTypes><Communication><BuadRate>500Kbps</BuadRate>"
                            "<PhysicalCANID>7E0</PhysicalCANID><FunctionalCANID>7DF</FunctionalCANID>"
                            "<ResponseCANID>7E8</ResponseCANID></Communication><ProgrammingFiles>" +
                                fileInfo("True", "CODE", "../images/code.hex") +
                                fileInfo("True", "DATA", "../images/gone.s19") +
                                fileInfo("False", "DATA", (dir() / "images/data.s19").string()) +
                                "</ProgrammingFiles></TemplateInfo>");
    }
    ~CommandsTest() override { RecentProjects::RecentItems.clear(); }
    std::filesystem::path project_;
};

}  // namespace

TEST_F(CommandsTest, LoadShowsProjectAndSaveWritesWhatIsShown) {
    MemoryProjectView view;
    ASSERT_EQ(LoadProjectToApplication(view, project_.string()), LoadOutcome::Loaded);
    EXPECT_EQ(view.supportedTypes, (std::vector<std::string>{"CODE", "DATA"}));
    EXPECT_EQ(view.physical + view.functional + view.response, "7E07DF7E8");
    EXPECT_EQ(view.baudRate, "500Kbps");
    EXPECT_EQ(view.securityPath, "libkey.so");
    EXPECT_TRUE(view.securityTick);
    EXPECT_EQ(view.statusText, "demo.zProj Loaded");
    EXPECT_EQ(view.statusIcon, kStatusIconLoaded);
    // The row whose file is gone stays, marked missing; a relative path is
    // found against the project's folder and shown as written.
    ASSERT_EQ(view.rows.size(), 3u);
    EXPECT_EQ(view.rows[0], (DatablockRow{true, "../images/code.hex", "CODE", "code.hex", "null", "null", false}));
    EXPECT_EQ(view.rows[1], (DatablockRow{true, "../images/gone.s19", "DATA", "gone.s19", "null", "null", true}));
    EXPECT_EQ(view.rows[2].Path, (dir() / "images/data.s19").string());
    EXPECT_FALSE(view.rows[2].Select);
    EXPECT_FALSE(view.rows[2].Missing);

    view.response = "7E9";
    view.securityTick = false;  // the tick is not stored; the path is
    CanDeviceSettingsAttributes saved;
    ASSERT_TRUE(DoSave(view, project_.string(), saved));
    EXPECT_TRUE(notes_.messages().empty());
    CanDeviceSettingsAttributes fresh;
    fresh.XML_PROJECT_FILE_PATH = project_.string();
    const CanDeviceSettingsAttributes again = CANSettings().ReadSettings(fresh);
    EXPECT_EQ(again, saved);
    EXPECT_EQ(again.ResponseCANID, "7E9");
    EXPECT_EQ(again.sec_dll_path, "libkey.so");
    // Saving never drops the missing datablock from the project.
    ASSERT_EQ(again.Datablocksettings->size(), 3u);
    EXPECT_EQ(again.Datablocksettings->at("File1").Path, "../images/code.hex");
    EXPECT_EQ(again.Datablocksettings->at("File2").Path, "../images/gone.s19");
    EXPECT_EQ(again.Datablocksettings->at("File3").Type, "DATA");

    // The runner's view of the same project: what a save would make of it.
    EXPECT_EQ(GatherSettings(view, project_.string()), saved);
}

TEST_F(CommandsTest, BaudRateChoiceFollowsOnlyKnownTexts) {
    struct Case {
        std::string before, project, after;
    };
    // A known text replaces the current choice, and an unknown one such as "500K" leaves "250Kbps"
    // standing. An empty text is not treated as unknown: it clears the choice.
    for (const Case& c : std::vector<Case>{{"", "500Kbps", "500Kbps"},
                                           {"125Kbps", "1000Kbps", "1000Kbps"},
                                           {"250Kbps", "500K", "250Kbps"},
                                           {"250Kbps", "", ""}}) {
        MemoryProjectView view;
        view.baudRate = c.before;
        CanDeviceSettingsAttributes s;
        s.XML_PROJECT_FILE_PATH = project_.string();
        s.BaudRate = c.project;
        AttributesUPDATE(view, s);
        EXPECT_EQ(view.baudRate, c.after) << c.project;
        EXPECT_TRUE(view.rows.empty());  // no map: no rows
        EXPECT_FALSE(view.securityTick);
    }
}

TEST_F(CommandsTest, SaveRefusalsAndFailedWrites) {
    RecentProjects::LoadRecentItems();  // start-up creates the list's folder
    MemoryProjectView view;
    view.physical = "7E0";
    CanDeviceSettingsAttributes saved;
    // Without a project path the save stops before gathering anything, so the output argument
    // keeps its default value.
    EXPECT_FALSE(DoSave(view, "", saved));
    EXPECT_EQ(saved, CanDeviceSettingsAttributes{});

    const std::string before = readFile(project_);
    // The view has no rows yet, so this save is refused for lack of datablocks, before the project
    // file is touched.
    EXPECT_FALSE(DoSave(view, project_.string(), saved));
    EXPECT_EQ(readFile(project_), before);
    // Gathered up to the refusal: identifiers and an empty map.
    EXPECT_EQ(saved.PhysicalCANID, "7E0");
    ASSERT_TRUE(saved.Datablocksettings);
    EXPECT_TRUE(saved.Datablocksettings->empty());
    const auto msgs = notes_.messages();
    ASSERT_EQ(msgs.size(), 2u);
    EXPECT_EQ(msgs[0], (brisa::platform::Message{kSaveNoProjectText, "Alert", MessageIcon::Warning, true}));
    EXPECT_EQ(msgs[1], (brisa::platform::Message{kSaveNoDatablocksText, "Alert", MessageIcon::Warning, true}));

    // A failed file write shows its reason and does not touch the recent list.
    notes_.clear();
    // The row makes the view complete enough to save. Its file does not exist, which does not
    // hinder a save: the same view is written successfully further down.
    view.rows = {DatablockRow{true, "/x.hex", "CODE", "x.hex", "null", "null"}};
    // The folder exists but the project file does not, so a save updates an existing project and
    // does not create one.
    EXPECT_FALSE(SaveAndRemember(view, (dir() / "missing.zProj").string(), saved));
    ASSERT_EQ(notes_.messages().size(), 1u);
    EXPECT_EQ(notes_.messages()[0].caption, "Error!");
    EXPECT_NE(notes_.messages()[0].text.find("missing.zProj"), std::string::npos) << notes_.messages()[0].text;
    EXPECT_TRUE(RecentProjects::RecentItems.empty());

    EXPECT_TRUE(SaveAndRemember(view, project_.string(), saved));
    // Emptying the list in memory makes the next check depend on the stored list. It holds one
    // path, so the failed save left no entry there either.
    RecentProjects::RecentItems.clear();
    RecentProjects::LoadRecentItems();
    EXPECT_EQ(RecentProjects::RecentItems, std::vector<std::string>{project_.string()});
}

TEST_F(CommandsTest, LoadFailuresKeepWhatTheWindowShows) {
    MemoryProjectView view;
    view.statusText = "old.zProj Loaded";
    view.physical = "123";
    // A missing file is reported through the return value alone. The single message counted below
    // comes from bad.zProj, whose root element is never closed.
    EXPECT_EQ(LoadProjectToApplication(view, (dir() / "none.zProj").string()), LoadOutcome::NoFile);
    writeFile(dir() / "bad.zProj", "<TemplateInfo>");
    EXPECT_EQ(LoadProjectToApplication(view, (dir() / "bad.zProj").string()), LoadOutcome::Failed);
    EXPECT_EQ(view.statusText, "old.zProj Loaded");
    EXPECT_EQ(view.physical, "123");
    const auto msgs = notes_.messages();
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0].caption, "Error!");
    // rfind with start position 0 can match only at the beginning, so this tests for a prefix; the
    // rest of the text is the reader's own reason.
    EXPECT_EQ(msgs[0].text.rfind("Error: ", 0), 0u);
}

TEST_F(CommandsTest, StartUpAndRecentItems) {
    MemoryProjectView view;
    std::string current;
    EXPECT_EQ(GetRecentProject(view, current), LoadOutcome::NoFile);
    EXPECT_EQ(view.statusText, "Add a Project");
    EXPECT_EQ(view.statusIcon, kStatusIconAddProject);
    EXPECT_TRUE(current.empty());

    RecentProjects::RecentItems = {project_.string(), "/b.zProj", "/c.zProj"};
    RecentProjects::SaveRecentItems();
    RecentProjects::RecentItems.clear();
    MemoryProjectView next;
    EXPECT_EQ(GetRecentProject(next, current), LoadOutcome::Loaded);
    EXPECT_EQ(next.recentItems, (std::vector<std::string>{project_.string(), "/b.zProj", "/c.zProj"}));
    EXPECT_EQ(current, project_.string());
    EXPECT_EQ(next.statusText, "demo.zProj Loaded");

    // A recent item whose file is gone: the path is taken, the status cleared, nothing else changes.
    EXPECT_EQ(recentItem_Click(next, "/b.zProj", current), LoadOutcome::NoFile);
    EXPECT_EQ(current, "/b.zProj");
    EXPECT_EQ(next.statusText, "");
    EXPECT_EQ(next.rows.size(), 3u);
    EXPECT_TRUE(notes_.messages().empty());
}

TEST_F(CommandsTest, ExportNeedsASaveAttemptFirst) {
    int asked = 0;
    // Counts how often a target is asked for and returns no path, as a cancelled dialog would, so
    // the test writes no export.
    const auto chooser = [&](const SaveFileRequest&) -> std::optional<std::string> {
        ++asked;
        return std::nullopt;
    };
    CanDeviceSettingsAttributes saved;
    DOExportProject(saved, project_.string(), chooser);
    EXPECT_EQ(asked, 0);
    ASSERT_EQ(notes_.messages().size(), 1u);
    EXPECT_EQ(notes_.messages()[0],
              (brisa::platform::Message{"Please save the Project and continue", "Error", MessageIcon::Error, true}));
    // The presence of the map is what marks a save attempt, not its contents. An empty one is
    // enough, and that is also what a save refused for lack of datablocks leaves behind.
    saved.Datablocksettings.emplace();
    DOExportProject(saved, project_.string(), chooser);
    EXPECT_EQ(asked, 1);
}

TEST_F(CommandsTest, RelativeDatablockPathsResolveAgainstTheProjectFolder) {
    const auto folder = projectFolderOf(project_.string());
    EXPECT_EQ(folder, dir() / "demo");
    struct Case {
        std::string stored, resolved;
    };
    // Relative texts are joined to the project's folder and "..", if present, is folded away:
    // demo/../images/code.hex becomes images/code.hex. Absolute paths pass unchanged, and an empty
    // path stays empty instead of turning into the folder itself.
    for (const Case& c : std::vector<Case>{{"../images/code.hex", (dir() / "images/code.hex").string()},
                                           {"local.hex", (dir() / "demo/local.hex").string()},
                                           {"/abs/x.s19", "/abs/x.s19"},
                                           {"", ""}})
        EXPECT_EQ(resolveDatablockPath(c.stored, folder), c.resolved) << c.stored;

    CanDeviceSettingsAttributes fresh;
    fresh.XML_PROJECT_FILE_PATH = project_.string();
    CanDeviceSettingsAttributes s = CANSettings().ReadSettings(fresh);
    // Rewrites the paths of the map in place. The file need not exist: gone.s19 gets its full path
    // too.
    resolveDatablockPaths(*s.Datablocksettings, folder);
    EXPECT_EQ(s.Datablocksettings->at("File1").Path, (dir() / "images/code.hex").string());
    EXPECT_EQ(s.Datablocksettings->at("File2").Path, (dir() / "images/gone.s19").string());
    // The file keeps its relative text.
    EXPECT_NE(readFile(project_).find("<Path>../images/code.hex</Path>"), std::string::npos);
}
