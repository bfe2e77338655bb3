#pragma once
// An engine wired to a scripted ECU, the link's simulated clock and a recording
// notifier, with everything it raises collected in order.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "engine/ServiceHandlers.h"
#include "engine/Settings.h"
#include "engine/UDSNavigator.h"
#include "engine/VehicleLink.h"
#include "platform/Notifier.h"
#include "project/XMLFileOperation.h"
#include "tests/engine/ScriptedLink.h"

namespace UDSClientAccess {

// Readable in a failed expectation.
inline void PrintTo(const JobOutcome& o, std::ostream* os) {
    static const char* const results[] = {"Flashed", "Failed", "Aborted", "NotRun"};
    *os << "{" << results[static_cast<int>(o.result)] << ", stage \"" << o.stage << "\", service ";
    if (o.service) *os << std::hex << int(*o.service) << std::dec; else *os << "-";
    *os << ", request";
    for (std::uint8_t b : o.request) *os << ' ' << std::hex << int(b) << std::dec;
    *os << ", nrc ";
    if (o.nrc) *os << std::hex << int(*o.nrc) << std::dec; else *os << "-";
    *os << " \"" << o.nrcText << "\", link \"" << o.linkError << "\"}";
}

}  // namespace UDSClientAccess

namespace enginetest {

using namespace UDSClientAccess;

// The defaulted comparison lets tests compare whole vectors of lines with literals.
struct Line {
    std::string text;
    std::uint8_t status;
    bool operator==(const Line&) const = default;
};

// Lets GoogleTest print a line in a failure message. The status is cast to int because a
// std::uint8_t would be printed as a character.
inline std::ostream& operator<<(std::ostream& os, const Line& l) {
    return os << "{\"" << l.text << "\", " << int(l.status) << "}";
}

// One service element: SID, a process name and the given children.
inline std::string service(const std::string& sid, const std::string& body, const std::string& name = "Step") {
    // The body goes in unescaped, so it can hold child elements; text with special characters must
    // be escaped by the caller.
    return "<Services><SID>" + sid + "</SID><Service_Process_Name>" + name + "</Service_Process_Name>" + body +
           "</Services>";
}

// The used flag is text, so a test can also pass "false" or a malformed value. Bytes appear in the
// order given, without sorting by index.
inline std::string optionalBytes(const std::vector<std::pair<int, std::string>>& bytes, const char* used = "true") {
    std::string xml = std::string("<OptionalBytes><Used>") + used + "</Used>";
    for (const auto& [index, value] : bytes)
        xml += "<Byte><Index>" + std::to_string(index) + "</Index><Value>" + value + "</Value></Byte>";
    return xml + "</OptionalBytes>";
}

class EngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        brisa::platform::setNotifier(&notes);
        ZelvoBrisa::XMLFileOperation::Customercode.reset();
        ZelvoBrisa::XMLFileOperation::number_checking = 0;
        ZelvoBrisa::XMLFileOperation::partAddress_Ptr = 0;
        ZelvoBrisa::XMLFileOperation::lenght_of_number = 0;
        ZelvoBrisa::XMLFileOperation::portNumber.reset();
        ZelvoBrisa::XMLFileOperation::hardwareNumber.reset();

        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        folder = std::filesystem::temp_directory_path() /
                 ("brisa-engine-" + std::to_string(::getpid()) + "-" + info->test_suite_name() + "-" + info->name());
        std::filesystem::remove_all(folder);
        std::filesystem::create_directories(folder);
        ::setenv("XDG_CACHE_HOME", (folder / "cache").c_str(), 1);

        nav.ProcessingResults += [this](const std::string& text, std::uint8_t status) {
            std::lock_guard lock(mutex);
            lines.push_back({text, status});
        };
        nav.InformationBox += [this](const std::string& text) {
            std::lock_guard lock(mutex);
            infos.push_back(text);
        };
        nav.TraceBox += [this](const TraceRecord& record) {
            std::lock_guard lock(mutex);
            traces.push_back(record);
        };
        nav.ProgressChanged += [this] { ++progressEvents; };
        nav.JobFinished += [this](JobOutcome outcome) {
            std::lock_guard lock(mutex);
            finished.push_back(outcome);
        };
    }

    void TearDown() override {
        nav.WaitForJob();
        brisa::platform::setNotifier(nullptr);
        ::unsetenv("BRISA_SEEDKEY_MASK");
        std::filesystem::remove_all(folder);
    }

    // A document holding one service element, as the dispatcher hands it over.
    static pugi::xml_document doc(const std::string& xml) {
        pugi::xml_document d;
        EXPECT_TRUE(d.load_string(xml.c_str())) << xml;
        return d;
    }

    // Runs the service elements in xml (several Services elements) as one procedure.
    UDSResponse procedure(const std::string& xml) {
        // The service nodes are only handles into this document, so it is a member that outlives
        // the call. Resetting it invalidates the nodes of the previous procedure.
        procedureDoc_.reset();
        // XML allows a single root element, so the sibling Services elements are wrapped in one.
        EXPECT_TRUE(procedureDoc_.load_string(("<P>" + xml + "</P>").c_str())) << xml;
        ServiceList list;
        for (pugi::xml_node s : procedureDoc_.child("P").children("Services")) list.push_back(s);
        return nav.programming(list);
    }

    // Returns a copy made under the lock, so a test can inspect it while a job still adds lines.
    // The two trace getters work the same way.
    std::vector<std::string> lineTexts() const {
        std::lock_guard lock(mutex);
        std::vector<std::string> out;
        for (const auto& l : lines) out.push_back(l.text);
        return out;
    }
    std::vector<std::string> traceTags() const {
        std::lock_guard lock(mutex);
        std::vector<std::string> out;
        for (const auto& t : traces) out.push_back(t.tag);
        return out;
    }
    std::vector<TraceRecord> tracesTagged(const std::string& tag) const {
        std::lock_guard lock(mutex);
        std::vector<TraceRecord> out;
        for (const auto& t : traces)
            if (t.tag == tag) out.push_back(t);
        return out;
    }
    std::filesystem::path writeFile(const std::string& name, const Bytes& bytes) const {
        const auto path = folder / name;
        // The temporary stream closes at the end of the statement, so the engine can open the file
        // at once.
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        return path;
    }

    ScriptedLink link;
    SimClock& clock = link.clock;  // the engine's and the link's time
    brisa::platform::RecordingNotifier notes;
    std::filesystem::path folder;
    mutable std::mutex mutex;
    std::vector<Line> lines;
    std::vector<std::string> infos;
    std::vector<TraceRecord> traces;
    std::vector<JobOutcome> finished;
    std::atomic<int> progressEvents{0};
    UDSNavigator nav{link, link, clock};  // last: it joins its job thread before the rest goes

private:
    pugi::xml_document procedureDoc_;
};

}  // namespace enginetest
