// brisa-flash checks the whole project before it connects: what would fail
// half-way is refused with exit 2 and nothing sent; what the engine skips is
// listed as warnings; the template values are the project's own template's.
#include <gtest/gtest.h>

#include <pugixml.hpp>

#include <functional>
#include <sstream>

#include "E2eSupport.h"

using namespace e2e;
using nlohmann::json;

namespace {

class ProjectCheckE2e : public ::testing::Test {
protected:
    TempDir dir;
    fs::path passthru = writeVirtualDescriptor(dir.path());

    std::map<std::string, std::string> env(const Ecu& ecu) const {
        return {{"BRISA_PASSTHRU_PATH", passthru.string()},
                {"BRISA_TEMPLATE_BASE", (sourceDir() / "examples").string()},
                {"XDG_CONFIG_HOME", (dir.path() / "config").string()},
                {"XDG_CACHE_HOME", (dir.path() / "cache").string()},
                {"BRISA_VBUS", ecu.bus()}};
    }

    // The demo project with absolute flash file paths, changed by edit.
    fs::path project(const std::string& name, const std::function<void(pugi::xml_document&)>& edit = {}) const {
        return writeDemoProject(dir.path(), name, edit);
    }

    struct Run {
        int status;
        std::string out, err;
    };
    Run flash(const fs::path& proj, const Ecu& ecu, std::vector<std::string> extra = {}) {
        std::vector<std::string> argv = {(buildDir() / "bin" / "brisa-flash").string(), proj.string(), "--seedkey",
                                         (buildDir() / "lib" / "libbrisa-demo-seedkey.so").string()};
        argv.insert(argv.end(), extra.begin(), extra.end());
        Process p(argv, dir.path() / "flash.out", dir.path() / "flash.err", env(ecu));
        const int status = p.wait();
        return {status, p.out(), p.err()};
    }

    static std::vector<std::string> physicalRequests(const json& report) {
        std::vector<std::string> out;
        for (const auto& r : report.at("requests"))
            if (r.at("addressing") == "physical") out.push_back(r.at("data").get<std::string>());
        return out;
    }
};

std::string asciiHex(const std::string& text) {
    std::string hex;
    char b[3];
    for (unsigned char c : text) {
        std::snprintf(b, sizeof b, "%02X", c);
        hex += b;
    }
    return hex;
}

}  // namespace

// Each of these used to connect and fail later (the DATA type without its
// procedure only after CODE was erased and written); now nothing is sent.
TEST_F(ProjectCheckE2e, ProjectsThatWouldFailHalfWayAreRefusedBeforeConnecting) {
    const struct {
        const char* name;
        std::function<void(pugi::xml_document&)> edit;
        std::string message;
    } cases[] = {
        {"datablock type without its procedure",
         [](pugi::xml_document& d) {
             pugi::xml_node data = d.select_node("//DataBlockProgrammingProcedure/DataBlock[@Name='DATA']").node();
             data.parent().remove_child(data);
         },
         "the datablock File2 (demo_data.s19) has the type \"DATA\", and the project has no DataBlock procedure "
         "named \"DATA\""},
        {"missing flash file",
         [](pugi::xml_document& d) {
             d.select_node("//ProgrammingFiles/FileInfo[2]/Path").node().text().set("/nonexistent/gone.s19");
         },
         "the flash file /nonexistent/gone.s19 of datablock File2 cannot be opened (No such file or directory)"},
        {"template not installed",
         [](pugi::xml_document& d) { d.select_node("/TemplateInfo/TemplateName").node().text().set("GW4"); },
         "the project was made from the template \"GW4\" of Halvik Automotive, which is not in"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir run;
        Ecu ecu(run.path());
        const Run r = flash(project("refused.zProj", c.edit), ecu);
        ecu.stop();
        EXPECT_EQ(r.status, 2) << r.out << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        if (fs::exists(run.path() / "ecu" / "report.json")) {
            EXPECT_TRUE(physicalRequests(ecu.report()).empty()) << ecu.report().dump();
        }
    }
}

// The demo project names its template: its customer code is that template's
// (HLV2041), not the one of the template scanned last (KRV7730). Skipped
// services and misspelt elements are listed before the job, which still runs.
TEST_F(ProjectCheckE2e, WarningsComeBeforeTheJobAndTheTemplateIsTheProjectsOwn) {
    Ecu ecu(dir.path());
    const fs::path proj = project("warned.zProj", [](pugi::xml_document& d) {
        pugi::xml_node root = d.child("TemplateInfo");
        root.insert_child_after("Periodic_Tester_Present", root.child("Communication")).text().set("true");
        pugi::xml_node pre = d.select_node("//PreProgrammingProcedure").node();
        pugi::xml_node dtc = pre.prepend_child("Services");
        dtc.append_child("SID").text().set("19H");
    });
    const Run r = flash(proj, ecu, {"--json", "--serial", "SN1"});
    ecu.stop();
    ASSERT_EQ(r.status, 0) << r.out << r.err;

    std::vector<std::string> warnings;
    std::string templateLine;
    std::size_t firstWarning = std::string::npos, firstSegment = std::string::npos, lineNo = 0;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line); ++lineNo) {
        const json event = json::parse(line);
        if (event.at("event") == "warning") {
            warnings.push_back(event.at("text"));
            if (firstWarning == std::string::npos) firstWarning = lineNo;
        }
        if (event.at("event") == "segment" && firstSegment == std::string::npos) firstSegment = lineNo;
        if (event.at("event") == "information" && event.at("text").get<std::string>().rfind("Template values", 0) == 0)
            templateLine = event.at("text");
    }
    ASSERT_EQ(warnings.size(), 2u) << r.out;
    EXPECT_NE(warnings[0].find("the service 19H at /TemplateInfo/PreProgrammingProcedure/Services[1]"),
              std::string::npos) << warnings[0];
    EXPECT_NE(warnings[1].find("Periodic_Tester_Present at /TemplateInfo/Periodic_Tester_Present"), std::string::npos)
        << warnings[1];
    EXPECT_NE(warnings[1].find("did you mean Perodic_Tester_Present?"), std::string::npos) << warnings[1];
    EXPECT_LT(firstWarning, firstSegment) << "warnings come before the job";
    EXPECT_EQ(templateLine, "Template values from \"GW3 Gateway ECU\" of Halvik Automotive (" +
                                (sourceDir() / "examples/Zelvo/ROVADAV/ExistingTempletes/Halvik_Gateway_GW3.zTemp")
                                    .string() +
                                ")");

    bool customerCodeWritten = false;
    for (const std::string& request : physicalRequests(ecu.report())) {
        EXPECT_EQ(request.find(asciiHex("KRV7730")), std::string::npos) << request;
        if (request.find(asciiHex("HLV2041SN1")) != std::string::npos) customerCodeWritten = true;
    }
    EXPECT_TRUE(customerCodeWritten);
}
