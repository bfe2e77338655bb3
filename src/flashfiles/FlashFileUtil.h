#pragma once
// Flash file loaders: an Intel HEX or Motorola S-record file becomes one
// contiguous image (gaps filled with 0xFF) in a segment file, described by a
// FileDataBlock.
//
// Error contract: Load never throws. It returns FILE_SUCCESS, FILE_ERROR
// (internal error, reason in lastErrorText) or one of the refusals 11 to 15;
// low-level problems are written to stderr as one line each. Loads share the
// process-wide state below and must run one at a time.
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <string>
#include <utility>

#include "flashfiles/SegmentWriter.h"
#include "models/Models.h"

namespace ZelvoParserLib {

struct FileDataBlock {
    std::uint32_t startAddress = 0;  // address of the first data record
    std::string filepath;            // segment file holding the image
    std::uint32_t segment = 0;       // block number within the file, from 1
    std::uint32_t total_length = 0;  // image bytes, fill bytes included

    bool operator==(const FileDataBlock&) const = default;
};

// Number of the next segment file (_N.bin); grows with every completed parse.
inline std::int32_t fileIndex = 0;
// Gaps are always filled, so every file yields exactly one block.
inline constexpr bool FORCE_SINGLE_BLOCK = true;
// Raised by the Intel HEX parser when a record starts at the part address;
// read and cleared by Load.
inline bool add_flag_for_num = false;
// Sums of the address gaps of the current parse.
inline std::int32_t temp_len = 0;
inline std::int32_t temp_len_s19 = 0;

// The pause after each parse; tests and brisa-image pass a no-op.
using PauseFunction = std::function<void(std::chrono::milliseconds)>;
void sleepPause(std::chrono::milliseconds ms);
inline constexpr std::chrono::milliseconds kLoadPause{1000};

class FlashFileUtil {
public:
    explicit FlashFileUtil(PauseFunction pause = sleepPause) : pause_(std::move(pause)) {}

    // Chooses the parser by extension (case-insensitive): "hex" -> Intel HEX
    // (with the number check for type "CODE"); "s19", "mot", "srec", "s28",
    // "s37" -> S-record. save_Location is the folder for the segment file.
    FileOperationError Load(const std::string& inputfile, const std::string& save_Location, const std::string& type);

    // The parsers: 0 on success, 1 when the input or segment file cannot be
    // opened or mapped, else a refusal code.
    FileOperationError processFile(const std::string& inputFileName, const std::string& outputFileNamePrefix,
                                   const std::string& type);
    FileOperationError processFile_S19(const std::string& inputFileName, const std::string& outputFileNamePrefix,
                                       const std::string& type);

    std::list<FileDataBlock> dataBlocksList;
    // Why Load returned FILE_ERROR, or why a file was not parsed at all.
    std::string lastErrorText;

private:
    PauseFunction pause_;
};

// The byte written by the two hex digits at s (either case), or -1 when
// either character is not a hex digit.
std::int32_t charPairToByte(const char* s);
// Lower-case hex of the 32-bit pattern, no leading zeros ("0", "ffffffff" for -1).
std::string intToHexString(std::int32_t num);
// Path of segment file number `index` in `folder`: folder/_index.bin.
std::string segmentFilePath(const std::string& folder, std::int32_t index);

}  // namespace ZelvoParserLib
