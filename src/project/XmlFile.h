#pragma once
// Reading and writing whole XML documents (project, template, recent list).
#include <filesystem>
#include <stdexcept>
#include <string>

#include <pugixml.hpp>

namespace ZelvoBrisa {

class XmlFileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Parses the file keeping comments, processing instructions, the declaration
// and the doctype, so that writing it back changes only what was edited.
// Returns the encoding the document was read in. Throws XmlFileError, whose
// text names the file and the system's reason; anything but a regular file
// (after links) is refused without waiting on it.
pugi::xml_encoding loadXmlFile(pugi::xml_document& doc, const std::filesystem::path& path);

// Writes the document whole through a temporary file and a rename, indented
// and in the given encoding. Throws XmlFileError (the old file then stays).
void saveXmlFile(const pugi::xml_document& doc, const std::filesystem::path& path,
                 pugi::xml_encoding encoding = pugi::encoding_utf8);

}  // namespace ZelvoBrisa
