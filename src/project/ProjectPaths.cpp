/*
 * Turns stored datablock paths into usable ones by joining relative paths to the project's folder,
 * falling back to the unresolved form when the filesystem reports an error.
 */
#include "project/ProjectPaths.h"

namespace ZelvoBrisa {

std::filesystem::path projectFolderOf(const std::string& projectFilePath) {
    std::error_code ec;
    std::filesystem::path p = std::filesystem::absolute(projectFilePath, ec);
    if (ec) p = projectFilePath;
    return p.parent_path();
}

std::string resolveDatablockPath(const std::string& stored, const std::filesystem::path& projectFolder) {
    const std::filesystem::path p(stored);
    if (stored.empty() || p.is_absolute()) return stored;
    // weakly_canonical resolves ".." the way the kernel does, links included.
    std::error_code ec;
    const std::filesystem::path joined = projectFolder / p;
    // Unlike canonical, this accepts a path whose last parts do not exist, so a missing image
    // still gets a full path.
    std::filesystem::path resolved = std::filesystem::weakly_canonical(joined, ec);
    return ec ? joined.string() : resolved.string();
}

void resolveDatablockPaths(RovadavDataModels::DatablockMap& blocks, const std::filesystem::path& projectFolder) {
    for (auto& [key, block] : blocks) block.Path = resolveDatablockPath(block.Path, projectFolder);
}

}  // namespace ZelvoBrisa
