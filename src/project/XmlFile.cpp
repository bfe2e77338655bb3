#include "project/XmlFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>
#include <system_error>

#include "project/AtomicFile.h"

namespace ZelvoBrisa {

namespace {

std::string readProjectText(const std::filesystem::path& path) {
    // O_NONBLOCK: opening a FIFO must not wait for a writer; it is refused below.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) throw XmlFileError("Could not find file '" + path.string() + "'.");
        throw XmlFileError("Cannot open '" + path.string() + "': " + std::strerror(errno) + ".");
    }
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0) throw XmlFileError("Cannot read '" + path.string() + "': " + std::strerror(errno) + ".");
    if (!S_ISREG(st.st_mode)) throw XmlFileError("'" + path.string() + "' is not a regular file.");
    std::string text;
    text.reserve(static_cast<std::size_t>(st.st_size));
    char buf[64 * 1024];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            throw XmlFileError("Cannot read '" + path.string() + "': " + std::strerror(errno) + ".");
        }
        text.append(buf, static_cast<std::size_t>(n));
    }
    return text;
}

}  // namespace

pugi::xml_encoding loadXmlFile(pugi::xml_document& doc, const std::filesystem::path& path) {
    const std::string text = readProjectText(path);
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
        throw XmlFileError(e.what());
    }
}

}  // namespace ZelvoBrisa
