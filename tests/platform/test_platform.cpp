#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "models/Models.h"
#include "platform/Folders.h"
#include "platform/MappedFile.h"
#include "platform/Notifier.h"
#include "platform/CommandLine.h"

namespace fs = std::filesystem;
using namespace brisa::platform;

TEST(Folders, XdgVariablesAndDefaults) {
    setenv("HOME", "/home/op", 1);
    unsetenv("XDG_CONFIG_HOME");
    unsetenv("XDG_CACHE_HOME");
    EXPECT_EQ(recentItemsFile(), fs::path("/home/op/.config/Zelvo/ROVADAV/Recents/RecentItems.xml"));
    EXPECT_EQ(localAppDataFolder(), fs::path("/home/op/.cache"));
    setenv("XDG_CONFIG_HOME", "/x/cfg", 1);
    // A relative XDG value counts as unset, so the cache folder stays $HOME/.cache, while the
    // absolute config value set beside it is taken as is.
    setenv("XDG_CACHE_HOME", "relative/ignored", 1);
    EXPECT_EQ(roamingAppDataFolder(), fs::path("/x/cfg"));
    EXPECT_EQ(localAppDataFolder(), fs::path("/home/op/.cache"));
    setenv("BRISA_TEMPLATE_BASE", "/opt/t", 1);
    EXPECT_EQ(templateFolder(), fs::path("/opt/t/Zelvo/ROVADAV/ExistingTempletes"));
    EXPECT_EQ(expandHome("~/lib/x.so"), fs::path("/home/op/lib/x.so"));
    // Only a leading "~" is expanded; one further inside a path is an ordinary folder name.
    EXPECT_EQ(expandHome("/abs/~/x"), fs::path("/abs/~/x"));
}

TEST(Folders, TemplateBaseComesFromTheProgramsOwnPrefix) {
    // Test programs run from the build tree's bin/, so their prefix is the build folder,
    // which holds no share/brisa: the compiled-in default is used.
    EXPECT_EQ(fs::canonical(programPrefix()), fs::canonical(BRISA_TEST_BUILD_DIR));
    unsetenv("BRISA_TEMPLATE_BASE");
    EXPECT_FALSE(templateBaseFolder().empty());
    EXPECT_NE(templateBaseFolder(), programPrefix() / "share" / "brisa");
    setenv("BRISA_TEMPLATE_BASE", "/opt/t", 1);
    EXPECT_EQ(templateBaseFolder(), fs::path("/opt/t"));
}

TEST(MappedInputFile, MapsWholeFileAndRefusesEmptyOrMissing) {
    const fs::path dir = fs::temp_directory_path() / "brisa_test_platform";
    fs::create_directories(dir);
    std::ofstream(dir / "a.txt") << "hello";
    std::ofstream(dir / "empty.txt").close();
    // One object is reused for all three opens. A failed open also drops the earlier mapping, so
    // isOpen() is false after the empty file although "hello" was mapped before.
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
    // The recorder is a local object, so the previous notifier must be back in place before the
    // test ends; the recorded messages stay readable after the swap.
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
    // Twelve keys tell insertion order from sorted order: a sorted map would put File10 at index 1
    // and File7 at index 9. Reassigning File2 changes its value but not its place.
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

TEST(CommandLine, SplitsOptionsValuesAndOperands) {
    const std::vector<OptionRule> rules = {{.name = "--log", .takesValue = true}, {.name = "--quiet"}, {.name = "-h"}};
    const char* argv[] = {"prog", "a.zProj", "--log=x=y.txt", "--quiet", "--log", "--quiet", "-", "--", "--log", "-h"};
    const auto args = parseCommandLine(10, argv, rules);
    ASSERT_EQ(args.size(), 7u);
    EXPECT_TRUE(args[0].isOperand());
    EXPECT_EQ(args[0].value, "a.zProj");
    EXPECT_EQ(args[1].option, "--log");
    EXPECT_EQ(args[1].value, "x=y.txt");
    EXPECT_EQ(args[2].option, "--quiet");
    EXPECT_EQ(args[3].option, "--log");  // a value may look like an option
    EXPECT_EQ(args[3].value, "--quiet");
    EXPECT_TRUE(args[4].isOperand());
    EXPECT_EQ(args[4].value, "-");
    EXPECT_TRUE(args[5].isOperand());  // after "--" everything is an operand
    EXPECT_EQ(args[5].value, "--log");
    EXPECT_EQ(args[6].value, "-h");
}

TEST(CommandLine, RefusesWhatItCannotRead) {
    const std::vector<OptionRule> rules = {{.name = "--log", .takesValue = true}, {.name = "--quiet"}};
    const std::vector<std::pair<std::vector<const char*>, std::string>> cases = {
        {{"p", "--nope"}, "unknown option --nope"},
        {{"p", "--nope=1"}, "unknown option --nope"},
        {{"p", "--quiet=yes"}, "--quiet takes no value"},
        {{"p", "--log"}, "--log needs a value"},
    };
    for (const auto& [argv, message] : cases) {
        try {
            parseCommandLine(static_cast<int>(argv.size()), argv.data(), rules);
            ADD_FAILURE() << message;
        } catch (const UsageError& e) {
            EXPECT_EQ(std::string(e.what()), message);
        }
    }
}
