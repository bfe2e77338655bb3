#include "flashfiles/HexFile_FO.h"

#include <cstdio>
#include <exception>
#include <filesystem>

#include "platform/Diagnostics.h"
#include "platform/Folders.h"
#include "platform/Notifier.h"

namespace ZelvoParserLib {

namespace fs = std::filesystem;
using brisa::platform::diag;

std::string flashingFolderStamp(const brisa::platform::LocalTime& t) {
    char buf[48];
    std::snprintf(buf, sizeof buf, "%04d%02d%02d%02d%02d%02d%d%d", t.year, t.month, t.day, t.hour, t.minute, t.second,
                  t.minute, t.second);
    return buf;
}

std::int32_t HexFile_FO::CreateTemp() {
    createError_.clear();
    try {
        Folder_path = (brisa::platform::localAppDataFolder() / "Temp" / "ZelvoFlashingFiles").string();
        fs::create_directories(Folder_path);
        const fs::path folder = fs::path(Folder_path) / ("Flashing_" + flashingFolderStamp(brisa::platform::localNow()));
        fs::create_directories(folder);
        tempararyfilepath = folder.string();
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
        FlashFileUtil util(pause_);
        const FileOperationError code = util.Load(Hexfilepath, tempararyfilepath, Type);
        refusal = util.refusal;
        switch (code) {
        case FILE_SUCCESS: break;
        case FILE_ERROR:
            brisa::platform::showError(util.lastErrorText);
            return "fail";
        default:
            brisa::platform::showMessage(operatorMessage(code));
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
                                    const std::function<void(SegmentRow)>& postRow, const PauseFunction& pause) {
    PreparationResult result;
    try {
        flashfiles.clear();
        std::uint32_t total = 0;
        for (const auto& [key, block] : datablocks) {
            if (!block.Select) continue;
            std::list<RovadavDataModels::Datablocks> segments;
            HexFile_FO reader(pause);
            if (reader.ReadFile(block.Path, block.Type, segments) != "success") {
                result.refusal = reader.refusal;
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
    } catch (const std::exception& e) {
        brisa::platform::showError(e.what());
        result = {};
        result.refusal = e.what();
    }
    return result;
}

std::string totalFlashSizeText(std::int32_t totalSize) {
    return "Total FlashSize : " + std::to_string(totalSize / 1024) + "(KB)";
}

}  // namespace ZelvoParserLib
