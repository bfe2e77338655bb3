#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "models/Models.h"
#include "platform/Folders.h"
#include "platform/MappedFile.h"
#include "platform/Notifier.h"

namespace fs = std::filesystem;
using namespace brisa::platform;

TEST(Folders, XdgVariablesAndDefaults) {
    setenv("HOME", "/home/op", 1);
    unsetenv("XDG_CONFIG_HOME");
    unsetenv("XDG_CACHE_HOME");
    EXPECT_EQ(recentItemsFile(), fs::path("/home/op/.config/Zelvo/ROVADAV/Recents/RecentItems.xml"));
    EXPECT_EQ(localAppDataFolder(), fs::path("/home/op/.cache"));
    setenv("XDG_CONFIG_HOME", "/x/cfg", 1);
    setenv("XDG_CACHE_HOME", "relative/ignored", 1);
    EXPECT_EQ(roamingAppDataFolder(), fs::path("/x/cfg"));
    EXPECT_EQ(localAppDataFolder(), fs::path("/home/op/.cache"));
    setenv("BRISA_TEMPLATE_BASE", "/opt/t", 1);
    EXPECT_EQ(templateFolder(), fs::path("/opt/t/Zelvo/ROVADAV/ExistingTempletes"));
    EXPECT_EQ(expandHome("~/lib/x.so"), fs::path("/home/op/lib/x.so"));
    EXPECT_EQ(expandHome("/abs/~/x"), fs::path("/abs/~/x"));
}

TEST(MappedInputFile, MapsWholeFileAndRefusesEmptyOrMissing) {
    const fs::path dir = fs::temp_directory_path() / "brisa_test_platform";
    fs::create_directories(dir);
    std::ofstream(dir / "a.txt") << "hello";
    std::ofstream(dir / "empty.txt").close();
    MappedInputFile f;
    ASSERT_EQ(f.open(dir / "a.txt"), MappedInputFile::Status::Ok);
    EXPECT_EQ(std::string(f.data(), f.size()), "hello");
    EXPECT_EQ(f.open(dir / "empty.txt"), MappedInputFile::Status::MapFailed);
    EXPECT_FALSE(f.isOpen());
    EXPECT_EQ(f.open(dir / "missing.txt"), MappedInputFile::Status::OpenFailed);
    fs::remove_all(dir);
}

TEST(Notifier, RecordsTheStandardBoxes) {
    RecordingNotifier rec;
    Notifier* previous = setNotifier(&rec);
    showError("disk full");
    showPopup();
    setNotifier(previous);
    const auto m = rec.messages();
    ASSERT_EQ(m.size(), 2u);
    EXPECT_EQ(m[0], (Message{"Error: disk full", "Error!", MessageIcon::Error, true}));
    EXPECT_EQ(m[1], (Message{"This is a WPF pop-up message!", "Popup", MessageIcon::Information, true}));
}

TEST(Models, OrderedMapKeepsInsertionOrder) {
    RovadavDataModels::OrderedMap<std::string, int> m;
    for (int i = 1; i <= 12; ++i) m["File" + std::to_string(i)] = i;
    m.insert_or_assign("File2", 20);
    std::vector<std::string> keys;
    for (const auto& [k, v] : m) keys.push_back(k);
    EXPECT_EQ(keys[1], "File2");
    EXPECT_EQ(keys[9], "File10");
    EXPECT_EQ(m.at("File2"), 20);
    EXPECT_EQ(std::string(ZelvoParserLib::operatorMessage(ZelvoParserLib::FILE_PART_NUMBER_MISMATCH)),
              "Part Number  Mismatch in HEXFile");
}
