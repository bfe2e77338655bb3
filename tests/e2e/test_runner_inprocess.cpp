// The runner's flash chain twice in one process: a failed job must leave
// nothing behind that stops the next one.
#include <gtest/gtest.h>

#include <pugixml.hpp>

#include "E2eSupport.h"
#include "cli/FlashRunner.h"
#include "engine/UDSNavigator.h"
#include "platform/Notifier.h"

using namespace e2e;
using nlohmann::json;

TEST(RunnerInProcess, SecondJobStartsCleanlyAfterAFailedOne) {
    TempDir dir;
    setenv("BRISA_PASSTHRU_PATH", writeVirtualDescriptor(dir.path()).c_str(), 1);
    setenv("BRISA_TEMPLATE_BASE", (sourceDir() / "examples").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (dir.path() / "config").c_str(), 1);
    setenv("XDG_CACHE_HOME", (dir.path() / "cache").c_str(), 1);

    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_file((sourceDir() / "examples/demo/demo.zProj").c_str()));
    for (auto n : doc.select_nodes("//ProgrammingFiles/FileInfo/Path"))
        n.node().text().set(fs::weakly_canonical(sourceDir() / "examples/demo" / n.node().text().get()).c_str());
    const fs::path project = dir.path() / "demo.zProj";
    doc.save_file(project.c_str());

    brisa::cli::RunOptions options;
    options.project = project.string();
    options.seedkey = (buildDir() / "lib" / "libbrisa-demo-seedkey.so").string();
    std::FILE* sink = std::fopen("/dev/null", "w");
    brisa::cli::RunReporter reporter({.json = false, .quiet = true}, sink, sink);
    brisa::platform::setNotifier(&reporter);
    UDSClientAccess::UDSNavigator engine;
    std::atomic<bool> interrupt{false};

    {
        TempDir run;
        Ecu ecu(run.path(), json{{"faults", json::array({{{"request", "31 01 FF 00"}, {"nrc", 0x22}}})}});
        setenv("BRISA_VBUS", ecu.bus().c_str(), 1);
        EXPECT_EQ(brisa::cli::runFlash(engine, options, reporter, interrupt), brisa::cli::EXIT_FAILED);
    }
    {
        TempDir run;
        Ecu ecu(run.path());
        setenv("BRISA_VBUS", ecu.bus().c_str(), 1);
        EXPECT_EQ(brisa::cli::runFlash(engine, options, reporter, interrupt), brisa::cli::EXIT_FLASHED);
        ecu.stop();
        const json report = ecu.report();
        ASSERT_EQ(report.at("checks").size(), 2u);
        for (const auto& c : report.at("checks")) EXPECT_TRUE(c.at("matched").get<bool>());
    }
    brisa::platform::setNotifier(nullptr);
    std::fclose(sink);
}
