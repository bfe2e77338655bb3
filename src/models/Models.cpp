/*
 * Maps a file operation's result code to the message text shown for it.
 */
#include "models/Models.h"

namespace ZelvoParserLib {

// Returns string literals, which stay valid for the whole run and must not be freed.
const char* operatorMessage(FileOperationError code) {
    switch (code) {
    case FILE_PARSE_FAILED: return "HEXFile contains multiple blocks,please load proper HEXFile";
    case FILE_LARGE_GAP: return "Address Mismatch Large Gap in HEXFile";
    case FILE_PART_NUMBER_MISMATCH: return "Part Number  Mismatch in HEXFile";
    case FILE_NUMBER_NOT_AVAILABLE: return "Part Number or Hardware Number Not Available in HEXFile";
    case FILE_HARDWARE_NUMBER_MISMATCH: return "Hardware Number Mismatch in HEXFile";
    // Neither code has a text of its own, so both give the empty string, as does a value outside
    // the enum.
    case FILE_SUCCESS:
    case FILE_ERROR: break;
    }
    return "";
}

}  // namespace ZelvoParserLib
