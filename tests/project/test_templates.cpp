// The template catalogue scan, its process-wide values and new projects.
#include "ProjectTestSupport.h"
#include "platform/Folders.h"
#include "project/TemplateSelection.h"
#include "project/XMLFileOperation.h"
#include "project/XmlFile.h"

using namespace ZelvoBrisa;
using brisa::platform::MessageIcon;
using projecttest::readFile;
using projecttest::writeFile;

namespace {

// Scans small template files and follows the result through the selection dialog's model into new
// project files. The scan takes the template folder in file-name order, groups the templates by
// company and sets static values, such as the customer code, that remain after it. The fixture
// therefore resets those values before each test. The dialog model runs a scan when it opens and
// needs a template and a path before it can save. The texts come from tmpl, which leaves out the
// company or name element when its argument is empty.
std::string tmpl(const std::string& oem, const std::string& name, const std::string& extra = "",
                 const std::string& types = "<SupportedDatablockTypes><Type>CODE</Type></SupportedDatablockTypes>") {
    std::string s = "<TemplateInfo>";
    if (!oem.empty()) s += "<OEM>" + oem + "</OEM>";
    if (!name.empty()) s += "<TemplateName>" + name + "</TemplateName>";
    return s + "<ForcedToSingleBlock>false</ForcedToSingleBlock>" + types + extra + "</TemplateInfo>";
}

// Construction resets the static template values, since one test's scan would otherwise show
// through in the next.
class TemplateTest : public projecttest::ProjectTest {
protected:
    TemplateTest() {
        projecttest::resetTemplateValues();
    }
    std::filesystem::path folder() const { return brisa::platform::templateFolder(); }
    // Returns the full path because catalogue entries carry it and the tests compare against it.
    // Missing folders are created on the way, so the template folder exists from the first put()
    // on.
    std::filesystem::path put(const std::string& file, const std::string& text) {
        writeFile(folder() / file, text);
        return folder() / file;
    }
};

}  // namespace

// The catalogue keeps scan order within a company, while the dialog shows the names sorted. A
// position in the dialog's list is therefore no index into the catalogue.
TEST_F(TemplateTest, CatalogueGroupsByCompanyInScanOrder) {
    ASSERT_EQ(folder(), dir() / "share/Zelvo/ROVADAV/ExistingTempletes");
    // Byte-wise file-name order: "B..." before "a...".
    const auto zeta1 = put("a1.zTemp", tmpl("Korvana", "Zeta", "<Customercode>FIRST</Customercode>"));
    put("B0.zTemp", tmpl("Halvik", "Body"));
    put("a2.zTemp", tmpl("Korvana", "Alpha"));
    put("a3.zTemp", tmpl("Korvana", "Zeta", "",
                         "<SupportedDatablockTypes><Type>DATA</Type></SupportedDatablockTypes>"));
    // Not listed without a name, yet its customer code counts: it is scanned last.
    put("z.zTemp", tmpl("Korvana", "", "<Customercode>LAST</Customercode>"));
    // This file and the next two must be ignored: a template has to lie directly in the folder and
    // its name has to end in .zTemp.
    put("notes.txt", tmpl("Other", "Ignored"));
    put("old.zTemp.bak", tmpl("Other", "Ignored"));
    put("sub/deep.zTemp", tmpl("Other", "Ignored"));

    const TemplateCatalogue c = XMLFileOperation::Loadtemplates();
    std::vector<std::string> companies;
    for (const auto& [company, list] : c) companies.push_back(company);
    EXPECT_EQ(companies, (std::vector<std::string>{"Halvik", "Korvana"}));
    const auto& korvana = c.at("Korvana");
    // Three entries from a1, a2 and a3. Two share the name Zeta and both are kept; z.zTemp has no
    // name and is not listed.
    ASSERT_EQ(korvana.size(), 3u);
    EXPECT_EQ(korvana[0], (TemplateAttributes{"Zeta", zeta1.string(), {"CODE"}}));
    EXPECT_EQ(korvana[1].TemplateName, "Alpha");
    EXPECT_EQ(korvana[2].Types, std::vector<std::string>{"DATA"});
    // a1 set FIRST and z.zTemp, scanned later, replaced it, though the latter never becomes an
    // entry.
    EXPECT_EQ(XMLFileOperation::Customercode, "LAST");

    TemplateSelectionModel dialog;
    ASSERT_TRUE(dialog.open());
    EXPECT_EQ(dialog.companies(), companies);
    EXPECT_EQ(dialog.chooseCompany("Korvana"), (std::vector<std::string>{"Alpha", "Zeta", "Zeta"}));
    // Either "Zeta" entry picks the first in scan order.
    ASSERT_TRUE(dialog.chooseTemplate("Zeta"));
    EXPECT_EQ(dialog.SelectedTemplatePath, zeta1.string());
    EXPECT_EQ(dialog.selectedTemplateListofTypes, std::vector<std::string>{"CODE"});
    EXPECT_TRUE(notes_.messages().empty());
}

// The values belong to the whole process and not to a template. An element that is present
// overwrites the value and an absent one leaves it, so the result can mix several templates.
TEST_F(TemplateTest, TemplateValuesAreOverwrittenByLaterTemplatesAndNeverReset) {
    put("1.zTemp", tmpl("A", "One", R"(<Customercode>C1</Customercode>
        <FileVersion><Used>TRUE</Used><Address> 10400 </Address>
          <Name><Length>10</Length><PartNumber>P1</PartNumber><HardWareNmuber>H1</HardWareNmuber></Name>
          <Name><Length>12</Length><PartNumber>P2</PartNumber></Name></FileVersion>)"));
    // "yes" is not on: its Address and Name are not taken.
    put("2.zTemp", tmpl("A", "Two", R"(<FileVersion><Used>yes</Used><Address>999</Address>
          <Name><Length>3</Length><PartNumber>NO</PartNumber></Name></FileVersion>)"));
    // Off again does not switch the check off; no Customercode leaves C1.
    put("3.zTemp", tmpl("A", "Three", "<FileVersion><Used>false</Used></FileVersion>"));

    XMLFileOperation::Loadtemplates();
    // Set by the first template, since "TRUE" counts as on whatever its case. The "false" in the
    // third does not take it back.
    EXPECT_EQ(XMLFileOperation::number_checking, 1);
    // The blanks around the number are dropped, and it is read as decimal.
    EXPECT_EQ(XMLFileOperation::partAddress_Ptr, 10400);
    // The second Name overwrites the 10 of the first, just as P2 replaces P1. It has no hardware
    // number, so H1 stays.
    EXPECT_EQ(XMLFileOperation::lenght_of_number, 12);
    EXPECT_EQ(XMLFileOperation::portNumber, "P2");
    EXPECT_EQ(XMLFileOperation::hardwareNumber, "H1");
    EXPECT_EQ(XMLFileOperation::Customercode, "C1");

    // Only "yes": the rule stays off from a fresh start.
    std::filesystem::remove(folder() / "1.zTemp");
    // Has to be cleared by hand, because a new scan does not do it.
    XMLFileOperation::number_checking = 0;
    XMLFileOperation::Loadtemplates();
    EXPECT_EQ(XMLFileOperation::number_checking, 0);
    // Still the value of the earlier scan: the template that set it is gone, and the 999 next to
    // "yes" is not taken.
    EXPECT_EQ(XMLFileOperation::partAddress_Ptr, 10400);
}

// The types are appended to the caller's list, which is not cleared first.
TEST_F(TemplateTest, SupportedDatablockTypes) {
    // Child elements count whatever their name, so Kind adds DATA as Type adds CODE; the comment
    // between them is skipped.
    const auto one = put("one.zTemp", tmpl("A", "One", "",
                                           "<SupportedDatablockTypes><Type>CODE</Type><!-- c --><Kind>DATA</Kind>"
                                           "</SupportedDatablockTypes>"));
    // Two SupportedDatablockTypes elements, one of them nested in X. With more than one in the
    // document no types are taken, not even those of the first.
    const auto two = put("two.zTemp", tmpl("A", "Two", "",
                                           "<SupportedDatablockTypes><Type>CODE</Type></SupportedDatablockTypes>"
                                           "<X><SupportedDatablockTypes><Type>DATA</Type></SupportedDatablockTypes></X>"));
    std::vector<std::string> list{"kept"};
    EXPECT_EQ(XMLFileOperation::SupportedDatablockTypes(list, one.string()),
              (std::vector<std::string>{"kept", "CODE", "DATA"}));
    std::vector<std::string> none;
    EXPECT_TRUE(XMLFileOperation::SupportedDatablockTypes(none, two.string()).empty());
    // A file that cannot be read is an exception here, not an empty list.
    EXPECT_THROW(XMLFileOperation::SupportedDatablockTypes(none, (dir() / "gone").string()), std::runtime_error);

    const TemplateCatalogue c = XMLFileOperation::Loadtemplates();
    ASSERT_EQ(c.at("A").size(), 2u);
    // Index 1 is two.zTemp, scanned after one.zTemp. It stays in the catalogue, with an empty type
    // list.
    EXPECT_TRUE(c.at("A")[1].Types.empty());
}

TEST_F(TemplateTest, ScanFailuresAreReportedAndKeepEarlierValues) {
    struct Case {
        const char* what;
        std::string text;
        const char* reasonPart;
    };
    const std::vector<Case> cases = {
        {"not well-formed", "<TemplateInfo><OEM>A</OEM>", "b.zTemp"},
        {"rule on without Address", tmpl("A", "T", "<FileVersion><Used>true</Used></FileVersion>"), "no Address"},
        {"Address not hexadecimal",
         tmpl("A", "T", "<FileVersion><Used>true</Used><Address>10G00</Address></FileVersion>"), "'10G00'"},
        {"Address beyond 32 bits",
         tmpl("A", "T", "<FileVersion><Used>true</Used><Address>100000000</Address></FileVersion>"), "32 bits"},
        // The HEX number check compares the address's hexadecimal digits as a decimal number.
        {"Address with a digit A-F", tmpl("A", "T", "<FileVersion><Used>true</Used><Address>1A400</Address></FileVersion>"),
         "0-9"},
        {"Name without Length",
         tmpl("A", "T", "<FileVersion><Used>true</Used><Address>1</Address><Name><PartNumber>P</PartNumber></Name>"
                        "</FileVersion>"),
         "no Length"},
        {"Length not decimal",
         tmpl("A", "T", "<FileVersion><Used>true</Used><Address>1</Address><Name><Length>ten</Length></Name>"
                        "</FileVersion>"),
         "'ten'"},
    };
    put("a.zTemp", tmpl("A", "Good", "<Customercode>EARLY</Customercode>"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        notes_.clear();
        XMLFileOperation::Customercode.reset();
        put("b.zTemp", c.text);
        EXPECT_FALSE(XMLFileOperation::LoadtemplatesReported());
        const auto msgs = notes_.messages();
        ASSERT_EQ(msgs.size(), 1u);
        EXPECT_EQ(msgs[0].caption, "Error!");
        EXPECT_EQ(msgs[0].icon, MessageIcon::Error);
        EXPECT_EQ(msgs[0].text.rfind("Error: ", 0), 0u) << msgs[0].text;
        EXPECT_NE(msgs[0].text.find(c.reasonPart), std::string::npos) << msgs[0].text;
        EXPECT_EQ(XMLFileOperation::Customercode, "EARLY");
        TemplateSelectionModel dialog;
        EXPECT_FALSE(dialog.open());
    }
}

TEST_F(TemplateTest, FileVersionAddressIsReadAsHexadecimal) {
    // partAddress_Ptr keeps the hexadecimal digits of the address (0x10400 -> 10400), the form the HEX check compares.
    const struct {
        const char* text;
        std::int32_t kept;
    } cases[] = {{"10400", 10400}, {"0x10400", 10400}, {"0X010400", 10400}, {" 4000 ", 4000}, {"0", 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto file = put("t.zTemp", tmpl("A", "T", std::string("<FileVersion><Used>true</Used><Address>") + c.text +
                                                          "</Address></FileVersion>"));
        XMLFileOperation::partAddress_Ptr = -1;
        XMLFileOperation::Loadtemplates();
        EXPECT_EQ(XMLFileOperation::partAddress_Ptr, c.kept);
        EXPECT_EQ(XMLFileOperation::ValuesOfTemplate(file).partAddress_Ptr, c.kept);
    }
}

// No put() here, so the template folder does not exist. That counts as an empty catalogue and not
// as an error.
TEST_F(TemplateTest, MissingFolderGivesEmptyCatalogueAndSaveRefusesWithoutTemplate) {
    EXPECT_TRUE(XMLFileOperation::Loadtemplates().empty());
    TemplateSelectionModel dialog;
    // Opening succeeds even with nothing to choose from.
    ASSERT_TRUE(dialog.open());
    EXPECT_EQ(dialog.status(), "Please fill the options");
    // With the path set, the missing template is the one reason left for refusing to save.
    dialog.setSavePath((dir() / "p.zProj").string());
    EXPECT_FALSE(dialog.save());
    EXPECT_EQ(dialog.status(), "Template not selected");
    EXPECT_TRUE(notes_.messages().empty());
}

// Without this rule, a project could be saved from a template of a company that is no longer the
// one shown.
TEST_F(TemplateTest, ChangingTheCompanyDropsTheChosenTemplate) {
    put("h.zTemp", tmpl("Halvik", "GW3"));
    put("k.zTemp", tmpl("Korvana", "PCU7"));
    TemplateSelectionModel dialog;
    ASSERT_TRUE(dialog.open());
    dialog.setSavePath((dir() / "p.zProj").string());
    dialog.chooseCompany("Halvik");
    ASSERT_TRUE(dialog.chooseTemplate("GW3"));
    dialog.chooseCompany("Korvana");  // its template box is empty now
    EXPECT_FALSE(dialog.save());
    EXPECT_EQ(dialog.status(), "Template not selected");
    EXPECT_FALSE(std::filesystem::exists(dir() / "p.zProj"));
    // The old path is cleared as well, so no later save can pick it up.
    EXPECT_TRUE(dialog.SelectedTemplatePath.empty());

    // Choosing the same company again keeps the choice.
    ASSERT_TRUE(dialog.chooseTemplate("PCU7"));
    dialog.chooseCompany("Korvana");
    ASSERT_TRUE(dialog.save());
    // The project holds the template's name, which shows that the copy was made from the Korvana
    // template.
    EXPECT_NE(readFile(dir() / "p.zProj").find("PCU7"), std::string::npos);
}

// The copy starts at the root element. Comments and processing instructions before and after it
// stay behind, while those inside come along.
TEST_F(TemplateTest, NewProjectIsADeepCopyOfTheTemplateRoot) {
    const auto t = put("t.zTemp", "<?xml version=\"1.0\"?>\n<!-- template header -->\n<?tool x?>\n" +
                                      tmpl("A", "T",
                                           "<Communication><BuadRate>500Kbps</BuadRate><PhysicalCANID>7E0</PhysicalCANID>"
                                           "<FunctionalCANID>7DF</FunctionalCANID><ResponseCANID>7E8</ResponseCANID>"
                                           "</Communication><!-- inside --><PostProgrammingProcedure/>") +
                                      "\n<!-- trailer -->\n");
    TemplateSelectionModel dialog;
    ASSERT_TRUE(dialog.open());
    dialog.chooseCompany("A");
    ASSERT_TRUE(dialog.chooseTemplate("T"));
    // Company and template are chosen but no path is set, so the save is refused and creates
    // nothing.
    EXPECT_FALSE(dialog.save());
    EXPECT_EQ(dialog.status(), "Slelect Path");
    const auto target = dir() / "projects" / "new.zProj";
    EXPECT_FALSE(std::filesystem::exists(target));

    // An existing project at the chosen path is replaced, unlike in an export, which refuses an
    // existing target.
    writeFile(target, "an older project");
    dialog.setSavePath(target.string());
    const auto record = dialog.save();
    ASSERT_TRUE(record);
    EXPECT_EQ(record->XML_PROJECT_FILE_PATH, target.string());
    EXPECT_EQ(record->BaudRate, "500Kbps");
    EXPECT_EQ(record->ResponseCANID, "7E8");
    // The template has no ProgrammingFiles section, so the new record has no datablock map and the
    // caller has to create one.
    EXPECT_FALSE(record->Datablocksettings);

    const std::string text = readFile(target);
    EXPECT_EQ(text.find("template header"), std::string::npos);
    EXPECT_EQ(text.find("trailer"), std::string::npos);
    EXPECT_EQ(text.find("tool x"), std::string::npos);
    EXPECT_NE(text.find("<!-- inside -->"), std::string::npos);
    // Both files are parsed and their roots printed in the same way, which leaves differences in
    // indentation out of the comparison.
    pugi::xml_document a, b;
    loadXmlFile(a, t);
    loadXmlFile(b, target);
    std::ostringstream sa, sb;
    a.document_element().print(sa);
    b.document_element().print(sb);
    EXPECT_EQ(sa.str(), sb.str());

    // A vanished template or an unwritable place creates nothing.
    EXPECT_FALSE(createProjectFromTemplate((dir() / "gone.zTemp").string(), (dir() / "x.zProj").string()));
    // The folder of the new project is not created, so a missing one makes the call fail.
    EXPECT_FALSE(createProjectFromTemplate(t.string(), (dir() / "no/such/folder/x.zProj").string()));
    EXPECT_FALSE(std::filesystem::exists(dir() / "x.zProj"));
    // createProjectFromTemplate raises no message of its own on failure; the empty result is all
    // the caller gets here.
    EXPECT_TRUE(notes_.messages().empty());
}
