// The recent-project list and the export copy.
#include "ProjectTestSupport.h"
#include "platform/Folders.h"
#include "project/RecentProjects.h"

using namespace ZelvoBrisa;
using brisa::platform::MessageIcon;
using projecttest::readFile;
using projecttest::writeFile;

namespace {

// Checks the recent-project list, held in a static vector and in an XML file under the config
// folder, and the export that copies a project to a chosen place. The vector outlives a single
// test, so the fixture empties it before and after each one. Loading and saving carry the list
// between vector and file, while adding reorders the vector. The export asks a callback for the
// target and reports through messages, which notes_ collects for the checks.
class RecentTest : public projecttest::ProjectTest {
protected:
    RecentTest() { RecentProjects::RecentItems.clear(); }
    ~RecentTest() override { RecentProjects::RecentItems.clear(); }
};

}  // namespace

TEST_F(RecentTest, MissingFileIsCreatedEmptyAndMalformedOneIsIgnored) {
    const auto file = dir() / "config/Zelvo/ROVADAV/Recents/RecentItems.xml";
    ASSERT_EQ(RecentProjects::filePath(), file);
    // A marker entry: it shows whether a load replaced the list or left it alone.
    RecentProjects::RecentItems = {"/kept"};
    RecentProjects::LoadRecentItems();
    ASSERT_TRUE(std::filesystem::exists(file));
    EXPECT_EQ(RecentProjects::RecentItems, std::vector<std::string>{"/kept"});
    RecentProjects::RecentItems.clear();
    // This load reads the file that the first one created, so that file must be a valid list
    // without entries.
    RecentProjects::LoadRecentItems();
    EXPECT_TRUE(RecentProjects::RecentItems.empty());

    // The closing RecentItems tag is missing. Though the one entry looks complete, it must not be
    // taken, and the file must not be overwritten either.
    writeFile(file, "<RecentItems><RecentItem>/a.zProj</RecentItem>");
    RecentProjects::RecentItems = {"/kept"};
    RecentProjects::LoadRecentItems();
    EXPECT_EQ(RecentProjects::RecentItems, std::vector<std::string>{"/kept"});
    EXPECT_EQ(readFile(file), "<RecentItems><RecentItem>/a.zProj</RecentItem>");
}

// Eleven additions leave p11 down to p2, newest first.
TEST_F(RecentTest, AddMovesToFrontKeepsTenAndIsCaseSensitive) {
    for (int i = 1; i <= 11; ++i) RecentProjects::AddRecentItem("/p" + std::to_string(i) + ".zProj");
    ASSERT_EQ(RecentProjects::RecentItems.size(), 10u);
    EXPECT_EQ(RecentProjects::RecentItems.front(), "/p11.zProj");
    EXPECT_EQ(RecentProjects::RecentItems.back(), "/p2.zProj");  // the oldest, p1, dropped

    // An entry already in the list moves to the front, so the order becomes p5, p11, p10 and so
    // on, and the size stays at ten.
    RecentProjects::AddRecentItem("/p5.zProj");
    EXPECT_EQ(RecentProjects::RecentItems.size(), 10u);
    EXPECT_EQ(RecentProjects::RecentItems[0], "/p5.zProj");
    EXPECT_EQ(std::count(RecentProjects::RecentItems.begin(), RecentProjects::RecentItems.end(), "/p5.zProj"), 1);
    EXPECT_EQ(RecentProjects::RecentItems[1], "/p11.zProj");

    // Differs from p5 in the case of one letter and is therefore an entry of its own, as paths on
    // Linux are case-sensitive.
    RecentProjects::AddRecentItem("/P5.zProj");
    EXPECT_EQ(RecentProjects::RecentItems[0], "/P5.zProj");
    EXPECT_EQ(RecentProjects::RecentItems[1], "/p5.zProj");
}

TEST_F(RecentTest, SavedListReadsBackInOrder) {
    RecentProjects::LoadRecentItems();
    // Holds characters that have a meaning in XML, so they must be escaped on saving and restored
    // on loading.
    RecentProjects::RecentItems = {"/c.zProj", "/b <&> 'x'.zProj", "/a.zProj"};
    RecentProjects::SaveRecentItems();
    // Emptied so that the entries below can come from the file alone.
    RecentProjects::RecentItems.clear();
    RecentProjects::LoadRecentItems();
    EXPECT_EQ(RecentProjects::RecentItems, (std::vector<std::string>{"/c.zProj", "/b <&> 'x'.zProj", "/a.zProj"}));
}

// One chooser serves the successful export, the refused one and the cancelled one.
TEST_F(RecentTest, ExportCopiesButNeverReplaces) {
    const auto project = dir() / "abc.zProj";
    writeFile(project, "<TemplateInfo>saved</TemplateInfo>");
    ImportandExportOperations ex;
    ex.exportFile = project.string();

    SaveFileRequest asked;
    std::optional<std::string> answer = (dir() / "out" / "copy.zProj").string();
    std::filesystem::create_directories(dir() / "out");
    // Captures by reference: changing answer later changes what the next export is told, and asked
    // keeps the last request for the checks.
    const auto chooser = [&](const SaveFileRequest& r) {
        asked = r;
        return answer;
    };
    ex.saveFIle(chooser);
    EXPECT_EQ(asked.title, "Export Project");
    EXPECT_EQ(asked.filter, "XML Files (*.zProj)|*.xml|All Files (*.*)|*.*");
    // The suggested name is the project's name without its extension, plus "_export.zProj":
    // abc.zProj gives abc_export.zProj.
    EXPECT_EQ(asked.initialFileName, "abc_export.zProj");
    EXPECT_EQ(readFile(*answer), "<TemplateInfo>saved</TemplateInfo>");
    ASSERT_EQ(notes_.messages().size(), 1u);
    EXPECT_EQ(notes_.messages()[0],
              (brisa::platform::Message{"Project is exported to \n" + *answer, "Export Result",
                                        MessageIcon::Information, true}));

    // Onto an existing file: refused, the file unchanged.
    notes_.clear();
    // The user picked an existing file, yet the export must still refuse it; the text shows
    // whether it was touched.
    writeFile(*answer, "precious");
    ex.saveFIle(chooser);
    EXPECT_EQ(readFile(*answer), "precious");
    ASSERT_EQ(notes_.messages().size(), 1u);
    EXPECT_EQ(notes_.messages()[0].caption, "Export Error");
    EXPECT_EQ(notes_.messages()[0].icon, MessageIcon::Error);
    EXPECT_EQ(notes_.messages()[0].text.rfind("Error exporting project: ", 0), 0u);
    EXPECT_NE(notes_.messages()[0].text.find("already exists"), std::string::npos);

    // A vanished project: refused, nothing created.
    ex.exportFile = (dir() / "gone.zProj").string();
    // A true result means failure here: copyTo reports an error, and no target file appears.
    EXPECT_TRUE(ex.copyTo((dir() / "out" / "second.zProj").string()));
    EXPECT_FALSE(std::filesystem::exists(dir() / "out" / "second.zProj"));

    // Cancel: nothing happens.
    notes_.clear();
    // An empty answer stands for a cancelled dialog, which gives neither a copy nor a message.
    answer.reset();
    ex.saveFIle(chooser);
    EXPECT_TRUE(notes_.messages().empty());
}
