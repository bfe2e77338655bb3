// Reading and writing a project's Communication and ProgrammingFiles sections.
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <system_error>

#include "ProjectTestSupport.h"
#include "project/AtomicFile.h"
#include "project/FlashConfigAttributes.h"
#include "project/XmlFile.h"

using namespace ZelvoBrisa;
using RovadavDataModels::CanDeviceSettingsAttributes;
using RovadavDataModels::DataBlockAttributes;
using RovadavDataModels::DatablockMap;
using projecttest::readFile;
using projecttest::writeFile;

namespace {

// ProgrammingFiles sits in the middle, before the rule elements and the procedures.
const char* kProject = R"(<?xml version="1.0" encoding="utf-8"?>
<!-- made by hand -->
<TemplateInfo>
  <OEM>Halvik Automotive</OEM>
  <TemplateName>Body controller</TemplateName>
  <Communication>
    <BuadRate>500Kbps</BuadRate>
    <PhysicalCANID>7E0</PhysicalCANID>
    <FunctionalCANID>7DF</FunctionalCANID>
    <ResponseCANID>7E8</ResponseCANID>
  </Communication>
  <ProgrammingFiles>
    <FileInfo Select="True">
      <Type>CODE</Type><Datablock>app.hex</Datablock><Checksum>null</Checksum>
      <Signature>null</Signature><Path>/images/app.hex</Path><Security_Dll_Path>/lib/key.so</Security_Dll_Path>
    </FileInfo>
    <!-- calibration follows -->
    <FileInfo Select="False">
      <Type>DATA</Type><Datablock>cal.s19</Datablock><Checksum>null</Checksum>
      <Signature>null</Signature><Path>../images/cal.s19</Path><Security_Dll_Path>/lib/key.so</Security_Dll_Path>
    </FileInfo>
  </ProgrammingFiles>
  <Checksum><Used>true</Used><CRC>32</CRC></Checksum>
  <?brisa keep-me?>
  <PreProgrammingProcedure>
    <Services><SID>10H</SID><Request><SessionType>03</SessionType></Request></Services>
  </PreProgrammingProcedure>
</TemplateInfo>
)";

// Checksum and signature get the text "null", as in kProject, so that a built block compares equal
// to one read from there. The library path is left unset, because reading delivers it in
// sec_dll_path of the whole record and not in the block.
DataBlockAttributes block(bool select, const std::string& type, const std::string& name, const std::string& path) {
    DataBlockAttributes b;
    b.Select = select;
    b.Type = type;
    b.Datablock = name;
    b.Checksum = "null";
    b.Signature = "null";
    b.Path = path;
    return b;
}

// ReadSettings takes the file to read from the record itself, so a record with just the path is
// enough to start a read.
CanDeviceSettingsAttributes blank(const std::filesystem::path& p) {
    CanDeviceSettingsAttributes s;
    s.XML_PROJECT_FILE_PATH = p.string();
    return s;
}

// The reader is a temporary, so its lastError is gone afterwards. Tests that look at the error
// keep a CANSettings object of their own.
CanDeviceSettingsAttributes read(const std::filesystem::path& p) { return CANSettings().ReadSettings(blank(p)); }

// The document with Communication and ProgrammingFiles removed, as text.
std::string withoutSections(const std::filesystem::path& p) {
    pugi::xml_document doc;
    loadXmlFile(doc, p);
    pugi::xml_node root = doc.document_element();
    root.remove_child("Communication");
    // remove_child takes away the first child of that name. A second ProgrammingFiles left behind
    // by a save would therefore stay in the text and show up in the comparison.
    root.remove_child("ProgrammingFiles");
    std::ostringstream s;
    // Both texts of a comparison are printed with the same indentation. The declaration is left
    // out here and checked on the raw file text instead.
    doc.save(s, "  ", pugi::format_indent | pugi::format_no_declaration);
    return s.str();
}

// Lists the elements in document order. Comments and processing instructions are skipped, and a
// repeated element appears once for each occurrence.
std::vector<std::string> rootChildNames(const std::filesystem::path& p) {
    pugi::xml_document doc;
    loadXmlFile(doc, p);
    std::vector<std::string> names;
    for (pugi::xml_node n : doc.document_element().children())
        if (n.type() == pugi::node_element) names.emplace_back(n.name());
    return names;
}

// The test folder starts empty and project() adds demo.zProj to it. The interrupted-write test
// relies on this when it counts the folder's entries and expects one.
class ProjectFileTest : public projecttest::ProjectTest {
protected:
    std::filesystem::path project() {
        auto p = dir() / "demo.zProj";
        writeFile(p, kProject);
        return p;
    }
};

}  // namespace

// Keys come from a node's position under ProgrammingFiles, not from a count of FileInfo elements.
// The sample holds FileInfo, comment, FileInfo, which gives File1 and File3 with no File2.
TEST_F(ProjectFileTest, ReadsCommunicationDatablocksAndCommentNumberedKeys) {
    const auto p = project();
    const CanDeviceSettingsAttributes s = read(p);
    EXPECT_EQ(s.XML_PROJECT_FILE_PATH, p.string());
    EXPECT_EQ(s.BaudRate, "500Kbps");
    EXPECT_EQ(s.PhysicalCANID, "7E0");
    EXPECT_EQ(s.FunctionalCANID, "7DF");
    EXPECT_EQ(s.ResponseCANID, "7E8");
    // Both blocks name the same library here, so this does not show which one wins; the test with
    // hand-edited variants does.
    EXPECT_EQ(s.sec_dll_path, "/lib/key.so");
    ASSERT_TRUE(s.Datablocksettings);
    DatablockMap expected;
    expected.insert_or_assign("File1", block(true, "CODE", "app.hex", "/images/app.hex"));
    // The comment before the second FileInfo takes number 2.
    expected.insert_or_assign("File3", block(false, "DATA", "cal.s19", "../images/cal.s19"));
    EXPECT_EQ(*s.Datablocksettings, expected);
}

// A save rebuilds ProgrammingFiles as the last child of the root, although it sat in the middle
// before. The rest must come through unchanged, including the comment and the processing
// instruction between the sections.
TEST_F(ProjectFileTest, RoundTripKeepsRecordAndRestOfDocumentAndMovesFilesToEnd) {
    const auto p = project();
    // Has to be taken before the save, which overwrites the same file.
    const std::string restBefore = withoutSections(p);
    CanDeviceSettingsAttributes s = read(p);
    ASSERT_TRUE(CANSettings().WriteSettings(s));

    CanDeviceSettingsAttributes again = read(p);
    // Saving renumbers by position: File1, File2.
    DatablockMap renumbered;
    renumbered.insert_or_assign("File1", s.Datablocksettings->at("File1"));
    renumbered.insert_or_assign("File2", s.Datablocksettings->at("File3"));
    s.Datablocksettings = renumbered;
    // Compares whole records, so the CAN identifiers, the baud rate and the library path are
    // covered as well as the blocks.
    EXPECT_EQ(again, s);

    EXPECT_EQ(withoutSections(p), restBefore);
    const auto names = rootChildNames(p);
    ASSERT_FALSE(names.empty());
    EXPECT_EQ(names.back(), "ProgrammingFiles");
    // A count of one shows that the old section was removed and not left beside the new one.
    EXPECT_EQ(std::count(names.begin(), names.end(), "ProgrammingFiles"), 1);
    // The declaration and the comment before the root survive once.
    const std::string text = readFile(p);
    EXPECT_EQ(text.rfind("<?xml", 0), 0u);
    // The search starts at index 1 to step over the declaration at 0, so a hit would be a second
    // one.
    EXPECT_EQ(text.find("<?xml", 1), std::string::npos);
    EXPECT_NE(text.find("<!-- made by hand -->"), std::string::npos);
}

// Twelve is enough to tell number order from text order. Sorted as plain text, File10, File11 and
// File12 would come between File1 and File2, and a save would then shuffle the blocks, because it
// numbers them by position.
TEST_F(ProjectFileTest, TwelveDatablocksKeepTheirOrderAndSelectIsCapitalised) {
    const auto p = project();
    CanDeviceSettingsAttributes s = read(p);
    s.BaudRate = "250Kbps";
    s.PhysicalCANID = "18DA10F1";
    s.sec_dll_path.clear();
    DatablockMap blocks;
    // Odd numbers are selected and even ones are not, so both spellings of Select end up in the
    // file.
    for (int i = 1; i <= 12; ++i)
        blocks.insert_or_assign("File" + std::to_string(i),
                                block(i % 2 == 1, "CODE", "b" + std::to_string(i) + ".hex", "/f/" + std::to_string(i)));
    s.Datablocksettings = blocks;
    ASSERT_TRUE(CANSettings().WriteSettings(s));

    const CanDeviceSettingsAttributes again = read(p);
    // The keys File1 to File12 already match the positions, so the save renumbers nothing and the
    // records can be compared directly.
    EXPECT_EQ(again, s);
    std::vector<std::string> order;
    for (const auto& [key, b] : *again.Datablocksettings) order.push_back(key + "=" + b.Datablock);
    // Index 1 would be File10 in text order.
    EXPECT_EQ(order.at(1), "File2=b2.hex");
    EXPECT_EQ(order.at(9), "File10=b10.hex");
    const std::string text = readFile(p);
    EXPECT_NE(text.find(R"(Select="True")"), std::string::npos);
    EXPECT_NE(text.find(R"(Select="False")"), std::string::npos);
    // Children in their fixed order; an empty library path is an empty element.
    EXPECT_NE(text.find("<Path>/f/1</Path>\n      <Security_Dll_Path />"), std::string::npos) << text;
}

// The two sections are treated differently when they are absent. ProgrammingFiles is added at the
// end, while Communication is not created: the baud rate set below is dropped and the save still
// reports success.
TEST_F(ProjectFileTest, ProjectWithoutCommunicationOrProgrammingFiles) {
    const auto p = dir() / "bare.zProj";
    writeFile(p, "<TemplateInfo><OEM>X</OEM><Checksum><Used>false</Used></Checksum></TemplateInfo>");
    CanDeviceSettingsAttributes s = read(p);
    EXPECT_TRUE(s.BaudRate.empty() && s.PhysicalCANID.empty() && s.ResponseCANID.empty());
    // Without the section there is no map at all, so callers must test the optional before they
    // use it.
    EXPECT_FALSE(s.Datablocksettings);

    s.BaudRate = "500Kbps";
    s.Datablocksettings.emplace().insert_or_assign("File1", block(true, "CODE", "a.hex", "/a.hex"));
    ASSERT_TRUE(CANSettings().WriteSettings(s));
    EXPECT_EQ(rootChildNames(p), (std::vector<std::string>{"OEM", "Checksum", "ProgrammingFiles"}));
    const CanDeviceSettingsAttributes again = read(p);
    EXPECT_TRUE(again.BaudRate.empty());
    EXPECT_EQ(again.Datablocksettings->size(), 1u);
}

// A block is selected by the exact text "True" alone. Missing children and attributes do not stop
// the read, and the position still decides the key.
TEST_F(ProjectFileTest, HandEditedFileInfoVariants) {
    const auto p = dir() / "edited.zProj";
    writeFile(p, R"(<TemplateInfo><ProgrammingFiles>
      <FileInfo Select="true"><Type>CODE</Type><Datablock>a</Datablock><Checksum>c</Checksum><Signature>s</Signature><Path>/a</Path><Security_Dll_Path>/k1</Security_Dll_Path></FileInfo>
      <FileInfo><Type>DATA</Type><Path>/b</Path><Security_Dll_Path>/k2</Security_Dll_Path></FileInfo>
      <FileInfo Select="True"><Type>CODE</Type><Datablock>c</Datablock><Path>/c</Path></FileInfo>
    </ProgrammingFiles></TemplateInfo>)");
    const CanDeviceSettingsAttributes s = read(p);
    ASSERT_TRUE(s.Datablocksettings);
    ASSERT_EQ(s.Datablocksettings->size(), 3u);
    const auto& m = *s.Datablocksettings;
    EXPECT_FALSE(m.at("File1").Select);  // lower-case "true" is not selected
    EXPECT_FALSE(m.at("File2").Select);  // no Select attribute
    EXPECT_TRUE(m.at("File3").Select);
    // Missing children read as empty text and do not end the read.
    EXPECT_EQ(m.at("File2").Datablock, "");
    // The Path stands behind the missing Datablock, so this shows that the read went on past the
    // gap.
    EXPECT_EQ(m.at("File2").Path, "/b");
    EXPECT_EQ(m.at("File3").Checksum, "");
    // The last FileInfo decides the library path, an absent one included.
    EXPECT_EQ(s.sec_dll_path, "");
}

// Here Communication exists but lacks FunctionalCANID. A save then adds the missing child, unlike
// the case where the whole section is absent and its values are dropped.
TEST_F(ProjectFileTest, MissingCommunicationChildReadsEmptyAndIsWrittenBack) {
    // Before, the read stopped at the missing child and the datablocks were lost.
    const auto partial = dir() / "partial.zProj";
    writeFile(partial, R"(<TemplateInfo><Communication><BuadRate>125Kbps</BuadRate><PhysicalCANID>7E0</PhysicalCANID>
        <ResponseCANID>7E8</ResponseCANID></Communication><ProgrammingFiles><FileInfo Select="True"><Type>CODE</Type>
        <Datablock>a</Datablock><Checksum/><Signature/><Path>/a</Path><Security_Dll_Path/></FileInfo>
        </ProgrammingFiles></TemplateInfo>)");
    CANSettings reader;
    CanDeviceSettingsAttributes s = reader.ReadSettings(blank(partial));
    // A missing child is no error, so lastError stays empty.
    EXPECT_EQ(reader.lastError, "");
    EXPECT_EQ(s.BaudRate, "125Kbps");
    EXPECT_EQ(s.FunctionalCANID, "");
    EXPECT_EQ(s.ResponseCANID, "7E8");
    ASSERT_TRUE(s.Datablocksettings);
    EXPECT_EQ(s.Datablocksettings->size(), 1u);

    s.FunctionalCANID = "7DF";
    CANSettings writer;
    ASSERT_TRUE(writer.WriteSettings(s)) << writer.lastError;
    EXPECT_EQ(read(partial).FunctionalCANID, "7DF");
}

// Covers a save into a malformed project, and a read and a save of a project that does not exist.
TEST_F(ProjectFileTest, FailuresKeepWhatWasReadAndNeverChangeTheFile) {
    CanDeviceSettingsAttributes s;
    const auto broken = dir() / "broken.zProj";
    writeFile(broken, "<TemplateInfo><Communication>");
    const std::string brokenText = readFile(broken);
    s.XML_PROJECT_FILE_PATH = broken.string();
    s.Datablocksettings.emplace();
    CANSettings writer;
    // A save keeps the rest of the document and so has to load it first. If it does not parse,
    // nothing is written and the error names the file.
    EXPECT_FALSE(writer.WriteSettings(s));
    EXPECT_NE(writer.lastError.find("broken.zProj"), std::string::npos) << writer.lastError;
    EXPECT_EQ(readFile(broken), brokenText);

    CanDeviceSettingsAttributes missing;
    missing.XML_PROJECT_FILE_PATH = (dir() / "nothing.zProj").string();
    // When the file cannot be read, the record comes back as it was passed in.
    EXPECT_EQ(CANSettings().ReadSettings(missing), missing);
    // A save updates an existing project and does not create one; new projects come from a
    // template.
    EXPECT_FALSE(CANSettings().WriteSettings(missing));
    EXPECT_FALSE(std::filesystem::exists(missing.XML_PROJECT_FILE_PATH));
}

// The new text must be complete before it takes the place of the old file. Writing directly into
// the project would leave it cut off at the limit.
TEST_F(ProjectFileTest, InterruptedWriteLeavesTheOldFileWhole) {
    const auto p = project();
    const std::string before = readFile(p);
    CanDeviceSettingsAttributes s = read(p);
    DatablockMap big;
    // Two hundred blocks are certain to pass the limit set below: even at 21 bytes for each
    // element they would make 4200 bytes, and a real one is longer.
    for (int i = 1; i <= 200; ++i) big.insert_or_assign("File" + std::to_string(i), block(true, "CODE", "x", "/x"));
    s.Datablocksettings = big;

    // A file size limit below the new document makes the write fail part way,
    // as a full disk would.
    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    // Going over the limit raises SIGXFSZ, which ends the process by default. When it is ignored,
    // the write fails with an error the code can handle.
    auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = old;
    // Lowers the soft limit alone. The hard limit stays, so the old value can be restored without
    // special rights.
    small.rlim_cur = 4096;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    // The result is kept and checked later, because the limit also applies to whatever the test
    // framework writes to a file.
    const bool ok = CANSettings().WriteSettings(s);
    // The limit goes back before the signal handler, so that no write can meet the low limit with
    // the default action in force.
    setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, oldHandler);

    EXPECT_FALSE(ok);
    EXPECT_EQ(readFile(p), before);
    // No temporary file is left behind.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir()), std::filesystem::directory_iterator()), 1);
}

// The mode used here is 0640, which differs from the usual default, so a replacement that took the
// default would be noticed.
TEST_F(ProjectFileTest, AtomicReplaceFollowsLinksAndKeepsPermissions) {
    const auto real = dir() / "real.zProj";
    writeFile(real, "old");
    std::filesystem::permissions(real, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                                           std::filesystem::perms::group_read);
    const auto link = dir() / "link.zProj";
    std::filesystem::create_symlink(real, link);
    // The link has to be resolved before the rename. Renaming onto the link's own path would turn
    // it into a regular file and leave the real project with the old text.
    replaceFileAtomically(link, "new");
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    EXPECT_EQ(readFile(real), "new");
    EXPECT_EQ(std::filesystem::status(real).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                  std::filesystem::perms::group_read);
}

// Also covers the temporaries of earlier saves that were killed before they could clean up.
TEST_F(ProjectFileTest, ReadOnlyTargetIsRefusedAndOrphanedTemporariesGo) {
    const auto target = dir() / "ro.zProj";
    writeFile(target, "old");
    std::filesystem::permissions(target, std::filesystem::perms::owner_read | std::filesystem::perms::group_read |
                                             std::filesystem::perms::others_read);
    // A rename needs write permission on the folder and not on the file, so the file's own mode
    // has to be checked explicitly for a read-only project to be refused.
    try {
        replaceFileAtomically(target, "new");
        ADD_FAILURE() << "a read-only project was replaced";
    } catch (const std::system_error& e) {
        EXPECT_NE(std::string(e.what()).find("read-only"), std::string::npos) << e.what();
    }
    EXPECT_EQ(readFile(target), "old");

    // Leftovers of killed saves: a process that is gone, and one that still runs (this one's parent).
    const auto writable = dir() / "w.zProj";
    writeFile(writable, "old");
    // The name carries the project's file name, a process id and a number. 999999999 lies above
    // the highest process id Linux gives out, 4194304, so no such process can exist.
    const auto gone = dir() / ".w.zProj.tmp-999999999-0";
    // The parent outlives this check, so its file has to count as a save still in progress.
    const auto live = dir() / (".w.zProj.tmp-" + std::to_string(::getppid()) + "-0");
    // Belongs to x.zProj: saving one project must leave the temporaries of another alone, even
    // when their process is gone.
    const auto other = dir() / ".x.zProj.tmp-999999999-0";
    for (const auto& p : {gone, live, other}) writeFile(p, "partial");
    // The clean-up is part of the replacement, so no separate call is needed.
    replaceFileAtomically(writable, "new");
    EXPECT_EQ(readFile(writable), "new");
    EXPECT_FALSE(std::filesystem::exists(gone));
    EXPECT_TRUE(std::filesystem::exists(live));
    EXPECT_TRUE(std::filesystem::exists(other));
}

// Each error must name both the path and the reason, so that a folder or a pipe is not reported as
// a missing file.
TEST_F(ProjectFileTest, ProjectsThatAreNoRegularFileOrCannotBeOpenedAreNamed) {
    const auto fifo = dir() / "fifo.zProj";
    // Opening a FIFO for reading normally waits until someone opens it for writing. The file type
    // therefore has to be found out before a blocking open.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const auto plain = dir() / "plain.zProj";
    writeFile(plain, "<TemplateInfo/>");
    // In the third case plain.zProj is a regular file used as if it were a folder. The lookup
    // fails with "Not a directory", which is kept apart from a file that does not exist.
    const std::vector<std::pair<std::filesystem::path, std::string>> cases = {
        {fifo, "is not a regular file"},
        {dir(), "is not a regular file"},
        {plain / "inner.zProj", "Not a directory"},
        {dir() / "none.zProj", "Could not find file"},
    };
    for (const auto& [path, reason] : cases) {
        SCOPED_TRACE(path.string());
        // A new reader for each case, so that a message left from the case before cannot satisfy
        // the checks.
        CANSettings reader;
        reader.ReadSettings(blank(path));  // must return, not wait for a writer
        EXPECT_NE(reader.lastError.find(path.string()), std::string::npos) << reader.lastError;
        EXPECT_NE(reader.lastError.find(reason), std::string::npos) << reader.lastError;
    }
}
