#pragma once
// Flash file paths in a project may be relative to the project file's folder
// (a project shipped together with its images). The stored text stays as
// written; callers resolve before they touch the files.
#include <filesystem>
#include <string>

#include "models/Models.h"

namespace ZelvoBrisa {

// The folder of a project file, made absolute against the working folder.
std::filesystem::path projectFolderOf(const std::string& projectFilePath);

// stored as it is when empty or absolute; otherwise projectFolder / stored
// with "." and ".." resolved ("../images/a.hex" -> "/x/images/a.hex").
std::string resolveDatablockPath(const std::string& stored, const std::filesystem::path& projectFolder);

// Makes every relative Path of the map absolute against projectFolder. For
// the flash preparation (window and runner); never save the result over the
// rows the operator sees, or the project loses its relative paths.
void resolveDatablockPaths(RovadavDataModels::DatablockMap& blocks, const std::filesystem::path& projectFolder);

}  // namespace ZelvoBrisa
