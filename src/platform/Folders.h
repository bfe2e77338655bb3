#pragma once
// Where Brisa keeps its files on Linux (XDG base directories).
#include <filesystem>

namespace brisa::platform {

// $HOME, or the password database's home when HOME is unset.
std::filesystem::path homeFolder();
// Per-user roaming data: $XDG_CONFIG_HOME, default ~/.config (recent list).
std::filesystem::path roamingAppDataFolder();
// Per-user local data: $XDG_CACHE_HOME, default ~/.cache (working folders).
std::filesystem::path localAppDataFolder();
// The prefix the running program is installed under: the folder above the one
// holding its real executable (/proc/self/exe). Empty when that cannot be read.
std::filesystem::path programPrefix();
// Base of the template folder: $BRISA_TEMPLATE_BASE, else programPrefix()/share/brisa
// when it exists (any prefix or unpacked package finds its own templates), else
// the compiled-in default.
std::filesystem::path templateBaseFolder();
// templateBaseFolder()/Zelvo/ROVADAV/ExistingTempletes
std::filesystem::path templateFolder();
// roamingAppDataFolder()/Zelvo/ROVADAV/Recents/RecentItems.xml
std::filesystem::path recentItemsFile();
// Expands a leading "~/" to the home folder.
std::filesystem::path expandHome(const std::string& path);

}  // namespace brisa::platform
