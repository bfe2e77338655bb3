#pragma once
// Segment preparation: each selected datablock's flash file becomes a
// segment file in the job's working folder and a Datablocks record, collected
// per datablock key for the flash job.
//
// Job folders. Several jobs (processes, and channels of one process running
// at once) share the root <local app data>/Temp/ZelvoFlashingFiles, so each
// job writes into a folder of its own, Flashing_<stamp>_XXXXXX (made like
// mkdtemp), and numbers its segment files there from _0.bin. A job is one
// HexFile_FO: its first CreateTemp makes the folder, its later ReadFile calls
// reuse it, and nothing of it is shared with another object, so preparations
// on different threads never meet. The folder holds "job.lock",
// on which its owner keeps an exclusive flock until the folder is deleted.
// A new job folder sweeps the root first: a Flashing_* folder whose lock can
// be taken belongs to a job that died and is removed; one whose lock is held
// is never touched. A Flashing_* folder without a lock file (made before
// locks existed, or by a job killed while making it) is removed once it is a
// day old: no job runs that long. Nothing else in the root is touched, and
// the root itself is never deleted.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <list>
#include <optional>
#include <string>
#include <system_error>

#include "flashfiles/FlashFileUtil.h"
#include "models/Models.h"
#include "platform/Clock.h"

namespace ZelvoParserLib {

class HexFile_FO {
public:
    // templates: the values every load of this job checks against; without
    // them, one snapshot of XMLFileOperation's taken here.
    explicit HexFile_FO(PauseFunction pause = sleepPause,
                        std::optional<ZelvoBrisa::TemplateValues> templates = std::nullopt);

    // This job's own folder (below WorkingRoot()); what the end of the job
    // deletes. Empty until a CreateTemp made one.
    std::string Folder_path;
    // Number of the segment file (_N.bin) the next successful load writes in
    // Folder_path; from 0 in every new folder.
    std::int32_t nextSegment = 0;

    // <local app data>/Temp/ZelvoFlashingFiles, shared by every job.
    static std::filesystem::path WorkingRoot();
    // Deletes `folder` (a job folder this or a dead process made) with
    // everything in it and drops its lock. Refuses anything not named
    // Flashing_*, so the root is never deleted.
    static std::error_code RemoveJobFolder(const std::string& folder);

    // Loads the flash file into the job's folder and appends its blocks.
    // "success", "fail" (refusal shown to the operator), or nothing after an
    // unexpected error (also shown).
    std::optional<std::string> ReadFile(const std::string& Hexfilepath, const std::string& Type,
                                        std::list<RovadavDataModels::Datablocks>& list_datablocks);
    // Makes the root, and the job's folder unless this job has one already
    // (the first call makes one); tempararyfilepath names it. 0, or -1 on
    // error.
    std::int32_t CreateTemp();

    std::string tempararyfilepath;
    RovadavDataModels::Datablocks datablockproperties;
    // After a "fail" or no text: why, as "FILE: reason" (FlashFileUtil's
    // refusal; the working folder's error when that could not be made).
    // A box keeps its code's fixed text where that is the reason (the
    // file's records were judged) and shows this refusal where it is not
    // (a missing, unreadable or empty file, a wrong extension).
    std::string refusal;

private:
    PauseFunction pause_;
    ZelvoBrisa::TemplateValues templates_;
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
    // When start is true: the job folder holding the segment files, for
    // HexFile_FO::RemoveJobFolder at the job's end (empty when no datablock
    // was selected). Empty when start is false: that folder is gone already.
    std::string folder;
};

// The flash worker's preparation: reads each selected datablock in map
// order into one new job folder, stops at the first refusal (already shown;
// the folder is removed, as no job will use it), posts one row per segment
// and fills `flashfiles` (cleared first). templates as for HexFile_FO.
// Preparations on different threads share nothing but the root.
PreparationResult prepareFlashFiles(const RovadavDataModels::DatablockMap& datablocks,
                                    RovadavDataModels::FlashFileMap& flashfiles,
                                    const std::function<void(SegmentRow)>& postRow, const PauseFunction& pause = sleepPause,
                                    std::optional<ZelvoBrisa::TemplateValues> templates = std::nullopt);

// "Total FlashSize : <KB>(KB)" as the window shows it.
std::string totalFlashSizeText(std::int32_t totalSize);

}  // namespace ZelvoParserLib
