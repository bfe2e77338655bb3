// The shipped example templates, demo project and demo flash files.
#include <algorithm>
#include <cstdlib>

#include "ProjectTestSupport.h"
#include "project/FlashConfigAttributes.h"
#include "project/ProjectCommands.h"
#include "project/ProjectPaths.h"
#include "project/XMLFileOperation.h"
#include "project/XmlFile.h"

using namespace ZelvoBrisa;
using projecttest::readFile;

namespace {

// BRISA_SOURCE_DIR from the environment wins over the path compiled in, so the tests can run
// against a source tree that has been moved.
std::filesystem::path examples() {
    const char* src = std::getenv("BRISA_SOURCE_DIR");
    return std::filesystem::path(src ? src : BRISA_SOURCE_DIR_FALLBACK) / "examples";
}
std::filesystem::path templateFolder() { return examples() / "Zelvo/ROVADAV/ExistingTempletes"; }
std::filesystem::path demoProject() { return examples() / "demo/demo.zProj"; }
std::filesystem::path halvik() { return templateFolder() / "Halvik_Gateway_GW3.zTemp"; }

// Wraps a path for the shell commands below, so spaces are harmless; the path itself must not
// contain a single quote.
std::string quoted(const std::filesystem::path& p) { return "'" + p.string() + "'"; }

// Gives a document's text without its communication settings and file list, the two parts in which
// a project may differ from its template. Printing from the parsed tree puts both documents
// through the same formatting before they are compared.
std::string withoutSections(const std::filesystem::path& p) {
    pugi::xml_document doc;
    loadXmlFile(doc, p);
    pugi::xml_node root = doc.document_element();
    root.remove_child("Communication");
    root.remove_child("ProgrammingFiles");
    std::ostringstream s;
    root.print(s);
    return s.str();
}

class ExamplesTest : public projecttest::ProjectTest {
protected:
    // The scan results are static and a scan does not reset them, so each test starts from cleared
    // values.
    ExamplesTest() {
        projecttest::resetTemplateValues();
    }
};

}  // namespace

TEST_F(ExamplesTest, FilesAreWellFormed) {
    std::vector<std::filesystem::path> files{demoProject(), examples() / "demo/demo-doip.zProj"};
    for (const auto& e : std::filesystem::directory_iterator(templateFolder())) files.push_back(e.path());
    ASSERT_EQ(files.size(), 5u);
    for (const auto& f : files) EXPECT_EQ(std::system(("xmllint --noout " + quoted(f)).c_str()), 0) << f;
}

TEST_F(ExamplesTest, TemplatesScanWithTheirTypesAndValues) {
    const TemplateCatalogue c = XMLFileOperation::Loadtemplates(templateFolder());
    std::vector<std::string> companies, names;
    for (const auto& [company, list] : c) {
        companies.push_back(company);
        for (const TemplateAttributes& t : list) {
            names.push_back(t.TemplateName);
            EXPECT_EQ(t.Types, (std::vector<std::string>{"CODE", "DATA"}));
        }
    }
    EXPECT_EQ(companies, (std::vector<std::string>{"Halvik Automotive", "Korvana Motors"}));
    EXPECT_EQ(names, (std::vector<std::string>{"GW3 Gateway ECU", "GW3 Gateway ECU (DoIP)", "PCU-7 Powertrain Control Unit"}));
    EXPECT_EQ(XMLFileOperation::number_checking, 1);
    EXPECT_EQ(XMLFileOperation::partAddress_Ptr, 10400);
    EXPECT_EQ(XMLFileOperation::lenght_of_number, 10);
    EXPECT_EQ(XMLFileOperation::portNumber, "ZB47110815");
    EXPECT_EQ(XMLFileOperation::hardwareNumber, "HW08150201");
    // The last template in scan order decides; it leaves room in the 16-byte
    // F198 record for a tester serial number.
    EXPECT_EQ(XMLFileOperation::Customercode, "KRV7730");
}

TEST_F(ExamplesTest, TemplatesAreLaidOutForTheEngine) {
    for (const auto& e : std::filesystem::directory_iterator(templateFolder())) {
        SCOPED_TRACE(e.path().filename().string());
        pugi::xml_document doc;
        loadXmlFile(doc, e.path());
        // The document-wide searches must find the template's own rules first.
        const std::pair<const char*, const char*> rules[] = {
            {"//Checksum", "TemplateInfo"}, {"//Address[not(ancestor::DoIP)]", "FileVersion"}, {"//Name", "FileVersion"}};
        for (const auto& [rule, parent] : rules)
            EXPECT_STREQ(doc.select_node(rule).node().parent().name(), parent) << rule;
        EXPECT_STREQ(doc.document_element().last_child().name(), "ProgrammingFiles");
        // A DataBlock procedure for every supported type.
        std::vector<std::string> names;
        for (const auto& x : doc.select_nodes("//DataBlockProgrammingProcedure/DataBlock"))
            names.emplace_back(x.node().attribute("Name").value());
        std::vector<std::string> types;
        XMLFileOperation::SupportedDatablockTypes(types, e.path().string());
        EXPECT_EQ(names, types);
        for (const char* proc : {"PreProgrammingProcedure", "PostProgrammingProcedure", "FailProgrammingProcedure"})
            EXPECT_FALSE(doc.select_nodes((std::string("//") + proc + "/Services").c_str()).empty()) << proc;
    }
}

TEST_F(ExamplesTest, DemoProjectIsTheTemplateWithTwoFlashFiles) {
    // A change to the Halvik template outside the two removed sections must be made in the demo
    // project too, or this comparison fails.
    EXPECT_EQ(withoutSections(demoProject()), withoutSections(halvik()));

    MemoryProjectView view;
    ASSERT_EQ(LoadProjectToApplication(view, demoProject().string()), LoadOutcome::Loaded);
    EXPECT_EQ(view.supportedTypes, (std::vector<std::string>{"CODE", "DATA"}));
    EXPECT_EQ(view.baudRate, "500Kbps");
    EXPECT_EQ(view.physical + "/" + view.functional + "/" + view.response, "7E0/7DF/7E8");
    EXPECT_EQ(view.securityPath, "libbrisa-demo-seedkey.so");
    ASSERT_EQ(view.rows.size(), 2u);  // both files found next to the project
    EXPECT_EQ(view.rows[0], (DatablockRow{true, "../images/demo_code.hex", "CODE", "demo_code.hex", "null", "null"}));
    EXPECT_EQ(view.rows[1], (DatablockRow{true, "../images/demo_data.s19", "DATA", "demo_data.s19", "null", "null"}));

    auto settings = GatherSettings(view, demoProject().string());
    // The view keeps the paths as written, relative to the project, so they must be resolved
    // before the checks for absolute paths and existing files below.
    resolveDatablockPaths(*settings.Datablocksettings, projectFolderOf(demoProject().string()));
    for (const auto& [key, b] : *settings.Datablocksettings) {
        EXPECT_TRUE(std::filesystem::path(b.Path).is_absolute()) << key;
        EXPECT_TRUE(std::filesystem::is_regular_file(b.Path)) << key;
    }
}

TEST_F(ExamplesTest, DoipDemoProjectIsTheDoipTemplateWithTheDemoFiles) {
    const auto doipProject = examples() / "demo/demo-doip.zProj";
    EXPECT_EQ(withoutSections(doipProject), withoutSections(templateFolder() / "Halvik_Gateway_GW3_DoIP.zTemp"));
    CANSettings reader;
    RovadavDataModels::CanDeviceSettingsAttributes doip, can;
    doip.XML_PROJECT_FILE_PATH = doipProject.string();
    can.XML_PROJECT_FILE_PATH = demoProject().string();
    doip = reader.ReadSettings(doip);
    can = reader.ReadSettings(can);
    ASSERT_TRUE(doip.Doip);
    EXPECT_EQ(doip.Doip->Address, "127.0.0.1:13400");
    EXPECT_EQ(doip.Doip->EcuAddress, "1010") << "the simulator's logical address";
    EXPECT_FALSE(can.Doip);
    EXPECT_EQ(doip.Datablocksettings, can.Datablocksettings) << "the same images as the CAN demo";
}

TEST_F(ExamplesTest, DemoImagesAreReproducibleAndCarryTheNumbers) {
    const auto out = dir() / "images";
    std::filesystem::create_directories(out);
    const std::string cmd =
        "sh " + quoted(examples() / "images/make-images.sh") + " " + quoted(out) + " >/dev/null";
    // The script writes into the temporary folder, and its output must match the shipped images
    // byte for byte. Whoever changes the script has to regenerate those images with it.
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    for (const char* f : {"demo_code.hex", "demo_data.s19"})
        EXPECT_EQ(readFile(out / f), readFile(examples() / "images" / f)) << f << " differs from its script";

    // The 1,280 data bytes from the record at 0x10400 on hold both numbers,
    // as the file version check reads them.
    std::istringstream hex(readFile(examples() / "images/demo_code.hex"));
    std::string line, window;
    std::uint32_t upper = 0;
    bool inWindow = false;
    // Decodes the two hex digits at a position of the current line; line is captured by reference,
    // so each pass sees the new record. The result is a char, hence the unsigned casts below,
    // which keep values from 0x80 up from turning negative.
    const auto byteAt = [&](std::size_t pos) { return static_cast<char>(std::stoul(line.substr(pos, 2), nullptr, 16)); };
    while (std::getline(hex, line) && window.size() < 1280) {
        if (line.empty() || line[0] != ':') continue;
        const std::size_t n = static_cast<unsigned char>(byteAt(1));
        const unsigned type = static_cast<unsigned char>(byteAt(7));
        // A type 4 record supplies the upper 16 address bits for the records after it: 0x0001
        // becomes 0x10000, and a data record at 0x0400 then lies at 0x10400.
        if (type == 4) upper = std::stoul(line.substr(9, 4), nullptr, 16) << 16;
        // The window opens only at a record that starts exactly at 0x10400; a record that begins
        // lower and runs across that address does not open it.
        if (type == 0 && upper + std::stoul(line.substr(3, 4), nullptr, 16) == 0x10400) inWindow = true;
        if (inWindow)
            for (std::size_t i = 0; i < n && window.size() < 1280; ++i) window += byteAt(9 + 2 * i);
    }
    // Also catches an image in which the start record is absent or too few bytes follow it.
    ASSERT_EQ(window.size(), 1280u);
    EXPECT_NE(window.find("ZB47110815"), std::string::npos);
    EXPECT_NE(window.find("HW08150201"), std::string::npos);
}
