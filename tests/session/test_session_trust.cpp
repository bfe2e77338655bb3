// A seed-key library trusted for one session's run is that session's: a
// second session (another station channel) still refuses it.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "platform/LibraryTrust.h"
#include "session/FlashSession.h"
#include "vehicle/PassThruChannel.h"

namespace {

namespace fs = std::filesystem;
using ZelvoBrisa::FlashSession;
using ZelvoBrisa::ReconnectRule;

class SessionTrust : public ::testing::Test {
protected:
    void SetUp() override {
        root = fs::temp_directory_path() / ("brisa-session-trust-" + std::to_string(::getpid()));
        fs::remove_all(root);
        fs::create_directories(root / "lib");
        // Nothing installed, nothing listed: only what a run names is trusted.
        ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
        brisa::platform::setSeedKeyFoldersForTesting(std::vector<fs::path>{root / "system"});
        library = (root / "lib" / "libkey.so").string();
        fs::copy_file(DEMO_SEEDKEY, library);
        project = (root / "job.zProj").string();
        std::ofstream(project) << "<TemplateInfo><PreProgrammingProcedure><Services><SID>27H</SID></Services>"
                                  "</PreProgrammingProcedure></TemplateInfo>";
    }
    void TearDown() override {
        brisa::platform::setSeedKeyFoldersForTesting(std::nullopt);
        fs::remove_all(root);
    }

    fs::path root;
    std::string library, project;
};

TEST_F(SessionTrust, ALibraryTrustedForOneSessionsRunIsRefusedByAnother) {
    brisa::vehicle::PassThruChannel channelA, channelB;
    FlashSession a(ReconnectRule::Strict, channelA);
    FlashSession b(ReconnectRule::Strict, channelB);
    ASSERT_TRUE(a.seedKeyProblem(project, library).has_value()) << "untrusted before anyone names it";

    ASSERT_TRUE(a.trustForThisRun(library));
    EXPECT_EQ(a.seedKeyProblem(project, library), std::nullopt);
    EXPECT_TRUE(a.checkSeedKeyLibrary(library).trusted());

    const std::optional<std::string> refused = b.seedKeyProblem(project, library);
    ASSERT_TRUE(refused.has_value());
    EXPECT_NE(refused->find(" is not trusted: "), std::string::npos) << *refused;
    EXPECT_FALSE(b.checkSeedKeyLibrary(library).trusted());
    EXPECT_FALSE(brisa::platform::checkLibrary(library).trusted()) << "the process trusts it for every session";

    // A session that checked the file and was told yes (the window's question) holds it the same way.
    FlashSession c(ReconnectRule::Strict, channelB);
    c.trustForThisRun(c.checkSeedKeyLibrary(library));
    EXPECT_EQ(c.seedKeyProblem(project, library), std::nullopt);
    EXPECT_TRUE(b.seedKeyProblem(project, library).has_value());
}

}  // namespace
