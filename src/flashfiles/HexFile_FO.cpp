#include "flashfiles/HexFile_FO.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <map>
#include <mutex>
#include <vector>

#include "platform/Diagnostics.h"
#include "platform/Folders.h"
#include "platform/Notifier.h"
#include "project/XMLFileOperation.h"

namespace ZelvoParserLib {

namespace fs = std::filesystem;
using brisa::platform::diag;

std::string flashingFolderStamp(const brisa::platform::LocalTime& t) {
    char buf[48];
    std::snprintf(buf, sizeof buf, "%04d%02d%02d%02d%02d%02d%d%d", t.year, t.month, t.day, t.hour, t.minute, t.second,
                  t.minute, t.second);
    return buf;
}

namespace {

constexpr const char* kJobPrefix = "Flashing_";
constexpr const char* kLockName = "job.lock";

// Locks of the job folders this process made and has not deleted, by folder;
// each fd stays open (and its flock held) for as long as the folder exists.
std::mutex heldMutex;
std::map<std::string, int> heldLocks;

bool isJobFolderName(const fs::path& folder) { return folder.filename().string().rfind(kJobPrefix, 0) == 0; }

[[noreturn]] void throwErrno(const std::string& what, const fs::path& path) {
    throw fs::filesystem_error(what, path, std::error_code(errno, std::generic_category()));
}

// Removes the job folders of jobs that are gone (see the header). Best effort:
// a folder that cannot be removed now is tried again by the next job.
void sweepStaleFolders(const fs::path& root) {
    std::error_code ec;
    std::vector<fs::path> candidates;
    for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec))
        if (isJobFolderName(it->path()) && it->symlink_status(ec).type() == fs::file_type::directory)
            candidates.push_back(it->path());
    for (const fs::path& folder : candidates) {
        bool stale = false;
        const int fd = ::open((folder / kLockName).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (fd >= 0) {
            stale = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
        } else if (errno == ENOENT) {
            const auto changed = fs::last_write_time(folder, ec);
            stale = !ec && fs::file_time_type::clock::now() - changed > std::chrono::hours(24);
        }
        // Removed while the lock is ours, so no other sweep works on it at the same time.
        if (stale && (fs::remove_all(folder, ec), ec))
            diag("Cannot remove the stale job folder " + folder.string() + ": " + ec.message());
        if (fd >= 0) ::close(fd);
    }
}

// Locks of own folders that someone deleted without RemoveJobFolder.
void dropLocksOfVanishedFolders() {
    std::lock_guard lock(heldMutex);
    for (auto it = heldLocks.begin(); it != heldLocks.end();) {
        std::error_code ec;
        if (fs::exists(it->first, ec) || ec) {
            ++it;
            continue;
        }
        ::close(it->second);
        it = heldLocks.erase(it);
    }
}

// A fresh job folder in root, locked; its segment files count from _0.bin.
std::string makeJobFolder(const fs::path& root) {
    dropLocksOfVanishedFolders();
    sweepStaleFolders(root);
    std::string folder =
        (root / (kJobPrefix + flashingFolderStamp(brisa::platform::localNow()) + "_XXXXXX")).string();
    if (!::mkdtemp(folder.data())) throwErrno("Cannot make the job folder", folder);
    // Locked under another name first: a sweep must never find job.lock unlocked while its job lives.
    const fs::path pending = fs::path(folder) / "job.lock.new";
    const int fd = ::open(pending.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0 ||
        ::rename(pending.c_str(), (fs::path(folder) / kLockName).c_str()) != 0) {
        const int saved = errno;
        if (fd >= 0) ::close(fd);
        std::error_code ignored;
        fs::remove_all(folder, ignored);
        errno = saved;
        throwErrno("Cannot lock the job folder", folder);
    }
    // The owner's pid, for a person wondering whose folder it is.
    ::dprintf(fd, "%ld\n", static_cast<long>(::getpid()));
    {
        std::lock_guard lock(heldMutex);
        heldLocks[folder] = fd;
    }
    return folder;
}

bool ownLiveFolder(const std::string& folder, const fs::path& root) {
    if (folder.empty() || fs::path(folder).parent_path() != root) return false;
    {
        std::lock_guard lock(heldMutex);
        if (!heldLocks.count(folder)) return false;
    }
    std::error_code ec;
    return fs::is_directory(folder, ec);
}

}  // namespace

HexFile_FO::HexFile_FO(PauseFunction pause, std::optional<ZelvoBrisa::TemplateValues> templates)
    : pause_(std::move(pause)),
      templates_(templates ? std::move(*templates) : ZelvoBrisa::XMLFileOperation::TemplateValuesSnapshot()) {}

fs::path HexFile_FO::WorkingRoot() { return brisa::platform::localAppDataFolder() / "Temp" / "ZelvoFlashingFiles"; }

std::error_code HexFile_FO::RemoveJobFolder(const std::string& folder) {
    const fs::path path = folder;
    std::error_code ec;
    if (path.empty()) return ec;
    if (!isJobFolderName(path)) return std::make_error_code(std::errc::invalid_argument);
    fs::remove_all(path, ec);
    // Unlocked only after the removal, so no sweep of another job starts on it meanwhile.
    {
        std::lock_guard lock(heldMutex);
        if (const auto it = heldLocks.find(path.string()); it != heldLocks.end()) {
            ::close(it->second);
            heldLocks.erase(it);
        }
    }
    return ec;
}

std::int32_t HexFile_FO::CreateTemp() {
    createError_.clear();
    try {
        const fs::path root = WorkingRoot();
        fs::create_directories(root);
        if (!ownLiveFolder(Folder_path, root)) {
            Folder_path = makeJobFolder(root);
            nextSegment = 0;
        }
        tempararyfilepath = Folder_path;
        return 0;
    } catch (const std::exception& e) {
        createError_ = e.what();
    }
    tempararyfilepath.clear();
    diag("Error: " + createError_);
    return -1;
}

std::optional<std::string> HexFile_FO::ReadFile(const std::string& Hexfilepath, const std::string& Type,
                                                std::list<RovadavDataModels::Datablocks>& list_datablocks) {
    refusal.clear();
    try {
        // Without a working folder there is nowhere to put the segment file.
        if (CreateTemp() != 0) {
            refusal = createError_;
            brisa::platform::showError(createError_);
            return "fail";
        }
        FlashFileUtil util(pause_, templates_);
        util.fileIndex = nextSegment;
        const FileOperationError code = util.Load(Hexfilepath, tempararyfilepath, Type);
        nextSegment = util.fileIndex;
        refusal = util.refusal;
        switch (code) {
        case FILE_SUCCESS: break;
        case FILE_ERROR:
            brisa::platform::showError(util.lastErrorText);
            return "fail";
        default:
            // The code's fixed text where it is the reason; a file that could
            // not be read at all is shown with its own reason.
            brisa::platform::showMessage(util.operatorText(code));
            return "fail";
        }
        for (const FileDataBlock& block : util.dataBlocksList) {
            datablockproperties = RovadavDataModels::Datablocks{static_cast<std::int32_t>(block.segment),
                                                                block.filepath, Type, block.total_length,
                                                                block.startAddress};
            list_datablocks.push_back(datablockproperties);
        }
        return "success";
    } catch (const std::exception& e) {
        refusal = Hexfilepath + ": " + e.what();
        brisa::platform::showError(e.what());
    }
    return std::nullopt;
}

PreparationResult prepareFlashFiles(const RovadavDataModels::DatablockMap& datablocks,
                                    RovadavDataModels::FlashFileMap& flashfiles,
                                    const std::function<void(SegmentRow)>& postRow, const PauseFunction& pause,
                                    std::optional<ZelvoBrisa::TemplateValues> templates) {
    PreparationResult result;
    // One reader for the whole job: one folder, one numbering, one copy of the templates.
    HexFile_FO reader(pause, std::move(templates));
    // Segment files of a preparation that starts no job would otherwise stay behind.
    const auto abandon = [&reader] {
        if (const std::error_code ec = HexFile_FO::RemoveJobFolder(reader.Folder_path); ec)
            diag("Cannot remove the job folder: " + ec.message());
        reader.Folder_path.clear();
    };
    try {
        flashfiles.clear();
        std::uint32_t total = 0;
        for (const auto& [key, block] : datablocks) {
            if (!block.Select) continue;
            std::list<RovadavDataModels::Datablocks> segments;
            if (reader.ReadFile(block.Path, block.Type, segments) != "success") {
                result.refusal = reader.refusal;
                abandon();
                return result;
            }
            for (const auto& s : segments) {
                char address[16];
                std::snprintf(address, sizeof address, "0X%X", static_cast<unsigned>(s.startAddress));
                if (postRow)
                    postRow(SegmentRow{key, address, std::to_string(s.total_length), s.Type,
                                       key + "/" + std::to_string(s.segmentNo)});
                total += s.total_length;
            }
            flashfiles.insert_or_assign(key, std::move(segments));
        }
        result.totalSize = static_cast<std::int32_t>(total);
        result.start = true;
        result.folder = reader.Folder_path;
    } catch (const std::exception& e) {
        brisa::platform::showError(e.what());
        result = {};
        result.refusal = e.what();
        abandon();
    }
    return result;
}

std::string totalFlashSizeText(std::int32_t totalSize) {
    return "Total FlashSize : " + std::to_string(totalSize / 1024) + "(KB)";
}

}  // namespace ZelvoParserLib
