#include "flashfiles/FlashFileUtil.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <limits>
#include <thread>

#include "flashfiles/ParseSupport.h"
#include "project/XMLFileOperation.h"

namespace ZelvoParserLib {

using brisa::platform::diag;

void sleepPause(std::chrono::milliseconds ms) { std::this_thread::sleep_for(ms); }

std::int32_t charPairToByte(const char* s) {
    const unsigned hi = detail::kNibble[static_cast<unsigned char>(s[0])];
    if (hi >= 0x10) return -1;
    const unsigned lo = detail::kNibble[static_cast<unsigned char>(s[1])];
    if (lo >= 0x10) return -1;
    return static_cast<std::int32_t>((hi << 4) | lo);
}

std::string intToHexString(std::int32_t num) {
    char buf[12];
    std::snprintf(buf, sizeof buf, "%x", static_cast<unsigned>(static_cast<std::uint32_t>(num)));
    return buf;
}

std::string segmentFilePath(const std::string& folder, std::int32_t index) {
    return (std::filesystem::path(folder) / ("_" + std::to_string(index) + ".bin")).string();
}

namespace {

enum class Parser { IntelHex, SRecord, None };

// The text after the last "." of the path (the whole path if it has none),
// in lower case.
std::string extensionOf(const std::string& path) {
    const auto dot = path.rfind('.');
    std::string ext = dot == std::string::npos ? path : path.substr(dot + 1);
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    return ext;
}

Parser parserFor(const std::string& ext) {
    if (ext == "hex") return Parser::IntelHex;
    for (const char* s : {"s19", "mot", "srec", "s28", "s37"})
        if (ext == s) return Parser::SRecord;
    return Parser::None;
}

}  // namespace

FileOperationError FlashFileUtil::Load(const std::string& inputfile, const std::string& save_Location,
                                       const std::string& type) {
    try {
        lastErrorText.clear();
        const std::string ext = extensionOf(inputfile);
        FileOperationError result = FILE_ERROR;
        switch (parserFor(ext)) {
        case Parser::IntelHex:
            result = processFile(inputfile, save_Location, type);
            if (type == "CODE" && ZelvoBrisa::XMLFileOperation::TemplateValuesSnapshot().number_checking == 1) {
                if (!add_flag_for_num) return FILE_NUMBER_NOT_AVAILABLE;
                add_flag_for_num = false;
            }
            break;
        case Parser::SRecord: result = processFile_S19(inputfile, save_Location, type); break;
        case Parser::None:
            lastErrorText = "not a flash file extension: \"" + ext + "\"";
            diag(inputfile + ": " + lastErrorText);
            return FILE_PARSE_FAILED;
        }
        if (pause_) pause_(kLoadPause);
        switch (result) {
        case FILE_SUCCESS:
        case FILE_LARGE_GAP:
        case FILE_PART_NUMBER_MISMATCH:
        case FILE_HARDWARE_NUMBER_MISMATCH: return result;
        default: return FILE_PARSE_FAILED;
        }
    } catch (const std::exception& e) {
        lastErrorText = e.what();
    } catch (...) {
        lastErrorText = "unknown error while loading " + inputfile;
    }
    closeMappedOutputFile();
    return FILE_ERROR;
}

namespace detail {

std::string describeBadField(const char* from, std::size_t len, const char* end) {
    const char* stop = std::min(from + len, end);
    for (const char* q = from; q < stop; ++q) {
        if (isHexDigit(*q)) continue;
        if (*q == '\n' || *q == '\r') return "record ends before its fields do";
        if (*q == '\0') return "record runs past the end of the text";
        char buf[64];
        const unsigned char c = static_cast<unsigned char>(*q);
        if (std::isprint(c))
            std::snprintf(buf, sizeof buf, "non-hex character '%c' where a byte is read", c);
        else
            std::snprintf(buf, sizeof buf, "non-hex character 0x%02X where a byte is read", c);
        return buf;
    }
    return "record runs past the end of the text";
}

bool ParseRun::openInput() {
    using Status = brisa::platform::MappedInputFile::Status;
    switch (input_.open(file_)) {
    case Status::Ok: releaseMark_ = input_.data(); return true;
    case Status::OpenFailed: diag("Failed to open the input file."); return false;
    case Status::MapFailed: diag("Failed to create input file mapping."); return false;
    }
    return false;
}

bool ParseRun::openOutput(const std::string& folder, std::string& path) {
    // An empty folder would put the segment file wherever the process happens to be.
    if (folder.empty()) {
        diag("Failed to open the binary output file.");
        return false;
    }
    path = segmentFilePath(folder, fileIndex);
    openMappedOutputFile(path, input_.size());
    if (currentOutput.fileHandle < 0) return false;
    if (!currentOutput.view) {
        diag("No mapped output file view available.");
        return false;
    }
    return true;
}

void ParseRun::note(std::size_t line, const std::string& text) const {
    diag(line ? file_ + ":" + std::to_string(line) + ": " + text : file_ + ": " + text);
}

bool imageLength(std::int64_t gapSum, std::uint64_t dataBytes, std::uint32_t& total) {
    const std::int64_t t = gapSum + static_cast<std::int64_t>(dataBytes);
    if (t < 0 || t > std::numeric_limits<std::uint32_t>::max()) return false;
    total = static_cast<std::uint32_t>(t);
    return true;
}

}  // namespace detail
}  // namespace ZelvoParserLib
