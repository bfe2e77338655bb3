#include "project/XMLFileOperation.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <system_error>

#include "platform/Folders.h"
#include "platform/Notifier.h"
#include "project/XmlFile.h"

namespace ZelvoBrisa {
namespace {

void appendTypes(const pugi::xml_document& doc, std::vector<std::string>& list) {
    const pugi::xpath_node_set all = doc.select_nodes("//SupportedDatablockTypes");
    if (all.size() != 1) return;
    for (pugi::xml_node c = all.first().node().first_child(); c; c = c.next_sibling())
        if (c.type() == pugi::node_element) list.emplace_back(c.text().get());
}

// A decimal integer: optional sign, digits, surrounding white space allowed.
std::int32_t parseDecimal(const std::string& text, const char* what, const std::filesystem::path& file) {
    std::string_view s(text);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    std::int32_t value = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (s.empty() || ec != std::errc() || end != s.data() + s.size())
        throw TemplateScanError(std::string(what) + " '" + text + "' in '" + file.string() +
                                "' is not a decimal integer.");
    return value;
}

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

void takeTemplateValues(const pugi::xml_document& doc, const std::filesystem::path& file) {
    if (pugi::xml_node cc = doc.select_node("/TemplateInfo/Customercode").node())
        XMLFileOperation::Customercode = cc.text().get();

    const pugi::xml_node version = doc.select_node("//FileVersion").node();
    if (!version || lower(version.child("Used").text().get()) != "true") return;

    XMLFileOperation::number_checking = 1;
    // The DoIP element's Address is the entity's, never the part address.
    const pugi::xml_node address = doc.select_node("//Address[not(ancestor::DoIP)]").node();
    if (!address) throw TemplateScanError("The file version check of '" + file.string() + "' has no Address.");
    XMLFileOperation::partAddress_Ptr = parseDecimal(address.text().get(), "Address", file);

    for (const pugi::xpath_node& x : doc.select_nodes("//Name")) {
        const pugi::xml_node name = x.node();
        const pugi::xml_node length = name.child("Length");
        if (!length) throw TemplateScanError("A Name element of '" + file.string() + "' has no Length.");
        XMLFileOperation::lenght_of_number = parseDecimal(length.text().get(), "Length", file);
        if (pugi::xml_node p = name.child("PartNumber")) XMLFileOperation::portNumber = p.text().get();
        if (pugi::xml_node h = name.child("HardWareNmuber")) XMLFileOperation::hardwareNumber = h.text().get();
    }
}

std::vector<std::filesystem::path> templateFiles(const std::filesystem::path& folder) {
    std::vector<std::filesystem::path> files;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::filesystem::path& p = it->path();
        std::error_code fileEc;
        if (p.extension() == ".zTemp" && it->is_regular_file(fileEc)) files.push_back(p);
    }
    if (ec) throw TemplateScanError("Cannot list the template folder '" + folder.string() + "': " + ec.message());
    // A stable order on every installation: byte-wise by file name.
    std::sort(files.begin(), files.end(),
              [](const auto& a, const auto& b) { return a.filename().string() < b.filename().string(); });
    return files;
}

}  // namespace

TemplateCatalogue XMLFileOperation::Loadtemplates() { return Loadtemplates(brisa::platform::templateFolder()); }

TemplateCatalogue XMLFileOperation::Loadtemplates(const std::filesystem::path& folder) {
    TemplateCatalogue catalogue;
    std::error_code ec;
    if (!std::filesystem::is_directory(folder, ec)) return catalogue;

    std::lock_guard lock(valuesMutex_);
    for (const std::filesystem::path& file : templateFiles(folder)) {
        pugi::xml_document doc;
        try {
            loadXmlFile(doc, file);
        } catch (const XmlFileError& e) {
            throw TemplateScanError(e.what());
        }
        const pugi::xml_node oem = doc.select_node("/TemplateInfo/OEM").node();
        const pugi::xml_node name = doc.select_node("/TemplateInfo/TemplateName").node();

        takeTemplateValues(doc, file);

        std::vector<std::string> types;
        appendTypes(doc, types);

        if (oem && name) {
            catalogue[oem.text().get()].push_back(TemplateAttributes{name.text().get(), file.string(), types});
        }
    }
    return catalogue;
}

std::optional<TemplateCatalogue> XMLFileOperation::LoadtemplatesReported() {
    try {
        return Loadtemplates();
    } catch (const std::exception& e) {
        brisa::platform::showError(e.what());
    }
    return std::nullopt;
}

std::vector<std::string>& XMLFileOperation::SupportedDatablockTypes(std::vector<std::string>& list,
                                                                    const std::string& path) {
    pugi::xml_document doc;
    loadXmlFile(doc, path);
    appendTypes(doc, list);
    return list;
}

}  // namespace ZelvoBrisa
