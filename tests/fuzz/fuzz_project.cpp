// Project and template reading on an arbitrary document: the project's
// settings (and a save and read back of them), the supported datablock
// types, the template catalogue scan and the recent-project list.
//
// Checked besides the sanitizers: saving what was read and reading it again
// gives the same settings (datablock keys aside: saving renumbers them) and
// the same recent list; the catalogue holds the types the document lists.
#include <algorithm>
#include <string>
#include <vector>

#include "project/FlashConfigAttributes.h"
#include "project/RecentProjects.h"
#include "project/XMLFileOperation.h"
#include "tests/fuzz/FuzzSupport.h"

namespace {

using brisafuzz::fail;
using RovadavDataModels::CanDeviceSettingsAttributes;
using RovadavDataModels::DataBlockAttributes;
using ZelvoBrisa::RecentProjects;
using ZelvoBrisa::XMLFileOperation;

constexpr std::size_t kMaxDocument = 64u << 10;

CanDeviceSettingsAttributes read(const std::string& path) {
    CanDeviceSettingsAttributes s;
    s.XML_PROJECT_FILE_PATH = path;
    return ZelvoBrisa::CANSettings().ReadSettings(s);
}

std::vector<DataBlockAttributes> blocks(const CanDeviceSettingsAttributes& s) {
    std::vector<DataBlockAttributes> out;
    if (s.Datablocksettings)
        for (const auto& [key, block] : *s.Datablocksettings) out.push_back(block);
    return out;
}

void resetTemplateValues() {
    XMLFileOperation::Customercode.reset();
    XMLFileOperation::number_checking = 0;
    XMLFileOperation::partAddress_Ptr = 0;
    XMLFileOperation::lenght_of_number = 0;
    XMLFileOperation::portNumber.reset();
    XMLFileOperation::hardwareNumber.reset();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static brisafuzz::QuietNotifier quiet;
    brisa::platform::setNotifier(&quiet);
    if (size > kMaxDocument) return -1;

    const auto project = brisafuzz::writeInput("demo.zProj", {data, size});
    const CanDeviceSettingsAttributes first = read(project.string());
    if (ZelvoBrisa::CANSettings().WriteSettings(first)) {
        const CanDeviceSettingsAttributes again = read(project.string());
        if (again.BaudRate != first.BaudRate || again.PhysicalCANID != first.PhysicalCANID ||
            again.FunctionalCANID != first.FunctionalCANID || again.ResponseCANID != first.ResponseCANID)
            fail("communication settings changed on save");
        const auto before = blocks(first), after = blocks(again);
        if (before != after) fail("datablocks changed on save");
        if (!before.empty() && again.sec_dll_path != first.sec_dll_path) fail("library path changed on save");
    }

    std::vector<std::string> types;
    try {
        XMLFileOperation::SupportedDatablockTypes(types, project.string());
    } catch (const std::runtime_error&) {
    }

    resetTemplateValues();
    const auto folder = brisafuzz::scratch() / "templates";
    std::error_code ec;
    brisafuzz::fs::create_directories(folder, ec);
    brisafuzz::fs::rename(project, folder / "t.zTemp", ec);
    try {
        const auto catalogue = XMLFileOperation::Loadtemplates(folder);
        for (const auto& [oem, templates] : catalogue)
            for (const auto& t : templates)
                if (t.Types != types) fail("catalogue types differ from SupportedDatablockTypes");
    } catch (const ZelvoBrisa::TemplateScanError&) {
    }

    // The recent list lives under XDG_CONFIG_HOME; a malformed file leaves the list as it was.
    static const bool configHome = ::setenv("XDG_CONFIG_HOME", (brisafuzz::scratch() / "config").c_str(), 1) == 0;
    (void)configHome;
    const auto recent = RecentProjects::filePath();
    brisafuzz::fs::create_directories(recent.parent_path(), ec);
    brisafuzz::fs::copy_file(folder / "t.zTemp", recent, brisafuzz::fs::copy_options::overwrite_existing, ec);
    RecentProjects::RecentItems = {"(unchanged)"};
    RecentProjects::LoadRecentItems();
    const std::vector<std::string> items = RecentProjects::RecentItems;
    RecentProjects::SaveRecentItems();
    RecentProjects::RecentItems.clear();
    RecentProjects::LoadRecentItems();
    if (RecentProjects::RecentItems != items) fail("recent list changed on save");

    brisafuzz::clearScratch();
    return 0;
}
