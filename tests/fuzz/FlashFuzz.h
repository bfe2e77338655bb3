#pragma once
// One flash file input through FlashFileUtil::Load, number check off and on,
// the way a flash job loads it. Shared by the Intel HEX and S-record harnesses
// (include it from exactly one file per harness: it defines mmap).
//
// The parsers read the mapped text directly, where the address sanitizer
// sees nothing. So every read-only file mapping of the process is followed
// by an inaccessible page, and the input is written to end on a page
// boundary (after leading line breaks, which both formats pass over): a read
// past the end of the text faults.
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <system_error>
#include <vector>

#include "flashfiles/FlashFileUtil.h"
#include "project/XMLFileOperation.h"
#include "tests/fuzz/FuzzSupport.h"

namespace brisafuzz::guard {
// Mappings that have a guard page, so munmap can take the page away too (one
// leaked page per input would soon exhaust the process's mapping count).
struct Guarded {
    void* base;
    std::size_t rounded;
};
inline Guarded guarded[16];

inline long rawMmap(void* a, std::size_t l, int p, int f, int d, off_t o) { return ::syscall(SYS_mmap, a, l, p, f, d, o); }
inline std::size_t pageSize() { return static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)); }
}  // namespace brisafuzz::guard

// Linked ahead of the C library (and the sanitizer's own), so the platform
// layer's mappings come here.
extern "C" void* mmap(void* addr, size_t len, int prot, int flags, int fd, off_t off) {
    using namespace brisafuzz::guard;
    if (fd < 0 || prot != PROT_READ || addr || off != 0)
        return reinterpret_cast<void*>(rawMmap(addr, len, prot, flags, fd, off));
    const std::size_t page = pageSize();
    const std::size_t rounded = (len + page - 1) / page * page;
    void* base = reinterpret_cast<void*>(rawMmap(nullptr, rounded + page, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    if (base == MAP_FAILED) return base;
    void* p = reinterpret_cast<void*>(rawMmap(base, len, prot, flags | MAP_FIXED, fd, off));
    if (p == MAP_FAILED) {
        ::syscall(SYS_munmap, base, rounded + page);
        return p;
    }
    for (Guarded& g : guarded)
        if (!g.base) {
            g = {base, rounded};
            break;
        }
    return p;
}

extern "C" int munmap(void* addr, size_t len) {
    using namespace brisafuzz::guard;
    for (Guarded& g : guarded)
        if (g.base && g.base == addr) {
            ::syscall(SYS_munmap, static_cast<char*>(addr) + g.rounded, pageSize());
            g = {};
        }
    return static_cast<int>(::syscall(SYS_munmap, addr, len));
}

namespace brisafuzz {

using ZelvoParserLib::FILE_SUCCESS;
using ZelvoParserLib::FileOperationError;

// Inputs above this are passed over: the loaders are linear, and big texts
// only slow the search down.
inline constexpr std::size_t kMaxFlashFile = 256u << 10;

struct LoadOutcome {
    FileOperationError result;
    ZelvoParserLib::FileDataBlock block;
};

inline LoadOutcome loadOnce(const fs::path& input, bool numberCheck) {
    ZelvoBrisa::TemplateValues templates;
    templates.number_checking = numberCheck ? 1 : 0;
    // The example templates' identification block: the record at 0x10400.
    templates.partAddress_Ptr = 10400;
    templates.portNumber = "ZB47110815";
    templates.hardwareNumber = "HW08150201";

    const fs::path out = scratch() / "out";
    std::error_code ec;
    fs::create_directories(out, ec);
    ZelvoParserLib::FlashFileUtil util([](std::chrono::milliseconds) {}, templates);
    const FileOperationError result = util.Load(input.string(), out.string(), "CODE");
    LoadOutcome outcome{result, {}};
    if (result == FILE_SUCCESS) {
        if (util.dataBlocksList.size() != 1) fail("a successful load gives exactly one block");
        outcome.block = util.dataBlocksList.front();
        // Readers take total_length bytes from the segment file.
        const auto size = fs::file_size(outcome.block.filepath, ec);
        if (ec || size < outcome.block.total_length) fail("segment file shorter than the image it describes");
    }
    fs::remove_all(out, ec);
    return outcome;
}

inline int fuzzFlashFile(const std::uint8_t* data, std::size_t size, const char* name) {
    static QuietNotifier quiet;
    brisa::platform::setNotifier(&quiet);
    if (size > kMaxFlashFile) return -1;
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    std::vector<std::uint8_t> text((page - size % page) % page, '\n');
    text.insert(text.end(), data, data + size);
    const fs::path input = writeInput(name, text);
    const LoadOutcome off = loadOnce(input, false);
    const LoadOutcome on = loadOnce(input, true);
    // The check only refuses; an image it lets through is the same image.
    if (off.result == FILE_SUCCESS && on.result == FILE_SUCCESS &&
        (off.block.startAddress != on.block.startAddress || off.block.total_length != on.block.total_length))
        fail("the number check changed the image");
    clearScratch();
    return 0;
}

}  // namespace brisafuzz
