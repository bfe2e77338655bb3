#include "flashfiles/FlashFileUtil.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <limits>
#include <thread>
#include <utility>

#include "flashfiles/ParseSupport.h"

namespace ZelvoParserLib {

using brisa::platform::diag;

void sleepPause(std::chrono::milliseconds ms) { std::this_thread::sleep_for(ms); }

// Each lookup gives 0 to 15 for a hex digit and 0x10 or more otherwise. "3A" gives 3 and 10, so (3
// << 4) | 10 = 58. The second character is not read when the first is no digit.
std::int32_t charPairToByte(const char* s) {
    const unsigned hi = detail::kNibble[static_cast<unsigned char>(s[0])];
    if (hi >= 0x10) return -1;
    const unsigned lo = detail::kNibble[static_cast<unsigned char>(s[1])];
    if (lo >= 0x10) return -1;
    return static_cast<std::int32_t>((hi << 4) | lo);
}

std::string intToHexString(std::int32_t num) {
    // Eight hex digits and the terminator are the longest result, so 12 bytes suffice.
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
    // Taken as unsigned char because tolower is undefined for negative values other than EOF.
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    return ext;
}

// The configured part address as the number check reads it: its decimal
// digits taken as hex digits.
std::string partAddressText(std::int32_t configured) {
    // A configured 8000 is shown as "0x8000", not as its hex value 0x1F40.
    const std::string digits = std::to_string(configured);
    return configured < 0 ? digits + " (never matches)" : "0x" + digits;
}

Parser parserFor(const std::string& ext) {
    if (ext == "hex") return Parser::IntelHex;
    for (const char* s : {"s19", "mot", "srec", "s28", "s37"})
        if (ext == s) return Parser::SRecord;
    return Parser::None;
}

}  // namespace

FlashFileUtil::FlashFileUtil(PauseFunction pause, std::optional<ZelvoBrisa::TemplateValues> templates)
    : pause_(std::move(pause)),
      templates_(templates ? std::move(*templates) : ZelvoBrisa::XMLFileOperation::TemplateValuesSnapshot()) {}

FileOperationError FlashFileUtil::Load(const std::string& inputfile, const std::string& save_Location,
                                       const std::string& type) {
    lastErrorText.clear();
    refusal.clear();
    fixedTextFits = true;
    try {
        const std::string ext = extensionOf(inputfile);
        FileOperationError result = FILE_ERROR;
        switch (parserFor(ext)) {
        case Parser::IntelHex: {
            result = processFile(inputfile, save_Location, type);
            const bool partSeen = std::exchange(add_flag_for_num, false);
            // Only a file read whole can lack the part address; a refused
            // or unreadable one keeps its own reason.
            if (result == FILE_SUCCESS && type == "CODE" && templates_.number_checking == 1 && !partSeen) {
                lastErrorText = inputfile + ": no data record starts at the part address " +
                                partAddressText(templates_.partAddress_Ptr);
                refusal = lastErrorText;
                return FILE_NUMBER_NOT_AVAILABLE;
            }
            break;
        }
        case Parser::SRecord: result = processFile_S19(inputfile, save_Location, type); break;
        case Parser::None:
            lastErrorText = inputfile + ": not a flash file extension: \"" + ext + "\"";
            diag(lastErrorText);
            refusal = lastErrorText;
            fixedTextFits = false;
            return FILE_PARSE_FAILED;
        }
        if (pause_) pause_(kLoadPause);
        switch (result) {
        case FILE_SUCCESS: return result;
        case FILE_ERROR:
        case FILE_LARGE_GAP:
        case FILE_PART_NUMBER_MISMATCH:
        case FILE_HARDWARE_NUMBER_MISMATCH: break;
        default: result = FILE_PARSE_FAILED; break;
        }
        if (lastErrorText.empty()) lastErrorText = inputfile + ": refused";
        refusal = lastErrorText;
        return result;
    } catch (const std::exception& e) {
        lastErrorText = e.what();
    } catch (...) {
        lastErrorText = "unknown error while loading " + inputfile;
    }
    refusal = inputfile + ": " + lastErrorText;
    fixedTextFits = false;
    return FILE_ERROR;
}

std::string FlashFileUtil::operatorText(FileOperationError code) const {
    if (code == FILE_SUCCESS) return {};
    return fixedTextFits && *operatorMessage(code) ? operatorMessage(code) : refusal;
}

}  // namespace ZelvoParserLib
