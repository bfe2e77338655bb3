/*
 * Moves whole XML documents between disk and pugixml and reports file trouble as XmlFileError.
 * Loading reads all the bytes before parsing, and saving builds the full text in memory before the
 * target is replaced. A caller that wants to keep a file's encoding passes the one returned by
 * loading back to saving, which otherwise writes UTF-8.
 */
#include "project/XmlFile.h"

#include <cerrno>
#include <sstream>
#include <system_error>

#include "platform/RegularFile.h"
#include "project/AtomicFile.h"

namespace ZelvoBrisa {

namespace {

std::string readProjectText(const std::filesystem::path& path) {
    std::string text;
    brisa::platform::FileProblem problem;
    if (brisa::platform::readRegularFile(path, text, problem)) return text;
    // Missing and non-regular files get texts of their own; other errors carry the reason from the
    // read.
    if (problem.error == ENOENT) throw XmlFileError("Could not find file '" + path.string() + "'.");
    if (problem.error == EINVAL) throw XmlFileError("'" + path.string() + "' is not a regular file.");
    throw XmlFileError("Cannot read '" + path.string() + "': " + problem.reason + ".");
}

}  // namespace

pugi::xml_encoding loadXmlFile(pugi::xml_document& doc, const std::filesystem::path& path) {
    const std::string text = readProjectText(path);
    // load_buffer parses a copy of the bytes, so the document stays valid after text is destroyed.
    const pugi::xml_parse_result r = doc.load_buffer(text.data(), text.size(), pugi::parse_full);
    if (!r)
        throw XmlFileError(std::string(r.description()) + " in '" + path.string() + "' at offset " +
                           std::to_string(r.offset) + ".");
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
        // Translated so that callers handle a failed replacement with the same exception type as a
        // failed load.
        throw XmlFileError(e.what());
    }
}

}  // namespace ZelvoBrisa
