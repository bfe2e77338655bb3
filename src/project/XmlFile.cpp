#include "project/XmlFile.h"

#include <sstream>
#include <system_error>

#include "project/AtomicFile.h"

namespace ZelvoBrisa {

pugi::xml_encoding loadXmlFile(pugi::xml_document& doc, const std::filesystem::path& path) {
    const pugi::xml_parse_result r = doc.load_file(path.c_str(), pugi::parse_full);
    if (!r) {
        if (r.status == pugi::status_file_not_found)
            throw XmlFileError("Could not find file '" + path.string() + "'.");
        throw XmlFileError(std::string(r.description()) + " in '" + path.string() + "' at offset " +
                           std::to_string(r.offset) + ".");
    }
    return r.encoding;
}

void saveXmlFile(const pugi::xml_document& doc, const std::filesystem::path& path, pugi::xml_encoding encoding) {
    std::ostringstream out;
    // A parsed declaration is a node of the document and is written as such;
    // pugixml must not add a second one.
    unsigned flags = pugi::format_indent;
    bool hasDeclaration = false;
    for (pugi::xml_node n = doc.first_child(); n; n = n.next_sibling())
        if (n.type() == pugi::node_declaration) hasDeclaration = true;
    if (hasDeclaration) flags |= pugi::format_no_declaration;
    // Byte-order mark only where the encoding needs one to be recognised.
    if (encoding != pugi::encoding_utf8 && encoding != pugi::encoding_latin1) flags |= pugi::format_write_bom;
    doc.save(out, "  ", flags, encoding);
    try {
        replaceFileAtomically(path, out.str());
    } catch (const std::system_error& e) {
        throw XmlFileError(e.what());
    }
}

}  // namespace ZelvoBrisa
