/*
 * Works out where settings, caches and templates live. Environment variables come first, then
 * defaults under the home folder or next to the program. The paths are only computed: no folder is
 * created here.
 */
#include "platform/Folders.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#ifndef BRISA_DATADIR
#define BRISA_DATADIR "/usr/local/share/brisa"
#endif

namespace brisa::platform {
namespace {

// An unset, empty or relative value gives the fallback.
std::filesystem::path fromEnv(const char* name, const std::filesystem::path& fallback) {
    const char* v = std::getenv(name);
    // XDG: a relative value is invalid and must be ignored.
    if (v && *v && v[0] == '/') return v;
    return fallback;
}

}  // namespace

std::filesystem::path homeFolder() {
    // An empty HOME counts as unset; the password database is asked next.
    if (const char* h = std::getenv("HOME"); h && *h) return h;
    if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
    return "/tmp";
}

std::filesystem::path roamingAppDataFolder() { return fromEnv("XDG_CONFIG_HOME", homeFolder() / ".config"); }

std::filesystem::path localAppDataFolder() { return fromEnv("XDG_CACHE_HOME", homeFolder() / ".cache"); }

std::filesystem::path programPrefix() {
    std::error_code ec;
    const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || !exe.has_parent_path()) return {};
    // Drops the file name and its folder: /opt/x/bin/app gives /opt/x.
    return exe.parent_path().parent_path();
}

std::filesystem::path templateBaseFolder() {
    if (const char* v = std::getenv("BRISA_TEMPLATE_BASE"); v && *v) return v;
    if (const std::filesystem::path prefix = programPrefix(); !prefix.empty()) {
        std::error_code ec;
        const std::filesystem::path data = prefix / "share" / "brisa";
        // An error while checking counts as no folder, so the built-in path is used.
        if (std::filesystem::is_directory(data, ec)) return data;
    }
    return BRISA_DATADIR;
}

std::filesystem::path templateFolder() { return templateBaseFolder() / "Zelvo" / "ROVADAV" / "ExistingTempletes"; }

std::filesystem::path recentItemsFile() {
    return roamingAppDataFolder() / "Zelvo" / "ROVADAV" / "Recents" / "RecentItems.xml";
}

std::filesystem::path expandHome(const std::string& path) {
    if (path == "~") return homeFolder();
    // Drops both characters, because appending "/a" would replace the home folder. "~name/a" is
    // returned unchanged.
    if (path.rfind("~/", 0) == 0) return homeFolder() / path.substr(2);
    return path;
}

}  // namespace brisa::platform
