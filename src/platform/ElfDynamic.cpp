#include "platform/ElfDynamic.h"

#include <elf.h>
#include <link.h>

#include <cstring>
#include <optional>

namespace brisa::platform {
namespace {

// ElfW(...) of <link.h>: the types of this program's own class.
using Ehdr = ElfW(Ehdr);
using Phdr = ElfW(Phdr);
using Dyn = ElfW(Dyn);

#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
constexpr unsigned char kData = ELFDATA2LSB;
#else
constexpr unsigned char kData = ELFDATA2MSB;
#endif
constexpr unsigned char kClass = sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32;

template <class T>
std::optional<T> at(std::span<const std::uint8_t> bytes, std::uint64_t offset) {
    if (offset > bytes.size() || bytes.size() - offset < sizeof(T)) return std::nullopt;
    T value;
    std::memcpy(&value, bytes.data() + offset, sizeof(T));
    return value;
}

}  // namespace

bool readElfDynamic(std::span<const std::uint8_t> bytes, ElfDynamic& dynamic, std::string& reason) {
    dynamic = {};
    const std::optional<Ehdr> header = at<Ehdr>(bytes, 0);
    if (!header || std::memcmp(header->e_ident, ELFMAG, SELFMAG) != 0) {
        reason = "not an ELF shared library";
        return false;
    }
    if (header->e_ident[EI_CLASS] != kClass || header->e_ident[EI_DATA] != kData) {
        reason = std::string("built for another machine (") + (header->e_ident[EI_CLASS] == ELFCLASS32 ? "32" : "64") +
                 "-bit " + (header->e_ident[EI_DATA] == ELFDATA2MSB ? "big" : "little") + "-endian)";
        return false;
    }
    if (header->e_type != ET_DYN) {
        reason = "not an ELF shared library";
        return false;
    }
    if (header->e_phnum > 0 && header->e_phentsize != sizeof(Phdr)) {
        reason = "damaged ELF program headers";
        return false;
    }
    std::vector<Phdr> segments;
    for (unsigned i = 0; i < header->e_phnum; ++i) {
        const std::optional<Phdr> ph = at<Phdr>(bytes, header->e_phoff + std::uint64_t{i} * sizeof(Phdr));
        if (!ph) {
            reason = "damaged ELF program headers";
            return false;
        }
        segments.push_back(*ph);
    }
    const Phdr* dyn = nullptr;
    for (const Phdr& ph : segments)
        if (ph.p_type == PT_DYNAMIC) dyn = &ph;
    if (!dyn) return true;  // needs nothing

    // File offset of a virtual address, through the loaded segment that holds it.
    auto offsetOf = [&](std::uint64_t address) -> std::optional<std::uint64_t> {
        for (const Phdr& ph : segments)
            if (ph.p_type == PT_LOAD && address >= ph.p_vaddr && address - ph.p_vaddr < ph.p_filesz)
                return address - ph.p_vaddr + ph.p_offset;
        return std::nullopt;
    };

    std::optional<std::uint64_t> strtab;
    std::uint64_t strsz = 0;
    std::vector<std::pair<std::int64_t, std::uint64_t>> names;  // tag, string offset
    for (std::uint64_t off = dyn->p_offset; off + sizeof(Dyn) <= dyn->p_offset + dyn->p_filesz; off += sizeof(Dyn)) {
        const std::optional<Dyn> entry = at<Dyn>(bytes, off);
        if (!entry) break;
        if (entry->d_tag == DT_NULL) break;
        if (entry->d_tag == DT_STRTAB) strtab = offsetOf(entry->d_un.d_ptr);
        else if (entry->d_tag == DT_STRSZ) strsz = entry->d_un.d_val;
        else if (entry->d_tag == DT_NEEDED || entry->d_tag == DT_RPATH || entry->d_tag == DT_RUNPATH)
            names.emplace_back(entry->d_tag, entry->d_un.d_val);
    }
    if (names.empty()) return true;
    if (!strtab || *strtab > bytes.size() || strsz > bytes.size() - *strtab) {
        reason = "damaged ELF dynamic section";
        return false;
    }
    const auto table = bytes.subspan(*strtab, strsz);
    for (const auto& [tag, offset] : names) {
        const void* end =
            offset < table.size() ? std::memchr(table.data() + offset, 0, table.size() - offset) : nullptr;
        if (!end) {
            reason = "damaged ELF dynamic section";
            return false;
        }
        std::string text(reinterpret_cast<const char*>(table.data() + offset),
                         static_cast<const std::uint8_t*>(end) - (table.data() + offset));
        (tag == DT_NEEDED ? dynamic.needed : tag == DT_RPATH ? dynamic.rpath : dynamic.runpath)
            .push_back(std::move(text));
    }
    return true;
}

}  // namespace brisa::platform
