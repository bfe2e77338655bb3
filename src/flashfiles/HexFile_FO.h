#pragma once
// Segment preparation: each selected datablock's flash file becomes a
// segment file in a fresh working folder and a Datablocks record, collected
// per datablock key for the flash job.
#include <cstdint>
#include <functional>
#include <list>
#include <optional>
#include <string>

#include "flashfiles/FlashFileUtil.h"
#include "models/Models.h"
#include "platform/Clock.h"

namespace ZelvoParserLib {

class HexFile_FO {
public:
    explicit HexFile_FO(PauseFunction pause = sleepPause) : pause_(std::move(pause)) {}

    // Working folders live here: <local app data>/Temp/ZelvoFlashingFiles.
    static inline std::string Folder_path;

    // Loads the flash file into a new working folder and appends its blocks.
    // "success", "fail" (refusal shown to the operator), or nothing after an
    // unexpected error (also shown).
    std::optional<std::string> ReadFile(const std::string& Hexfilepath, const std::string& Type,
                                        std::list<RovadavDataModels::Datablocks>& list_datablocks);
    // Makes Folder_path and this call's working folder; 0, or -1 on error.
    std::int32_t CreateTemp();

    std::string tempararyfilepath;
    RovadavDataModels::Datablocks datablockproperties;
    // After a "fail" or no text: why, as "FILE: reason" (FlashFileUtil's
    // refusal; the working folder's error when that could not be made).
    // The boxes keep their fixed texts; this names the file beside them.
    std::string refusal;

private:
    PauseFunction pause_;
    std::string createError_;
};

// "Flashing_" time stamp: yyyyMMddHHmmss followed by minute and second again
// without leading zeros (09:05:03 on 7 March 2024 -> 2024030709050353).
std::string flashingFolderStamp(const brisa::platform::LocalTime& t);

// One row of the segments grid; each row owns its texts.
struct SegmentRow {
    std::string FileKey;       // "File1"
    std::string StartAddress;  // "0X8000"
    std::string Length;        // decimal
    std::string Type;
    std::string DataBlockSegment;  // "File1/1"

    bool operator==(const SegmentRow&) const = default;
};

struct PreparationResult {
    bool start = false;         // every selected datablock loaded: the job may start
    std::int32_t totalSize = 0;  // sum of total_length over all segments
    // When start is false: why, as "FILE: reason" (FILE:LINE: for a damaged
    // record), for the window's information list and the runner's message
    // line, since the box shown only gives the code's fixed text.
    std::string refusal;
};

// The flash worker's preparation: reads each selected datablock in map
// order, stops at the first refusal (already shown), posts one row per
// segment and fills `flashfiles` (cleared first).
PreparationResult prepareFlashFiles(const RovadavDataModels::DatablockMap& datablocks,
                                    RovadavDataModels::FlashFileMap& flashfiles,
                                    const std::function<void(SegmentRow)>& postRow, const PauseFunction& pause = sleepPause);

// "Total FlashSize : <KB>(KB)" as the window shows it.
std::string totalFlashSizeText(std::int32_t totalSize);

}  // namespace ZelvoParserLib
