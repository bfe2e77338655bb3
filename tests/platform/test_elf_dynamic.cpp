// The dynamic section of a library as the trust check reads it.
#include <elf.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <vector>

#include "platform/ElfDynamic.h"

namespace {

using brisa::platform::ElfDynamic;
using brisa::platform::readElfDynamic;
using Bytes = std::vector<std::uint8_t>;

Bytes bytesOf(const char* path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(ElfDynamic, ReadsTheNeedsAndTheFoldersALibraryNames) {
    struct Case {
        const char* library;
        std::vector<std::string> runpath;
    } cases[] = {{FAKE_ORIGIN_KEY, {"$ORIGIN"}}, {FAKE_PLAIN_KEY, {}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.library);
        ElfDynamic dynamic;
        std::string reason;
        ASSERT_TRUE(readElfDynamic(bytesOf(c.library), dynamic, reason)) << reason;
        EXPECT_NE(std::find(dynamic.needed.begin(), dynamic.needed.end(), "libfake_dep.so"), dynamic.needed.end());
        EXPECT_EQ(dynamic.runpath, c.runpath);
        EXPECT_TRUE(dynamic.rpath.empty());
    }
}

TEST(ElfDynamic, RefusesWhatIsNoSharedLibraryOfThisMachine) {
    const Bytes library = bytesOf(FAKE_ORIGIN_KEY);
    ASSERT_GT(library.size(), 64u);
    auto changed = [&](std::size_t at, std::uint8_t value) {
        Bytes b = library;
        b[at] = value;
        return b;
    };
    struct Case {
        const char* name;
        Bytes bytes;
        const char* reason;
    } cases[] = {
        {"empty", {}, "not an ELF shared library"},
        {"text", {'a', 'b', 'c'}, "not an ELF shared library"},
        {"other class", changed(EI_CLASS, sizeof(void*) == 8 ? ELFCLASS32 : ELFCLASS64), "built for another machine"},
        {"other byte order", changed(EI_DATA, library[EI_DATA] == ELFDATA2LSB ? ELFDATA2MSB : ELFDATA2LSB),
         "built for another machine"},
        {"a program, not a library", changed(offsetof(Elf64_Ehdr, e_type), ET_EXEC), "not an ELF shared library"},
        {"header only", Bytes(library.begin(), library.begin() + 64), "damaged ELF"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ElfDynamic dynamic;
        std::string reason;
        EXPECT_FALSE(readElfDynamic(c.bytes, dynamic, reason));
        EXPECT_NE(reason.find(c.reason), std::string::npos) << reason;
    }
}

// A file cut anywhere is refused, or read without needs the whole file lacks:
// never read past its end (the sanitizer builds see that) nor made up.
TEST(ElfDynamic, ACutFileNeverGivesNeedsTheLibraryLacks) {
    const Bytes library = bytesOf(FAKE_ORIGIN_KEY);
    ElfDynamic whole;
    std::string reason;
    ASSERT_TRUE(readElfDynamic(library, whole, reason)) << reason;
    int refused = 0;
    for (std::size_t size = 0; size < library.size(); size += 1 + library.size() / 512) {
        ElfDynamic dynamic;
        if (!readElfDynamic({library.data(), size}, dynamic, reason)) {
            ++refused;
            continue;
        }
        for (const std::string& n : dynamic.needed)
            EXPECT_NE(std::find(whole.needed.begin(), whole.needed.end(), n), whole.needed.end()) << size << ": " << n;
        EXPECT_TRUE(dynamic.runpath.empty() || dynamic.runpath == whole.runpath) << size;
    }
    EXPECT_GT(refused, 0);
}

}  // namespace
