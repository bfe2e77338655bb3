// The whole-project check a Flash command makes before it connects.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "project/Preflight.h"
#include "project/ProjectTestSupport.h"
#include "project/XMLFileOperation.h"
#include "session/ProjectCheck.h"

namespace {

namespace fs = std::filesystem;
using namespace ZelvoBrisa;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using RovadavDataModels::DataBlockAttributes;
using RovadavDataModels::DatablockMap;

fs::path examples() { return fs::path(BRISA_TEST_SOURCE_DIR) / "examples"; }

using projecttest::resetTemplateValues;

class ProjectCheckTest : public ::testing::Test {
protected:
    ProjectCheckTest() {
        dir_ = fs::temp_directory_path() / ("brisa-check-" + std::to_string(::getpid()) + "-" + std::to_string(n_++));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        resetTemplateValues();
    }
    ~ProjectCheckTest() override {
        std::error_code ec;
        fs::remove_all(dir_, ec);
        resetTemplateValues();
    }
    std::string file(const std::string& name, const std::string& text) const {
        const fs::path p = dir_ / name;
        fs::create_directories(p.parent_path());
        std::ofstream(p) << text;
        return p.string();
    }
    static DataBlockAttributes block(bool select, const std::string& type, const std::string& path) {
        DataBlockAttributes b;
        b.Select = select;
        b.Type = type;
        b.Path = path;
        b.Datablock = fs::path(path).filename().string();
        return b;
    }

    fs::path dir_;
    static inline int n_ = 0;
};

DatablockMap blocks(std::vector<std::pair<std::string, DataBlockAttributes>> list) {
    DatablockMap map;
    for (auto& [key, b] : list) map.insert_or_assign(key, std::move(b));
    return map;
}

std::string projectXml(const std::string& header, const std::string& procedures, const std::string& rest = "") {
    return "<TemplateInfo>" + header +
           "<SupportedDatablockTypes><Type>CODE</Type><Type>DATA</Type></SupportedDatablockTypes>" + rest +
           "<DataBlockProgrammingProcedure>" + procedures + "</DataBlockProgrammingProcedure></TemplateInfo>";
}

TEST_F(ProjectCheckTest, DatablocksWithoutTheirProcedureOrFileAreRefused) {
    const std::string code = file("code.hex", ":00000001FF\n");
    const std::string data = file("data.s19", "S9030000FC\n");
    const std::string gone = (dir_ / "gone.s19").string();
    ::mkfifo((dir_ / "fifo.hex").c_str(), 0600);
    const std::string both = R"(<DataBlock Name="CODE"><Services><SID>36H</SID></Services></DataBlock>
                               <DataBlock Name="DATA"><Services><SID>36H</SID></Services></DataBlock>)";
    const std::string codeOnly = R"(<DataBlock Name="CODE"><Services><SID>36H</SID></Services></DataBlock>)";
    const struct {
        const char* name;
        std::string procedures;
        DatablockMap blocks;
        std::optional<std::string> refusal;  // a part of the reason; nothing: the job may start
    } cases[] = {
        {"every type has its procedure", both, blocks({{"File1", block(true, "CODE", code)}, {"File2", block(true, "DATA", data)}}), {}},
        {"DATA selected without its procedure", codeOnly,
         blocks({{"File1", block(true, "CODE", code)}, {"File2", block(true, "DATA", data)}}),
         "the datablock File2 (data.s19) has the type \"DATA\", and the project has no DataBlock procedure named "
         "\"DATA\" in DataBlockProgrammingProcedure (it has \"CODE\")"},
        {"DATA without its procedure, not selected", codeOnly,
         blocks({{"File1", block(true, "CODE", code)}, {"File2", block(false, "DATA", data)}}), {}},
        // The engine passes over a type no Type element names; so does the check.
        {"a type the project does not know", codeOnly, blocks({{"File1", block(true, "BOOT", code)}}), {}},
        {"a procedure named twice", both + codeOnly, blocks({{"File1", block(true, "CODE", code)}}),
         "the DataBlock procedure \"CODE\" more than once"},
        {"selected file missing", both, blocks({{"File1", block(true, "CODE", code)}, {"File2", block(true, "DATA", gone)}}),
         "the flash file " + gone + " of datablock File2 cannot be opened (No such file or directory)"},
        {"unselected file missing", both, blocks({{"File1", block(true, "CODE", code)}, {"File2", block(false, "DATA", gone)}}), {}},
        {"a FIFO for a flash file", both, blocks({{"File1", block(true, "CODE", (dir_ / "fifo.hex").string())}}),
         "of datablock File1 cannot be opened"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string project = file("p.zProj", projectXml("", c.procedures));
        const ProjectCheck check = checkProject(project, c.blocks, {});
        if (!c.refusal) {
            EXPECT_FALSE(check.problem) << *check.problem;
            continue;
        }
        ASSERT_TRUE(check.problem);
        EXPECT_THAT(*check.problem, HasSubstr(*c.refusal));
        EXPECT_EQ(check.problem->rfind("Cannot flash: ", 0), 0u) << *check.problem;
    }
}

// Template values follow the project's template, not the template scanned last.
TEST_F(ProjectCheckTest, TemplateValuesComeFromTheTemplateTheProjectNames) {
    const fs::path folder = dir_ / "share/Zelvo/ROVADAV/ExistingTempletes";
    const std::string a = file("share/Zelvo/ROVADAV/ExistingTempletes/a.zTemp",
                               "<TemplateInfo><OEM>Halvik</OEM><TemplateName>GW3</TemplateName>"
                               "<Customercode>HLV</Customercode><FileVersion><Used>true</Used><Address>10400</Address>"
                               "<Name><Length>10</Length><PartNumber>P1</PartNumber><HardWareNmuber>H1</HardWareNmuber>"
                               "</Name></FileVersion></TemplateInfo>");
    // Scanned last: today its customer code and part address decide for every project.
    const std::string b = file("share/Zelvo/ROVADAV/ExistingTempletes/b.zTemp",
                               "<TemplateInfo><OEM>Korvana</OEM><TemplateName>PCU7</TemplateName>"
                               "<Customercode>KRV</Customercode><FileVersion><Used>true</Used><Address>8000</Address>"
                               "<Name><Length>0</Length></Name></FileVersion></TemplateInfo>");
    const TemplateCatalogue catalogue = XMLFileOperation::Loadtemplates(folder);
    ASSERT_EQ(XMLFileOperation::Customercode, "KRV");

    const std::string halvik = file("h.zProj", projectXml("<OEM>Halvik</OEM><TemplateName>GW3</TemplateName>", ""));
    const ProjectCheck own = checkProject(halvik, {}, catalogue);
    ASSERT_FALSE(own.problem) << *own.problem;
    EXPECT_EQ(own.templates, (TemplateValues{"HLV", 1, 10400, 10, "P1", "H1"}));
    EXPECT_EQ(own.templateInformation, "Template values from \"GW3\" of Halvik (" + a + ")");

    // No template named: the scan's values, and which templates gave them.
    const std::string anonymous = file("n.zProj", projectXml("", ""));
    const ProjectCheck scan = checkProject(anonymous, {}, catalogue);
    ASSERT_FALSE(scan.problem) << *scan.problem;
    EXPECT_EQ(scan.templates, XMLFileOperation::TemplateValuesSnapshot());
    EXPECT_EQ(scan.templates.partAddress_Ptr, 8000);
    EXPECT_THAT(scan.templateInformation, HasSubstr("names no template"));
    EXPECT_THAT(scan.templateInformation, HasSubstr("Customercode from b.zTemp, file version check from b.zTemp"));

    // A template the catalogue does not hold: refused, not flashed with another's values.
    const std::string other = file("o.zProj", projectXml("<OEM>Halvik</OEM><TemplateName>GW4</TemplateName>", ""));
    const ProjectCheck missing = checkProject(other, {}, catalogue);
    ASSERT_TRUE(missing.problem);
    EXPECT_THAT(*missing.problem, HasSubstr("the template \"GW4\" of Halvik, which is not in"));
}

TEST_F(ProjectCheckTest, SkippedServicesAndMisspeltElementsAreListedInDocumentOrder) {
    const std::string project = file(
        "w.zProj",
        "<TemplateInfo><Communication><BaudRate>500Kbps</BaudRate></Communication>"
        "<Periodic_Tester_Present>true</Periodic_Tester_Present><MyNotes>kept</MyNotes>"
        "<PreProgrammingProcedure><Services><SID>10H</SID><SessionType>03</SessionType></Services>"
        "<Services><SID>19H</SID></Services><Services><Service_Name>no sid</Service_Name></Services>"
        "</PreProgrammingProcedure>"
        "<DataBlockProgrammingProcedure><DataBlock Name=\"CODE\"><Services><SID>\"36H\"</SID>"
        "<Blocksequencecounter>01</Blocksequencecounter></Services><Services><SID>3eH</SID></Services></DataBlock>"
        "</DataBlockProgrammingProcedure>"
        "<FailProgrammingProcedure><Services><SID>11H</SID><ResetTyp>01</ResetTyp></Services>"
        "</FailProgrammingProcedure><DoIP><TLS/></DoIP></TemplateInfo>");
    const ProjectCheck check = checkProject(project, {}, {});
    EXPECT_THAT(
        check.warnings,
        ElementsAre(
            "the service 19H at /TemplateInfo/PreProgrammingProcedure/Services[2] is not one Brisa knows and is skipped",
            "the service at /TemplateInfo/PreProgrammingProcedure/Services[3] has no SID and is skipped",
            "the service 3eH at /TemplateInfo/DataBlockProgrammingProcedure/DataBlock/Services[2] is not one Brisa "
            "knows and is skipped",
            "BaudRate at /TemplateInfo/Communication/BaudRate is not an element Brisa reads and is skipped; did you "
            "mean BuadRate?",
            "Periodic_Tester_Present at /TemplateInfo/Periodic_Tester_Present is not an element Brisa reads and is "
            "skipped; did you mean Perodic_Tester_Present?",
            "Blocksequencecounter at /TemplateInfo/DataBlockProgrammingProcedure/DataBlock/Services[1]/"
            "Blocksequencecounter is not an element Brisa reads and is skipped; did you mean BlockSequenceCounter?",
            "ResetTyp at /TemplateInfo/FailProgrammingProcedure/Services/ResetTyp is not an element Brisa reads and is "
            "skipped; did you mean ResetType?",
            "TLS at /TemplateInfo/DoIP/TLS is not an element Brisa reads and is skipped; did you mean Tls?"));
}

TEST(KnownElementNear, RecognisesNearMissesOnly) {
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"BuadRate", std::nullopt},              // known as spelt
        {"BaudRate", "BuadRate"},                // two letters swapped
        {"buadrate", "BuadRate"},                // case
        {"Periodic_Tester_Present", "Perodic_Tester_Present"},
        {"HardwareNumber", "HardWareNmuber"},    // case and a swap
        {"Lenth", "Length"},
        {"SI", std::nullopt},                    // short names only by case
        {"Sid", "SID"},
        {"Types", "Type"},
        {"ResponsePendingTimout", "ResponsePendingTimeout"},  // the pending cap, one letter short
        {"MyNotes", std::nullopt},
        {"Description", std::nullopt},
    };
    for (const auto& [name, near] : cases) EXPECT_EQ(knownElementNear(name), near) << name;
}

// The shipped templates and demo projects: nothing skipped, nothing refused.
TEST_F(ProjectCheckTest, ShippedTemplatesAndProjectsPassWithoutWarnings) {
    const TemplateCatalogue catalogue = XMLFileOperation::Loadtemplates(examples() / "Zelvo/ROVADAV/ExistingTempletes");
    std::vector<fs::path> documents;
    for (const auto& e : fs::directory_iterator(examples() / "Zelvo/ROVADAV/ExistingTempletes")) documents.push_back(e);
    for (const char* p : {"demo/demo.zProj", "demo/demo-doip.zProj"}) documents.push_back(examples() / p);
    for (const fs::path& doc : documents) {
        SCOPED_TRACE(doc.string());
        const ProjectCheck check = checkProject(doc.string(), {}, catalogue);
        EXPECT_FALSE(check.problem) << *check.problem;
        EXPECT_TRUE(check.warnings.empty()) << check.warnings.front();
        EXPECT_THAT(check.templateInformation, HasSubstr("Template values from"));
    }
}

}  // namespace
