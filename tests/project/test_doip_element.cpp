// A project's DoIP element: read as stored, checked into connect values,
// written back by Brisa's own save with whatever else the element holds.
#include <sstream>

#include "ProjectTestSupport.h"
#include "project/DoipProject.h"
#include "project/FlashConfigAttributes.h"
#include "project/XMLFileOperation.h"
#include "project/XmlFile.h"

using namespace ZelvoBrisa;
using RovadavDataModels::CanDeviceSettingsAttributes;
using RovadavDataModels::DoipAttributes;
using projecttest::readFile;
using projecttest::writeFile;

namespace {

std::string projectWith(const std::string& doip) {
    return "<?xml version=\"1.0\"?>\n<TemplateInfo>\n  <OEM>Halvik Automotive</OEM>\n"
           "  <Communication><BuadRate>500Kbps</BuadRate><PhysicalCANID>7E0</PhysicalCANID>"
           "<FunctionalCANID>7DF</FunctionalCANID><ResponseCANID>7E8</ResponseCANID></Communication>\n" +
           doip +
           "\n  <ProgrammingFiles><FileInfo Select=\"True\"><Type>CODE</Type><Path>a.hex</Path></FileInfo>"
           "</ProgrammingFiles>\n</TemplateInfo>\n";
}

const std::string kFull =
    "<DoIP><Address>10.0.0.7:13401</Address><Discover>eth0</Discover><TesterAddress>0E80</TesterAddress>"
    "<EcuAddress>0010</EcuAddress><FunctionalAddress>E401</FunctionalAddress><ActivationType>01</ActivationType>"
    "<Tls><CaFile>certs/ca.pem</CaFile></Tls></DoIP>";

class DoipElementTest : public projecttest::ProjectTest {
protected:
    std::filesystem::path put(const std::string& doip) {
        const auto p = dir() / "doip.zProj";
        writeFile(p, projectWith(doip));
        return p;
    }
    CanDeviceSettingsAttributes read(const std::filesystem::path& p) {
        CanDeviceSettingsAttributes s;
        s.XML_PROJECT_FILE_PATH = p.string();
        CANSettings reader;
        s = reader.ReadSettings(s);
        EXPECT_EQ(reader.lastError, "");
        return s;
    }
};

DoipAttributes withAddress(const std::string& address) {
    DoipAttributes d;
    d.Address = address;
    return d;
}

}  // namespace

TEST_F(DoipElementTest, ReadsEveryChildAsStored) {
    const auto p = put(kFull);
    const CanDeviceSettingsAttributes s = read(p);
    ASSERT_TRUE(s.Doip);
    DoipAttributes expected{"10.0.0.7:13401", true, "eth0", "0E80", "0010", "E401", "01", true, "certs/ca.pem"};
    EXPECT_EQ(*s.Doip, expected);
    EXPECT_EQ(s.PhysicalCANID, "7E0") << "Communication is read beside it";

    std::string why;
    const auto v = doipValues(*s.Doip, p.string(), why);
    ASSERT_TRUE(v) << why;
    EXPECT_EQ(v->host, "10.0.0.7");
    EXPECT_EQ(v->port, 13401);
    EXPECT_TRUE(v->discover);
    EXPECT_EQ(v->interfaceName, "eth0");
    EXPECT_EQ(v->testerAddress, 0x0E80);
    EXPECT_EQ(v->ecuAddress, 0x0010);
    EXPECT_EQ(v->functionalAddress, 0xE401);
    EXPECT_EQ(v->activationType, 0x01);
    EXPECT_TRUE(v->tls);
    EXPECT_EQ(v->caFile, (dir() / "certs/ca.pem").string()) << "relative to the project's folder";
}

TEST_F(DoipElementTest, EmptyTextsTakeTheDefaults) {
    std::string why;
    const auto plain = doipValues(withAddress("ecu.local"), "", why);
    ASSERT_TRUE(plain) << why;
    EXPECT_EQ(plain->host, "ecu.local");
    EXPECT_EQ(plain->port, 13400);
    EXPECT_FALSE(plain->discover);
    EXPECT_EQ(plain->testerAddress, 0x0E00);
    EXPECT_EQ(plain->ecuAddress, 0) << "the routing activation answer's";
    EXPECT_EQ(plain->functionalAddress, 0xE400);
    EXPECT_EQ(plain->activationType, 0x00);

    DoipAttributes tls = withAddress("[fd00::7]");
    tls.Tls = true;
    tls.CaFile = "/etc/ca.pem";
    const auto secure = doipValues(tls, "/somewhere/p.zProj", why);
    ASSERT_TRUE(secure) << why;
    EXPECT_EQ(secure->host, "fd00::7");
    EXPECT_EQ(secure->port, 3496);
    EXPECT_EQ(secure->caFile, "/etc/ca.pem");

    DoipAttributes discover;
    discover.Discover = true;
    const auto found = doipValues(discover, "", why);
    ASSERT_TRUE(found) << why;
    EXPECT_EQ(found->host, "") << "broadcast";
    EXPECT_EQ(doipEndpointText(*found), "DoIP discovery");
}

TEST_F(DoipElementTest, BadValuesAreRefusedNamingTheElement) {
    struct Case {
        const char* what;
        DoipAttributes doip;
        const char* named;
    };
    auto with = [](auto change) {
        DoipAttributes d = withAddress("127.0.0.1");
        change(d);
        return d;
    };
    const Case cases[] = {
        {"no address, no discovery", DoipAttributes{}, "Address nor Discover"},
        {"tester not hex", with([](DoipAttributes& d) { d.TesterAddress = "0EZ0"; }), "DoIP/TesterAddress"},
        {"ecu above 16 bits", with([](DoipAttributes& d) { d.EcuAddress = "10000"; }), "DoIP/EcuAddress"},
        {"functional not hex", with([](DoipAttributes& d) { d.FunctionalAddress = "-1"; }), "DoIP/FunctionalAddress"},
        {"activation type above a byte", with([](DoipAttributes& d) { d.ActivationType = "100"; }),
         "DoIP/ActivationType"},
        {"port not a number", with([](DoipAttributes& d) { d.Address = "127.0.0.1:http"; }), "DoIP/Address"},
        {"port zero", with([](DoipAttributes& d) { d.Address = "127.0.0.1:0"; }), "DoIP/Address"},
        {"port above 65535", with([](DoipAttributes& d) { d.Address = "127.0.0.1:65536"; }), "DoIP/Address"},
        {"empty port", with([](DoipAttributes& d) { d.Address = "127.0.0.1:"; }), "DoIP/Address"},
        {"port without host", with([](DoipAttributes& d) { d.Address = ":13400"; }), "DoIP/Address"},
        {"Tls without CaFile", with([](DoipAttributes& d) { d.Tls = true; }), "DoIP/Tls: no CaFile"},
    };
    for (const Case& c : cases) {
        std::string why;
        EXPECT_FALSE(doipValues(c.doip, "/p/x.zProj", why)) << c.what;
        EXPECT_NE(why.find(c.named), std::string::npos) << c.what << ": " << why;
    }
}

TEST_F(DoipElementTest, SaveWritesTheRecordAndKeepsUnknownChildren) {
    const auto p = put("<DoIP><Address>127.0.0.1</Address><Vendor>x</Vendor><Tls><CaFile>a.pem</CaFile>"
                       "<Pinned>yes</Pinned></Tls></DoIP>");
    CanDeviceSettingsAttributes s = read(p);
    ASSERT_TRUE(s.Doip);
    ASSERT_TRUE(CANSettings().WriteSettings(s));
    EXPECT_EQ(read(p), s) << "round trip";

    s.Doip->Address = "192.168.1.20:13401";
    s.Doip->EcuAddress = "1010";
    s.Doip->Discover = true;
    s.Doip->DiscoverInterface = "enp3s0";
    s.Doip->CaFile = "b.pem";
    ASSERT_TRUE(CANSettings().WriteSettings(s));
    EXPECT_EQ(read(p), s);
    const std::string text = readFile(p);
    EXPECT_NE(text.find("<Vendor>x</Vendor>"), std::string::npos) << text;
    EXPECT_NE(text.find("<Pinned>yes</Pinned>"), std::string::npos) << text;

    // Off again: Discover and Tls go, the rest stays.
    s.Doip->Discover = false;
    s.Doip->Tls = false;
    ASSERT_TRUE(CANSettings().WriteSettings(s));
    s.Doip->DiscoverInterface.clear();
    s.Doip->CaFile.clear();
    EXPECT_EQ(read(p), s);
    EXPECT_EQ(readFile(p).find("<Tls>"), std::string::npos);
}

TEST_F(DoipElementTest, ARecordOnAProjectWithoutTheElementAddsItAfterCommunication) {
    const auto p = put("");
    CanDeviceSettingsAttributes s = read(p);
    EXPECT_FALSE(s.Doip) << "a CAN project";
    s.Doip = withAddress("127.0.0.1:13400");
    ASSERT_TRUE(CANSettings().WriteSettings(s));
    EXPECT_EQ(read(p), s);
    pugi::xml_document doc;
    loadXmlFile(doc, p);
    EXPECT_STREQ(doc.document_element().child("Communication").next_sibling().name(), "DoIP");
}

TEST_F(DoipElementTest, AProjectWithoutTheElementSavesAsBefore) {
    const auto p = put("");
    const CanDeviceSettingsAttributes s = read(p);
    ASSERT_FALSE(s.Doip);
    ASSERT_TRUE(CANSettings().WriteSettings(s));
    EXPECT_EQ(readFile(p).find("DoIP"), std::string::npos);

    // A record left empty by a reader that knows nothing of DoIP keeps the element of the file.
    const auto q = put(kFull);
    CanDeviceSettingsAttributes plain = read(q);
    plain.Doip.reset();
    ASSERT_TRUE(CANSettings().WriteSettings(plain));
    EXPECT_TRUE(read(q).Doip);
}

TEST_F(DoipElementTest, TheTemplateScanTakesThePartAddressOutsideTheDoipElement) {
    projecttest::resetTemplateValues();
    const auto folder = dir() / "templates";
    std::filesystem::create_directories(folder);
    writeFile(folder / "t.zTemp",
              "<TemplateInfo><OEM>O</OEM><TemplateName>T</TemplateName><DoIP><Address>127.0.0.1:13400</Address>"
              "</DoIP><SupportedDatablockTypes><Type>CODE</Type></SupportedDatablockTypes><FileVersion><Used>true"
              "</Used><Address>10400</Address><Name><Length>10</Length></Name></FileVersion></TemplateInfo>");
    ASSERT_NO_THROW(XMLFileOperation::Loadtemplates(folder));
    EXPECT_EQ(XMLFileOperation::partAddress_Ptr, 10400);
    projecttest::resetTemplateValues();
}
