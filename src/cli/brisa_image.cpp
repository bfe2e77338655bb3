// brisa-image: loads flash files exactly as a flash job does (without the
// pause) and prints start address, length and both checksums of each image.
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "flashfiles/Checksums.h"
#include "flashfiles/FlashFileUtil.h"
#include "platform/CommandLine.h"
#include "platform/MappedFile.h"
#include "platform/Version.h"

namespace fs = std::filesystem;
using namespace ZelvoParserLib;

namespace {

constexpr const char* kUsage =
    "usage: brisa-image FILE... [--out DIR]\n"
    "Loads each Intel HEX or S-record file the way a flash job does and prints\n"
    "  FILE: start=0x%08X length=%u crc16=0x%04X crc32=0x%08X\n"
    "or, for a refused file, FILE: and the operator's message of the refusal\n"
    "(none when the file could not be read or written: missing, empty,\n"
    "unreadable, a wrong extension), then the reason as\n"
    "  FILE: reason   or   FILE:LINE: reason\n"
    "Exit status 0 when every file loaded, 1 when any did not, 2 for a usage error.\n"
    "An image whose length is not a multiple of 4 gets a second line\n"
    "  FILE: note: length N is not a multiple of 4; the CRC-32 leaves the last K bytes out\n"
    "because the CRC-32 covers whole 32-bit words only, as the ECU computes it.\n"
    "  --out DIR   keep the segment files (_0.bin, _1.bin, ...) in DIR\n"
    "  -h, --help  print this text\n"
    "  --version   print the version\n"
    "  --          ends the options; later words are files even if they begin with '-'\n";

// A folder that is removed with everything in it when the run ends.
struct TempFolder {
    fs::path path;
    ~TempFolder() {
        std::error_code ec;
        if (!path.empty()) fs::remove_all(path, ec);
    }
};

bool printImage(const std::string& file, const FileDataBlock& block) {
    std::uint16_t crc16 = 0xFFFF;
    std::uint32_t crc32 = 0xFFFFFFFF;
    if (block.total_length > 0) {
        brisa::platform::MappedInputFile image;
        if (image.open(block.filepath) != brisa::platform::MappedInputFile::Status::Ok ||
            image.size() < block.total_length) {
            std::printf("%s: cannot read the segment file %s\n", file.c_str(), block.filepath.c_str());
            return false;
        }
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(image.data());
        // Both checksums in pieces side by side: alone, each pass takes longer than the load.
        const auto sums = CRCUtil::checksums({bytes, block.total_length}, std::clamp(std::thread::hardware_concurrency(), 2u, 8u));
        crc16 = sums.crc16;
        crc32 = sums.crc32;
    }
    std::printf("%s: start=0x%08X length=%u crc16=0x%04X crc32=0x%08X\n", file.c_str(), block.startAddress,
                block.total_length, crc16, crc32);
    // The tail is left out on purpose; say so, since the check routine's
    // CRC then does not vouch for those bytes.
    if (const unsigned tail = block.total_length % 4; tail != 0)
        std::printf("%s: note: length %u is not a multiple of 4; the CRC-32 leaves the last %s out\n", file.c_str(),
                    block.total_length, tail == 1 ? "byte" : tail == 2 ? "2 bytes" : "3 bytes");
    return true;
}

int run(int argc, char** argv) {
    std::vector<std::string> files;
    std::string out;
    try {
        const auto args = brisa::platform::parseCommandLine(
            argc, argv,
            {{.name = "--help"}, {.name = "-h"}, {.name = "--version"}, {.name = "--out", .takesValue = true}});
        for (const auto& a : args) {
            if (a.option == "--help" || a.option == "-h") {
                std::fputs(kUsage, stdout);
                return 0;
            }
            if (a.option == "--version") {
                std::printf("brisa-image %s\n", brisa::platform::kVersion);
                return 0;
            }
            if (a.option == "--out")
                out = a.value;
            else
                files.push_back(a.value);
        }
        if (files.empty()) throw brisa::platform::UsageError("no flash file given");
    } catch (const brisa::platform::UsageError& e) {
        std::fprintf(stderr, "brisa-image: %s\n%s", e.what(), kUsage);
        return 2;
    }

    TempFolder temp;
    std::error_code ec;
    if (out.empty()) {
        std::string pattern = (fs::temp_directory_path(ec) / "brisa-image-XXXXXX").string();
        if (ec || !::mkdtemp(pattern.data())) {
            std::fputs("brisa-image: cannot make a temporary folder\n", stderr);
            return 1;
        }
        temp.path = pattern;
        out = pattern;
    } else if (fs::create_directories(out, ec); ec) {
        std::fprintf(stderr, "brisa-image: cannot make %s: %s\n", out.c_str(), ec.message().c_str());
        return 1;
    }

    bool allLoaded = true;
    // Segment files are numbered across the files of this run: _0.bin, _1.bin, ...
    std::int32_t nextSegment = 0;
    for (const std::string& file : files) {
        FlashFileUtil util(nullptr);
        util.fileIndex = nextSegment;
        const FileOperationError code = util.Load(file, out, "");
        nextSegment = util.fileIndex;
        if (code == FILE_SUCCESS && util.dataBlocksList.size() == 1) {
            allLoaded = printImage(file, util.dataBlocksList.front()) && allLoaded;
        } else {
            // The code's fixed text where it is the reason, then the file and the reason.
            if (code != FILE_ERROR && util.fixedTextFits) std::printf("%s: %s\n", file.c_str(), operatorMessage(code));
            std::printf("%s\n", util.refusal.c_str());
            allLoaded = false;
        }
        std::fflush(stdout);
    }
    return allLoaded ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    // A reader that went away (brisa-image ... | head) is a failed write, never the end of the process.
    std::signal(SIGPIPE, SIG_IGN);
    // Under a file size limit a segment file is then refused with EFBIG, not a kill.
    ignoreFileSizeLimitSignal();
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        // Whatever else fails (no memory, no thread) ends the run with its reason, not an abort.
        std::fprintf(stderr, "brisa-image: %s\n", e.what());
        return 1;
    }
}
