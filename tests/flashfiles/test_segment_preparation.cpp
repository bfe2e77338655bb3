// Segment preparation: working folders, ReadFile's verdicts and messages,
// and the flash worker's loop over the project's datablocks.
#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>

#include "flashfiles/FlashFileTestSupport.h"
#include "flashfiles/HexFile_FO.h"
#include "platform/Notifier.h"

using namespace fftest;
using namespace ZelvoParserLib;
using brisa::platform::Message;
using brisa::platform::MessageIcon;
using RovadavDataModels::DataBlockAttributes;
using RovadavDataModels::Datablocks;

namespace brisa::platform {
void PrintTo(const Message& m, std::ostream* os) {
    *os << '"' << m.text << "\" caption \"" << m.caption << "\" icon " << static_cast<int>(m.icon) << " wait " << m.wait;
}
}  // namespace brisa::platform

namespace {

void noPause(std::chrono::milliseconds) {}

class Preparation : public FlashFileTest {
protected:
    void SetUp() override {
        FlashFileTest::SetUp();
        ::setenv("XDG_CACHE_HOME", (dir / "cache").c_str(), 1);
        previous_ = brisa::platform::setNotifier(&notes);
    }
    void TearDown() override {
        brisa::platform::setNotifier(previous_);
        ::unsetenv("XDG_CACHE_HOME");
        FlashFileTest::TearDown();
    }

    DataBlockAttributes block(const std::string& path, bool select = true, const std::string& type = "CODE") {
        DataBlockAttributes a;
        a.Select = select;
        a.Type = type;
        a.Path = path;
        a.Datablock = fs::path(path).filename().string();
        return a;
    }

    brisa::platform::RecordingNotifier notes;
    brisa::platform::Notifier* previous_ = nullptr;
};

TEST_F(Preparation, WorkingFolderLayoutAndStamp) {
    HexFile_FO reader(noPause);
    ASSERT_EQ(reader.CreateTemp(), 0);
    const fs::path folderPath = dir / "cache" / "Temp" / "ZelvoFlashingFiles";
    EXPECT_EQ(HexFile_FO::Folder_path, folderPath.string());
    EXPECT_EQ(fs::path(reader.tempararyfilepath).parent_path(), folderPath);
    EXPECT_EQ(fs::path(reader.tempararyfilepath).filename().string().rfind("Flashing_", 0), 0u);
    EXPECT_TRUE(fs::is_directory(reader.tempararyfilepath));

    EXPECT_EQ(flashingFolderStamp({2024, 3, 7, 9, 5, 3, 999}), "2024030709050353");
    EXPECT_EQ(flashingFolderStamp({2025, 12, 31, 23, 59, 58, 0}), "202512312359585958");
}

TEST_F(Preparation, TwoDatablocksInMapOrderUnselectedSkipped) {
    RovadavDataModels::DatablockMap project;
    project["File1"] = block(put("app.hex", ihex(0, 0x8000, counting(16)) + ihex(1, 0, {})));
    project["File2"] = block(put("skipped.hex", ihex(0, 0, {1}) + ihex(1, 0, {})), false);
    project["File3"] = block(put("cal.s19", srec(1, 0, counting(5))), true, "DATA");

    RovadavDataModels::FlashFileMap flashfiles;
    flashfiles["stale"] = {};
    std::vector<SegmentRow> rows;
    const PreparationResult r =
        prepareFlashFiles(project, flashfiles, [&](SegmentRow row) { rows.push_back(std::move(row)); }, noPause);

    EXPECT_TRUE(r.start);
    EXPECT_EQ(r.totalSize, 21);
    EXPECT_TRUE(notes.messages().empty());
    EXPECT_EQ(rows, (std::vector<SegmentRow>{{"File1", "0X8000", "16", "CODE", "File1/1"},
                                             {"File3", "0X0", "5", "DATA", "File3/1"}}));
    ASSERT_EQ(flashfiles.size(), 2u);
    auto it = flashfiles.begin();
    EXPECT_EQ(it->first, "File1");
    ASSERT_EQ(it->second.size(), 1u);
    const Datablocks& first = it->second.front();
    EXPECT_EQ(first.segmentNo, 1);
    EXPECT_EQ(first.Type, "CODE");
    EXPECT_EQ(first.startAddress, 0x8000u);
    EXPECT_EQ(first.total_length, 16u);
    EXPECT_EQ(fs::path(first.path).filename(), "_0.bin");
    EXPECT_EQ(fs::path(first.path).parent_path().parent_path().string(), HexFile_FO::Folder_path);
    ++it;
    EXPECT_EQ(it->first, "File3");
    ASSERT_EQ(it->second.size(), 1u);
    EXPECT_EQ(fs::path(it->second.front().path).filename(), "_1.bin");
    EXPECT_EQ(readFile(it->second.front().path).size(), fs::file_size(project["File3"].Path));
}

TEST_F(Preparation, RefusedDatablockStopsThePreparation) {
    RovadavDataModels::DatablockMap project;
    project["File1"] = block(put("one.hex", ihex(0, 0, {1}) + ihex(1, 0, {})));
    project["File2"] = block(put("gap.hex", ihex(0, 0, {1}) + ihex(4, 0, {0, 2}) + ihex(0, 0, {2})));  // gap over 64 KiB
    project["File3"] = block((dir / "never_read.hex").string());

    RovadavDataModels::FlashFileMap flashfiles;
    std::vector<SegmentRow> rows;
    const PreparationResult r =
        prepareFlashFiles(project, flashfiles, [&](SegmentRow row) { rows.push_back(std::move(row)); }, noPause);

    EXPECT_FALSE(r.start);
    EXPECT_EQ(r.refusal, project["File2"].Path + ":3: gap of 131071 bytes before the record at 0x00020000 is over 65536 bytes");
    // A plain box: the text alone, no caption, no icon, and the operator closes it.
    EXPECT_EQ(notes.messages(),
              (std::vector<Message>{{"Address Mismatch Large Gap in HEXFile", "", MessageIcon::None, true}}));
    ASSERT_EQ(flashfiles.size(), 1u);
    EXPECT_EQ(flashfiles.begin()->first, "File1");
    EXPECT_EQ(rows.size(), 1u);
    EXPECT_EQ(fileIndex, 1);  // only File1 completed; File3 was never parsed
}

TEST_F(Preparation, ReadFileVerdicts) {
    struct Case {
        const char* name;
        std::string text;
        const char* message;
    };
    const Case cases[] = {
        {"bad.hex", ":0100000001FF\n", "HEXFile contains multiple blocks,please load proper HEXFile"},
        {"gap.hex", ihex(0, 0, {1}) + ihex(4, 0, {0, 2}) + ihex(0, 0, {2}), "Address Mismatch Large Gap in HEXFile"},
        {"wrong.bin", ihex(0, 0, {1}), "HEXFile contains multiple blocks,please load proper HEXFile"},
    };
    for (const Case& c : cases) {
        notes.clear();
        std::list<Datablocks> list;
        EXPECT_EQ(HexFile_FO(noPause).ReadFile(put(c.name, c.text), "CODE", list), "fail") << c.name;
        EXPECT_TRUE(list.empty()) << c.name;
        EXPECT_EQ(notes.texts(), std::vector<std::string>{c.message}) << c.name;
    }

    ZelvoBrisa::XMLFileOperation::number_checking = 1;
    ZelvoBrisa::XMLFileOperation::partAddress_Ptr = 4000;
    for (auto [type, verdict] : {std::pair{"CODE", "fail"}, std::pair{"DATA", "success"}}) {
        notes.clear();
        std::list<Datablocks> list;
        EXPECT_EQ(HexFile_FO(noPause).ReadFile(put("nopart.hex", ihex(0, 0, {1}) + ihex(1, 0, {})), type, list), verdict) << type;
        const std::vector<std::string> shown =
            std::string(verdict) == "fail"
                ? std::vector<std::string>{"Part Number or Hardware Number Not Available in HEXFile"}
                : std::vector<std::string>{};
        EXPECT_EQ(notes.texts(), shown) << type;
    }
}

// The boxes keep their fixed texts; the refusal beside them names the file
// and the reason.
TEST_F(Preparation, RefusalNamesTheFileAndTheReason) {
    const std::string missing = (dir / "missing.hex").string();
    const std::string empty = put("empty.hex", "");
    fs::create_directories(dir / "folder.s19");
    const fs::path device = dir / "zero.hex";
    fs::create_symlink("/dev/zero", device);
    struct Case {
        std::string path;
        bool numberCheck;
        Message box;
        std::string refusal;
    };
    const auto plain = [](const std::string& text) { return Message{text, "", MessageIcon::None, true}; };
    const Message parseFailed = plain("HEXFile contains multiple blocks,please load proper HEXFile");
    const Message notAvailable = plain("Part Number or Hardware Number Not Available in HEXFile");
    const Case cases[] = {
        {missing, false, parseFailed, missing + ": No such file or directory"},
        {missing, true, notAvailable, missing + ": No such file or directory"},
        {empty, true, notAvailable, empty + ": empty file"},
        {(dir / "folder.s19").string(), false, parseFailed, (dir / "folder.s19").string() + ": Is a directory"},
        {device.string(), false, {"Error: " + device.string() + ": not a regular file", "Error!", MessageIcon::Error, true},
         device.string() + ": not a regular file"},
        {put("cut.hex", ihex(0, 0, {1})), false, parseFailed,
         (dir / "cut.hex").string() + ": no end-of-file record after the last data record; the file may be cut short"},
    };
    for (const Case& c : cases) {
        notes.clear();
        ZelvoBrisa::XMLFileOperation::number_checking = c.numberCheck ? 1 : 0;
        ZelvoBrisa::XMLFileOperation::partAddress_Ptr = 4000;
        RovadavDataModels::DatablockMap project;
        project["File1"] = block(c.path);
        RovadavDataModels::FlashFileMap flashfiles;
        ::testing::internal::CaptureStderr();
        const PreparationResult r = prepareFlashFiles(project, flashfiles, {}, noPause);
        ::testing::internal::GetCapturedStderr();
        EXPECT_FALSE(r.start) << c.path;
        EXPECT_EQ(r.refusal, c.refusal);
        EXPECT_EQ(notes.messages(), std::vector<Message>{c.box}) << c.path;
    }
}

TEST_F(Preparation, InternalErrorsAreShownAndFail) {
    // A loader that fails inside (here: its pause) returns 1, which refuses the file.
    std::list<Datablocks> list;
    HexFile_FO failing([](std::chrono::milliseconds) { throw std::runtime_error("clock gone"); });
    EXPECT_EQ(failing.ReadFile(put("a.hex", ihex(0, 0, {1}) + ihex(1, 0, {})), "CODE", list), "fail");
    EXPECT_TRUE(list.empty());
    EXPECT_EQ(notes.messages(), (std::vector<Message>{{"Error: clock gone", "Error!", MessageIcon::Error, true}}));

    // No working folder: reported, and nothing is written anywhere else.
    notes.clear();
    const std::int32_t index = fileIndex;
    writeFile(dir / "blocker", std::string("a file where the folder should be"));
    ::setenv("XDG_CACHE_HOME", (dir / "blocker").c_str(), 1);
    HexFile_FO reader(noPause);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(reader.ReadFile(put("b.hex", ihex(0, 0, {1}) + ihex(1, 0, {})), "CODE", list), "fail");
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Error: "), std::string::npos);
    ASSERT_EQ(notes.messages().size(), 1u);
    EXPECT_EQ(notes.messages()[0].caption, "Error!");
    EXPECT_EQ(notes.messages()[0].text.rfind("Error: ", 0), 0u);
    EXPECT_TRUE(reader.tempararyfilepath.empty());
    EXPECT_EQ(fileIndex, index);
    EXPECT_TRUE(list.empty());
}

TEST(PreparationText, TotalFlashSize) {
    EXPECT_EQ(totalFlashSizeText(1500), "Total FlashSize : 1(KB)");
    EXPECT_EQ(totalFlashSizeText(1023), "Total FlashSize : 0(KB)");
    EXPECT_EQ(totalFlashSizeText(16 * 1024 * 1024), "Total FlashSize : 16384(KB)");
}

}  // namespace
