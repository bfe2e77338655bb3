#pragma once
// One flash file input through FlashFileUtil::Load, number check off and on,
// the way a flash job loads it. Shared by the Intel HEX and S-record harnesses.
#include <system_error>

#include "flashfiles/FlashFileUtil.h"
#include "project/XMLFileOperation.h"
#include "tests/fuzz/FuzzSupport.h"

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
    using ZelvoBrisa::XMLFileOperation;
    XMLFileOperation::number_checking = numberCheck ? 1 : 0;
    // The example templates' identification block: the record at 0x10400.
    XMLFileOperation::partAddress_Ptr = 10400;
    XMLFileOperation::portNumber = "ZB47110815";
    XMLFileOperation::hardwareNumber = "HW08150201";
    ZelvoParserLib::add_flag_for_num = false;

    const fs::path out = scratch() / "out";
    std::error_code ec;
    fs::create_directories(out, ec);
    ZelvoParserLib::FlashFileUtil util([](std::chrono::milliseconds) {});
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
    const fs::path input = writeInput(name, {data, size});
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
