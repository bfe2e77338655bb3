// A Clear Diagnostic Information step (14H) of a project, run by brisa-flash
// against brisa-ecu-sim: the group the ECU knows is cleared and the job goes
// on; a group it refuses ends the job with the NRC's text.
#include <gtest/gtest.h>

#include <pugixml.hpp>

#include "E2eSupport.h"

using namespace e2e;
using nlohmann::json;

namespace {

// The demo project with a 14H step right after the extended session.
fs::path projectClearing(const fs::path& dir, const std::string& group) {
    return writeDemoProject(dir, "clear.zProj", [&](pugi::xml_document& d) {
        pugi::xml_node extended = d.select_node("//PreProgrammingProcedure/Services[1]").node();
        pugi::xml_node step = extended.parent().insert_child_after("Services", extended);
        step.append_child("SID").text().set("14H");
        step.append_child("Service_Process_Name").text().set("Clear DTCs");
        step.append_child("Request").append_child("GroupOfDTC").text().set(group.c_str());
        step.append_child("ServiceGapTimeout").text().set("20");
    });
}

// The ECU's answer to the first request that starts with prefix, or "-" when it saw none.
std::string answerTo(const json& report, const std::string& prefix) {
    for (const auto& r : report.at("requests"))
        if (r.at("data").get<std::string>().rfind(prefix, 0) == 0)
            return r.at("answer").is_null() ? "" : r.at("answer").get<std::string>();
    return "-";
}

TEST(ClearDtcE2e, AProjectStepClearsTheGroupOrEndsTheJobWithTheNrc) {
    struct Case {
        const char* group;
        const char* answer;  // the ECU's, to 14 + group
        int status;
        const char* line;
        const char* eraseAnswer;  // "-": the job ended before the erase
    } cases[] = {
        {"FFFFFF", "54", 0, "Clear DTCs", "71"},
        {"123456", "7F1431", 1, "Clear DTCs(Request out of range)", "-"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.group);
        TempDir dir;
        Ecu ecu(dir.path());
        const fs::path project = projectClearing(dir.path(), c.group);
        Process flash({(buildDir() / "bin" / "brisa-flash").string(), project.string(), "--seedkey",
                       (buildDir() / "lib" / "libbrisa-demo-seedkey.so").string()},
                      dir.path() / "flash.out", dir.path() / "flash.err",
                      {{"BRISA_PASSTHRU_PATH", writeVirtualDescriptor(dir.path()).string()},
                       {"BRISA_TEMPLATE_BASE", (sourceDir() / "examples").string()},
                       {"XDG_CONFIG_HOME", (dir.path() / "config").string()},
                       {"XDG_CACHE_HOME", (dir.path() / "cache").string()},
                       {"BRISA_VBUS", ecu.bus()},
                       {"BRISA_HISTORY", "off"}});
        const int status = flash.wait();
        ecu.stop();
        const std::string out = flash.out();
        EXPECT_EQ(status, c.status) << out << flash.err();
        EXPECT_NE(out.find(c.line), std::string::npos) << out;
        const json report = ecu.report();
        EXPECT_EQ(answerTo(report, std::string("14") + c.group), c.answer);
        EXPECT_EQ(answerTo(report, "3101FF00").substr(0, 2), c.eraseAnswer);
        if (c.status != 0) {
            EXPECT_NE(out.find("ECU Reset After Failure"), std::string::npos) << out;
        }
    }
}

}  // namespace
