#pragma once
// Whole-file replacement that never leaves a half-written target: the content
// goes to a temporary file in the target's folder, is flushed to disk and then
// renamed over the target. A crash or a full disk mid-write leaves the old file.
#include <filesystem>
#include <string_view>

namespace ZelvoBrisa {

// Writes content to path, replacing an existing file atomically. A symbolic
// link is followed, so the file it names is replaced and the link stays. A
// target without write permission is refused. Temporary files left by saves
// of the same target whose process is gone are removed first.
// Throws std::system_error on failure; the target is then unchanged.
void replaceFileAtomically(const std::filesystem::path& path, std::string_view content);

// Copies source to target, never replacing an existing target (O_EXCL).
// Throws std::system_error on failure; a partly written copy is removed.
void copyFileNoReplace(const std::filesystem::path& source, const std::filesystem::path& target);

}  // namespace ZelvoBrisa
