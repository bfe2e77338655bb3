// Seed-key libraries run code the moment they are loaded: only trusted ones
// may be. The fake marker library's constructor leaves a file behind when it
// is loaded, so each case shows whether the library's code ran.
#include <gtest/gtest.h>
#include <limits.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "platform/DynamicLibrary.h"
#include "platform/LibraryTrust.h"
#include "project/Preflight.h"
#include "vehicle/SeedKeyLibrary.h"
#include "vehicle/VehicleInterface.h"

namespace {

// The binding these tests load into: the default one, which judges by the
// process's run trust as the tests' trustForThisRun fills it.
brisa::vehicle::SeedKeyLibrary& keys() { return brisa::vehicle::defaultSeedKeyLibrary(); }

namespace fs = std::filesystem;
using namespace brisa::platform;

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Returns an AssertionResult, so a failed check prints the text that was searched and not just
// "false".
testing::AssertionResult contains(const std::string& text, const std::string& part) {
    if (text.find(part) != std::string::npos) return testing::AssertionSuccess();
    return testing::AssertionFailure() << "\"" << part << "\" not in: " << text;
}

class SeedKeyTrust : public ::testing::Test {
protected:
    // The process id in the folder name keeps test processes running side by side apart, and a
    // leftover folder with the same id is removed first.
    void SetUp() override {
        root = fs::temp_directory_path() / ("brisa-trust-" + std::to_string(::getpid()));
        fs::remove_all(root);
        fs::create_directories(root / "system");
        fs::create_directories(root / "project");
        ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
        ::setenv("BRISA_TEST_MARKER", (root / "marker").c_str(), 1);
        ::unsetenv("LD_LIBRARY_PATH");
        // Replaces the real seed-key folders, so libraries installed on the machine cannot
        // influence the result.
        setSeedKeyFoldersForTesting(std::vector<fs::path>{root / "system"});
        project = root / "project" / "job.zProj";
        // The smallest project these tests need: its one service is 27H, Security Access. The
        // temporary stream closes at the end of the statement, so the file is complete before
        // anything reads it.
        std::ofstream(project) << "<TemplateInfo><PreProgrammingProcedure><Services><SID>27H</SID></Services>"
                                  "</PreProgrammingProcedure></TemplateInfo>";
        // The working directory belongs to the whole process, and one case below changes it.
        oldCwd = fs::current_path();
    }
    void TearDown() override {
        // Leaves the temporary tree before it is deleted, so the process does not stay in a folder
        // that is gone.
        fs::current_path(oldCwd);
        setSeedKeyFoldersForTesting(std::nullopt);
        fs::remove_all(root);
    }

    // Creates the folder if needed and returns the path of the copy. copy_file throws when the
    // target exists, so each call within a test needs a path of its own.
    fs::path copyMarker(const fs::path& to) const {
        fs::create_directories(to.parent_path());
        fs::copy_file(FAKE_MARKER, to);
        return to;
    }
    // True when a library's constructor ran since the last call.
    bool ran() const {
        // Reads and clears the marker in one go, so two checks in a row report two separate loads.
        // Removing a marker that does not exist is not an error.
        const bool r = fs::exists(root / "marker");
        fs::remove(root / "marker");
        return r;
    }
    // Lies under the XDG_CONFIG_HOME set in SetUp, so the user's own list is neither read nor
    // written.
    fs::path trustedList() const { return root / "config" / "Zelvo" / "ROVADAV" / "trusted-libraries"; }

    fs::path root, project, oldCwd;
};

// Both ways a library gets opened: the check before connecting and Security Access.
TEST_F(SeedKeyTrust, AnUntrustedLibraryIsNeverLoaded) {
    struct Case {
        const char* name;
        std::function<std::string()> setUp;  // returns the path as a project would name it
    };
    const std::vector<Case> cases = {
        {"absolute path", [&] { return copyMarker(root / "mail" / "libevil.so").string(); }},
        {"relative, beside the project",
         [&] {
             copyMarker(root / "project" / "libevil.so");
             fs::current_path(root / "project");
             return std::string("./libevil.so");
         }},
        {"symlink in the seed-key folder to a file outside",
         [&] {
             fs::create_symlink(copyMarker(root / "mail" / "libfar.so"), root / "system" / "libnear.so");
             return (root / "system" / "libnear.so").string();
         }},
        {"folder whose name starts like the seed-key folder",
         [&] { return copyMarker(root / "system-not" / "libkey.so").string(); }},
        {"bare name found on LD_LIBRARY_PATH",
         [&] {
             copyMarker(root / "ld" / "libbare.so");
             ::setenv("LD_LIBRARY_PATH", (root / "ld").c_str(), 1);
             return std::string("libbare.so");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = c.setUp();

        const std::optional<std::string> refused = ZelvoBrisa::seedKeyProblem(project.string(), path);
        ASSERT_TRUE(refused);
        EXPECT_TRUE(contains(*refused, "Cannot flash: seed-key library "));
        EXPECT_TRUE(contains(*refused, " is not trusted: "));
        EXPECT_FALSE(ran()) << "the check before connecting ran the library";

        EXPECT_FALSE(keys().load(path));
        EXPECT_TRUE(contains(keys().problem(), "is not trusted"));
        EXPECT_TRUE(contains(keys().problem(), "brisa-flash --trust "));
        EXPECT_FALSE(ran()) << "Security Access ran the library";
        fs::current_path(oldCwd);
        ::unsetenv("LD_LIBRARY_PATH");
    }
}

TEST_F(SeedKeyTrust, EachWayOfTrustingLetsTheLibraryLoad) {
    struct Case {
        const char* name;
        std::function<std::string()> setUp;
    };
    const std::vector<Case> cases = {
        {"installed in the seed-key folder", [&] { return copyMarker(root / "system" / "v" / "libkey.so").string(); }},
        {"installed, named without a folder",
         [&] {
             copyMarker(root / "system" / "libinstalled.so");
             return std::string("libinstalled.so");
         }},
        {"symlink elsewhere to an installed file",
         [&] {
             fs::create_directories(root / "elsewhere");
             fs::create_symlink(copyMarker(root / "system" / "libreal.so"), root / "elsewhere" / "liblink.so");
             return (root / "elsewhere" / "liblink.so").string();
         }},
        {"named for this run",
         [&] {
             const std::string path = copyMarker(root / "named" / "libkey.so").string();
             EXPECT_TRUE(trustForThisRun(path));
             return path;
         }},
        {"listed with its hash",
         [&] {
             const std::string path = copyMarker(root / "listed" / "libkey.so").string();
             std::string reason;
             EXPECT_TRUE(addTrustedLibrary(checkLibrary(path), reason)) << reason;
             return path;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = c.setUp();
        EXPECT_TRUE(checkLibrary(path).trusted());

        const std::optional<std::string> problem = ZelvoBrisa::seedKeyProblem(project.string(), path);
        ASSERT_TRUE(problem);
        EXPECT_TRUE(contains(*problem, "does not export GenerateKeyEx"));
        EXPECT_TRUE(ran());

        EXPECT_FALSE(keys().load(path));
        EXPECT_TRUE(contains(keys().problem(), "does not export GenerateKeyEx"));
        EXPECT_TRUE(ran());
    }
}

TEST_F(SeedKeyTrust, ALibraryNamedForOneBindingsRunIsNotTrustedByAnother) {
    // A path no other test trusts for the whole process.
    const std::string path = copyMarker(root / "one-binding" / "libkey.so").string();
    brisa::vehicle::SeedKeyLibrary named, other;
    ASSERT_TRUE(named.runTrust().trust(path));

    EXPECT_EQ(checkLibrary(path, named.runTrust()).trust, Trust::Named);
    EXPECT_EQ(checkLibrary(path, other.runTrust()).trust, Trust::Untrusted);
    EXPECT_EQ(checkLibrary(path).trust, Trust::Untrusted) << "the process's own run trust got it too";

    const std::optional<std::string> refused = ZelvoBrisa::seedKeyProblem(project.string(), path, other.runTrust());
    ASSERT_TRUE(refused);
    EXPECT_TRUE(contains(*refused, " is not trusted: "));
    EXPECT_FALSE(other.load(path));
    EXPECT_TRUE(contains(other.problem(), "is not trusted"));
    EXPECT_FALSE(ran()) << "a binding that does not trust it ran the library";

    const std::optional<std::string> loaded = ZelvoBrisa::seedKeyProblem(project.string(), path, named.runTrust());
    ASSERT_TRUE(loaded);
    EXPECT_TRUE(contains(*loaded, "does not export GenerateKeyEx")) << "trusted, so opened and looked into";
    EXPECT_FALSE(named.load(path));
    EXPECT_TRUE(contains(named.problem(), "does not export GenerateKeyEx"));
    EXPECT_TRUE(ran());
}

TEST_F(SeedKeyTrust, ALibraryWhoseBytesChangedIsUntrustedAgain) {
    const std::string named = copyMarker(root / "named" / "libkey.so").string();
    const std::string listed = copyMarker(root / "listed" / "libkey.so").string();
    ASSERT_TRUE(trustForThisRun(named));
    std::string reason;
    ASSERT_TRUE(addTrustedLibrary(checkLibrary(listed), reason)) << reason;

    for (const std::string& path : {named, listed}) {
        SCOPED_TRACE(path);
        std::ofstream(path, std::ios::app | std::ios::binary) << '\0';  // still loads, different bytes
        EXPECT_EQ(checkLibrary(path).trust, Trust::Changed);
        EXPECT_FALSE(keys().load(path));
        EXPECT_TRUE(contains(keys().problem(), "changed since it was trusted"));
        EXPECT_FALSE(ran());
    }

    // Trusting it again replaces the old hash.
    ASSERT_TRUE(addTrustedLibrary(checkLibrary(listed), reason)) << reason;
    EXPECT_EQ(checkLibrary(listed).trust, Trust::Listed);
    const std::string list = slurp(trustedList());
    EXPECT_EQ(std::count(list.begin(), list.end(), '\n'), 1) << list;
    EXPECT_FALSE(keys().load(listed));
    EXPECT_TRUE(ran());
}

// A racer renames a foreign library over the trusted one the moment the file
// is closed after reading, i.e. between the hash and the load. Whatever runs
// must be the bytes that were judged. A long list (kept comment lines) gives
// the racer time enough to win whenever the load goes by the path again.
TEST_F(SeedKeyTrust, ALibraryRenamedOverTheTrustedOneBetweenHashAndLoadNeverRuns) {
    fs::create_directories(trustedList().parent_path());
    {
        std::ofstream list(trustedList());
        for (int i = 0; i < 200000; ++i) list << "# a comment line that the list keeps\n";
    }
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(round);
        // A fresh name each round: the loader reuses a library already loaded under its name.
        const fs::path folder = root / ("race" + std::to_string(round));
        fs::create_directories(folder);
        const fs::path trusted = folder / "libkey.so";
        fs::copy_file(FAKE_SEEDKEY, trusted);
        std::string reason;
        ASSERT_TRUE(addTrustedLibrary(checkLibrary(trusted.string()), reason)) << reason;
        const fs::path foreign = copyMarker(folder / ".libkey.so.new");

        const int watch = ::inotify_init1(IN_CLOEXEC);
        ASSERT_GE(watch, 0);
        ASSERT_GE(::inotify_add_watch(watch, trusted.c_str(), IN_CLOSE_NOWRITE), 0);
        std::thread racer([&] {
            alignas(inotify_event) char event[sizeof(inotify_event) + NAME_MAX + 1];
            if (::read(watch, event, sizeof event) > 0) fs::rename(foreign, trusted);
        });
        const bool loaded = keys().load(trusted.string());
        racer.join();
        ::close(watch);

        EXPECT_FALSE(ran()) << "the foreign library ran";
        EXPECT_TRUE(loaded) << keys().problem();
        EXPECT_TRUE(keys().available());
        // The file itself is the foreign one now, and judged so.
        EXPECT_EQ(checkLibrary(trusted.string()).trust, Trust::Changed);
    }
}

// The trust entry names one file; whatever that file pulls in from elsewhere
// would run unchecked. fake_dep's constructor marks a load of the dependency.
TEST_F(SeedKeyTrust, ALibraryWhoseNeedsItsTrustDoesNotCoverIsRefused) {
    struct Case {
        const char* name;
        const char* library;
        fs::path dependencyFolder;
        std::string refusal;
    };
    const std::vector<Case> cases = {
        {"RUNPATH $ORIGIN, the dependency beside it", FAKE_ORIGIN_KEY, root / "vendor1",
         "it names folders of its own for the libraries it needs (RUNPATH $ORIGIN)"},
        {"the dependency found along LD_LIBRARY_PATH", FAKE_PLAIN_KEY, root / "ld",
         "it needs libfake_dep.so, which LD_LIBRARY_PATH leads to in " + (root / "ld").string()},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path folder = root / ("vendor" + std::to_string(++n));
        fs::create_directories(folder);
        fs::create_directories(c.dependencyFolder);
        const fs::path library = folder / "libkey.so";
        fs::copy_file(c.library, library);
        fs::copy_file(FAKE_DEP, c.dependencyFolder / "libfake_dep.so");
        ::setenv("LD_LIBRARY_PATH", (root / "ld").c_str(), 1);
        std::string reason;
        ASSERT_TRUE(addTrustedLibrary(checkLibrary(library.string()), reason)) << reason;

        const std::optional<std::string> refused = ZelvoBrisa::seedKeyProblem(project.string(), library.string());
        ASSERT_TRUE(refused);
        EXPECT_TRUE(contains(*refused, c.refusal));
        EXPECT_FALSE(ran()) << "the check before connecting ran the dependency";
        EXPECT_FALSE(keys().load(library.string()));
        EXPECT_TRUE(contains(keys().problem(), "seed-key library " + library.string() + " is refused: "));
        EXPECT_TRUE(contains(keys().problem(), c.refusal));
        EXPECT_FALSE(ran()) << "Security Access ran the dependency";
        ::unsetenv("LD_LIBRARY_PATH");
    }

    // Needs in the system's library folders are the system's own: the same library
    // without its own folders loads once nothing leads elsewhere.
    const fs::path system = root / "vendor2" / "libkey.so";
    ASSERT_TRUE(fs::exists(system));
    ::setenv("LD_LIBRARY_PATH", "/usr/lib", 1);
    std::string problem;
    brisa::platform::DynamicLibrary lib;
    EXPECT_FALSE(openTrustedLibrary(lib, system.string(), problem));
    EXPECT_TRUE(contains(problem, "libfake_dep.so: cannot open shared object file"))
        << "refused by the loader, not the rule";
}

TEST_F(SeedKeyTrust, TheListHoldsTheHashAndRealPathOfEachLibrary) {
    // SHA-256("abc"), the standard's own example.
    const std::string abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
    fs::create_directories(root / "keys");
    // Three bytes of text are no loadable library, but checkLibrary only has to hash the file, so
    // a known digest can be used.
    std::ofstream(root / "keys" / "abc.so") << "abc";
    fs::create_symlink(root / "keys" / "abc.so", root / "keys" / "link.so");
    fs::create_directories(trustedList().parent_path());
    // A comment and an entry for another library are already there; adding an entry must keep both
    // unchanged.
    const std::string others = "# kept\n" + std::string(64, '0') + "  /opt/other/lib.so\n";
    std::ofstream(trustedList()) << others;

    const LibraryCheck check = checkLibrary((root / "keys" / "link.so").string());
    EXPECT_EQ(check.sha256, abc);
    // The path was given through the link, but the check resolves it, so the list will name the
    // file itself.
    EXPECT_EQ(check.realPath, fs::canonical(root / "keys" / "abc.so"));
    EXPECT_EQ(check.trust, Trust::Untrusted);
    std::string reason;
    ASSERT_TRUE(addTrustedLibrary(check, reason)) << reason;
    // Compared byte for byte: the old content, then hash, two spaces, real path and a line break.
    EXPECT_EQ(slurp(trustedList()), others + abc + "  " + check.realPath.string() + "\n");
    // Written beside the list and renamed: nothing else is left in its folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(trustedList().parent_path()), fs::directory_iterator()), 1);
    // The binary marker of sha256sum reads the same.
    std::ofstream(trustedList()) << abc << " *" << check.realPath.string() << "\n";
    // Looked up by the direct path this time, which resolves to the same real path as the link
    // did.
    EXPECT_EQ(checkLibrary((root / "keys" / "abc.so").string()).trust, Trust::Listed);
}

// A failed read must not be taken for an empty list, or writing a new one would lose what was
// there. Both failures give a reason and change nothing.
TEST_F(SeedKeyTrust, NothingIsListedWhenTheListOrTheLibraryCannotBeRead) {
    const std::string path = copyMarker(root / "mail" / "libkey.so").string();
    std::string reason;
    EXPECT_FALSE(addTrustedLibrary(checkLibrary((root / "missing.so").string()), reason));
    EXPECT_TRUE(contains(reason, "No such file or directory"));

    fs::create_directories(trustedList());  // a folder where the list belongs
    EXPECT_FALSE(addTrustedLibrary(checkLibrary(path), reason));
    EXPECT_TRUE(contains(reason, "cannot read " + trustedList().string()));
    // The folder must still be there, not replaced by a newly written list.
    EXPECT_TRUE(fs::is_directory(trustedList()));
    EXPECT_FALSE(checkLibrary(path).trusted());
    EXPECT_FALSE(ran());
}

}  // namespace
