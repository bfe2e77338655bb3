#include "project/XMLFileOperation.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "platform/Folders.h"
#include "platform/Notifier.h"
#include "project/XmlFile.h"

namespace ZelvoBrisa {
namespace {

void appendTypes(const pugi::xml_document& doc, std::vector<std::string>& list) {
    const pugi::xpath_node_set all = doc.select_nodes("//SupportedDatablockTypes");
    if (all.size() != 1) return;
    // Documents are loaded with comments and white space between elements possible as nodes, so
    // only element children count as types.
    for (pugi::xml_node c = all.first().node().first_child(); c; c = c.next_sibling())
        if (c.type() == pugi::node_element) list.emplace_back(c.text().get());
}

// A decimal integer: optional sign, digits, surrounding white space allowed.
std::int32_t parseDecimal(const std::string& text, const char* what, const std::filesystem::path& file) {
    std::string_view s(text);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    // from_chars accepts a minus sign but not a plus, so the plus is removed first: " +12 " gives
    // 12.
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    std::int32_t value = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    // All three tests are needed: the text may be blank, the value may not fit 32 bits (2147483648
    // sets ec), or parsing may stop early. For "0x10" it stops at the x after reading 0, which
    // must not pass as 0.
    if (s.empty() || ec != std::errc() || end != s.data() + s.size())
        throw TemplateScanError(std::string(what) + " '" + text + "' in '" + file.string() +
                                "' is not a decimal integer.");
    return value;
}

std::string lower(std::string s) {
    // The parameter is unsigned char because tolower is undefined for negative values, which a
    // plain char can hold for non-ASCII bytes.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// FileVersion/Address is the part address in hexadecimal, as the templates
// write it ("10400" is 0x10400; "0x" before it is allowed). It is kept as the
// number whose decimal digits are those hexadecimal digits: the form the HEX
// number check compares with a record's address.
std::int32_t parsePartAddress(const std::string& text, const std::filesystem::path& file) {
    std::string_view s(text);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) s.remove_prefix(2);
    const std::string where = "FileVersion/Address '" + text + "' in '" + file.string() + "'";
    std::uint32_t address = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), address, 16);
    if (s.empty() || ec == std::errc::invalid_argument || end != s.data() + s.size())
        throw TemplateScanError(where + " is not a hexadecimal address.");
    if (ec == std::errc::result_out_of_range) throw TemplateScanError(where + " is beyond 32 bits.");
    char digits[16];
    std::snprintf(digits, sizeof digits, "%x", static_cast<unsigned>(address));
    std::int32_t kept = 0;
    const auto [keptEnd, keptEc] = std::from_chars(digits, digits + std::strlen(digits), kept);
    if (keptEc != std::errc() || *keptEnd != '\0')
        throw TemplateScanError(where + ": the part number check selects only a part address whose hexadecimal "
                                "digits are all 0-9.");
    return kept;
}

struct TakenValues {
    bool customercode = false;
    bool fileVersion = false;
};

TakenValues takeTemplateValues(const pugi::xml_document& doc, const std::filesystem::path& file, TemplateValues& v) {
    TakenValues taken;
    if (pugi::xml_node cc = doc.select_node("/TemplateInfo/Customercode").node()) {
        v.Customercode = cc.text().get();
        taken.customercode = true;
    }

    const pugi::xml_node version = doc.select_node("//FileVersion").node();
    if (!version || lower(version.child("Used").text().get()) != "true") return taken;

    v.number_checking = 1;
    taken.fileVersion = true;
    // The DoIP element's Address is the entity's, never the part address.
    const pugi::xml_node address = doc.select_node("//Address[not(ancestor::DoIP)]").node();
    if (!address) throw TemplateScanError("The file version check of '" + file.string() + "' has no Address.");
    v.partAddress_Ptr = parsePartAddress(address.text().get(), file);

    for (const pugi::xpath_node& x : doc.select_nodes("//Name")) {
        const pugi::xml_node name = x.node();
        const pugi::xml_node length = name.child("Length");
        if (!length) throw TemplateScanError("A Name element of '" + file.string() + "' has no Length.");
        v.lenght_of_number = parseDecimal(length.text().get(), "Length", file);
        if (pugi::xml_node p = name.child("PartNumber")) v.portNumber = p.text().get();
        if (pugi::xml_node h = name.child("HardWareNmuber")) v.hardwareNumber = h.text().get();
    }
    return taken;
}

std::vector<std::filesystem::path> templateFiles(const std::filesystem::path& folder) {
    std::vector<std::filesystem::path> files;
    std::error_code ec;
    // The error_code overloads keep the iterator from throwing. A failed step ends the loop with
    // ec set, so the check below reports it instead of returning a partial list.
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::filesystem::path& p = it->path();
        std::error_code fileEc;
        // The extension must match in case. A file whose type cannot be determined is skipped, and
        // its separate error code does not end the listing.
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

        TemplateValues values{Customercode, number_checking, partAddress_Ptr, lenght_of_number, portNumber,
                              hardwareNumber};
        // Written back as far as taken: a failing template keeps what came before it.
        struct WriteBack {
            TemplateValues& v;
            ~WriteBack() {
                Customercode = v.Customercode;
                number_checking = v.number_checking;
                partAddress_Ptr = v.partAddress_Ptr;
                lenght_of_number = v.lenght_of_number;
                portNumber = v.portNumber;
                hardwareNumber = v.hardwareNumber;
            }
        };
        {
            WriteBack back{values};
            const TakenValues taken = takeTemplateValues(doc, file, values);
            if (taken.customercode) sources_.Customercode = file.string();
            if (taken.fileVersion) sources_.FileVersion = file.string();
        }

        std::vector<std::string> types;
        appendTypes(doc, types);

        if (oem && name) {
            catalogue[oem.text().get()].push_back(TemplateAttributes{name.text().get(), file.string(), types});
        }
    }
    return catalogue;
}

TemplateValues XMLFileOperation::ValuesOfTemplate(const std::filesystem::path& file) {
    pugi::xml_document doc;
    try {
        loadXmlFile(doc, file);
    } catch (const XmlFileError& e) {
        throw TemplateScanError(e.what());
    }
    TemplateValues values;
    takeTemplateValues(doc, file, values);
    return values;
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
    // An XmlFileError passes to the caller unchanged here. This path takes no lock and touches
    // none of the process-wide values.
    loadXmlFile(doc, path);
    appendTypes(doc, list);
    return list;
}

}  // namespace ZelvoBrisa
