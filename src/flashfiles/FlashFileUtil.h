#pragma once
// Flash file loaders: an Intel HEX or Motorola S-record file becomes one
// contiguous image (gaps filled with 0xFF) in a segment file, described by a
// FileDataBlock.
//
// Error contract: Load never throws. It returns FILE_SUCCESS, FILE_ERROR or
// one of the refusals 11 to 15, and for every result but FILE_SUCCESS says
// why in `refusal` ("FILE: reason", "FILE:LINE: reason" for a record):
//   11  the file is missing, empty, unreadable or a directory (the reason
//       from strerror), a line is neither a record of the format nor blank
//       (a byte-order mark, text before or after a record), a record is
//       damaged (bad checksum, non-hex digit, cut short, a length or type
//       the format does not have), it holds no data record, it is not closed
//       after its last data record (Intel HEX: end-of-file record;
//       S-records: an end or count record), an S5/S6 count differs from the
//       data records read, or an S-record file's address width shrinks,
//       grows where the address does not need it, or grows at its last
//       data record alone;
//   12  a gap between data records over the format's limit;
//   13, 14, 15  the number check of "CODE" files;
//   1   the file could not be read or written as a whole: it is no regular
//       file (a FIFO or device, which would block or never end), it changed
//       size while it was read, the segment file could not be reserved
//       (ENOSPC, or EFBIG under a file size limit: see
//       ignoreFileSizeLimitSignal), or an internal error.
// A load that does not succeed leaves no segment file behind. Low-level
// problems are also written to stderr as one line each. A load's state
// (segment number, template values, the parse's writer) belongs to its
// FlashFileUtil: loads of different objects may run at once on different
// threads; one object runs one load at a time.
//
// Input files are read with pread(2), not mapped, so a file cut short while
// it is loaded is the FILE_ERROR above instead of a SIGBUS.
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <optional>
#include <string>
#include <utility>

#include "flashfiles/SegmentWriter.h"
#include "models/Models.h"
#include "project/XMLFileOperation.h"

namespace ZelvoParserLib {

struct FileDataBlock {
    std::uint32_t startAddress = 0;  // address of the first data record
    std::string filepath;            // segment file holding the image
    std::uint32_t segment = 0;       // block number within the file, from 1
    std::uint32_t total_length = 0;  // image bytes, fill bytes included

    bool operator==(const FileDataBlock&) const = default;
};

// Gaps are always filled, so every file yields exactly one block.
inline constexpr bool FORCE_SINGLE_BLOCK = true;

// The pause after each parse; tests and brisa-image pass a no-op.
using PauseFunction = std::function<void(std::chrono::milliseconds)>;
void sleepPause(std::chrono::milliseconds ms);
inline constexpr std::chrono::milliseconds kLoadPause{1000};

class FlashFileUtil {
public:
    // templates: the values the number check uses for every parse of this
    // object; without them, one snapshot of XMLFileOperation's taken here.
    explicit FlashFileUtil(PauseFunction pause = sleepPause,
                           std::optional<ZelvoBrisa::TemplateValues> templates = std::nullopt);

    // Chooses the parser by extension (case-insensitive): "hex" -> Intel HEX
    // (with the number check for type "CODE"); "s19", "mot", "srec", "s28",
    // "s37" -> S-record. save_Location is the folder for the segment file.
    FileOperationError Load(const std::string& inputfile, const std::string& save_Location, const std::string& type);

    // The parsers: 0 on success, else the codes above (before Load's
    // mapping of anything unknown to 11); the reason goes to lastErrorText.
    FileOperationError processFile(const std::string& inputFileName, const std::string& outputFileNamePrefix,
                                   const std::string& type);
    FileOperationError processFile_S19(const std::string& inputFileName, const std::string& outputFileNamePrefix,
                                       const std::string& type);

    std::list<FileDataBlock> dataBlocksList;
    // Why the load did not succeed, as "FILE: reason"; for an internal error
    // (FILE_ERROR from an exception) its description alone. Empty after a
    // success.
    std::string lastErrorText;
    // Why the load did not succeed, always as "FILE: reason" (or
    // "FILE:LINE: reason"); empty after a success. For callers that show it
    // beside the fixed operator message of the code.
    std::string refusal;
    // Whether the code's fixed operator message describes the refusal: true
    // when the file's records were judged; false when the file could not be
    // read or written at all (missing, empty, unreadable, a wrong extension,
    // no segment file), where `refusal` is the message to show instead.
    bool fixedTextFits = true;
    // What the operator is shown for a refused load: the code's fixed
    // message where it fits, else the refusal. Empty after a success.
    std::string operatorText(FileOperationError code) const;

    // Number of the segment file (_N.bin) the next parse writes; grows with
    // every completed parse.
    std::int32_t fileIndex = 0;
    // Raised by the Intel HEX parser when a record starts at the part
    // address; read and cleared by Load.
    bool add_flag_for_num = false;
    // Sums of the address gaps of the last parse.
    std::int32_t temp_len = 0;
    std::int32_t temp_len_s19 = 0;

private:
    PauseFunction pause_;
    ZelvoBrisa::TemplateValues templates_;
};

// The largest address gap an S-record file may have filled: BRISA_MAX_GAP
// (bytes, decimal or 0x hex) for the rare image that needs more, else 16 MiB.
// An unusable value gives a diagnostic and the default. Intel HEX keeps its
// own limit of 64 KiB.
inline constexpr std::uint64_t kDefaultSRecordGapLimit = 16u << 20;
std::uint64_t sRecordGapLimit();

// The byte written by the two hex digits at s (either case), or -1 when
// either character is not a hex digit.
std::int32_t charPairToByte(const char* s);
// Lower-case hex of the 32-bit pattern, no leading zeros ("0", "ffffffff" for -1).
std::string intToHexString(std::int32_t num);
// Path of segment file number `index` in `folder`: folder/_index.bin.
std::string segmentFilePath(const std::string& folder, std::int32_t index);

}  // namespace ZelvoParserLib
