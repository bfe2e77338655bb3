// The simulator's frame log of a demo flash, read back by can-utils and
// against brisa-flash's own message trace.
#include <gtest/gtest.h>

#include <pugixml.hpp>

#include "E2eSupport.h"
#include "isotp/IsoTp.h"

using namespace e2e;
using brisa::isotp::CanFrame;
using nlohmann::json;

namespace {

using Message = std::vector<std::uint8_t>;

// Process needs a full path, as posix_spawn does not look through PATH. The result is empty when
// no folder holds an executable of that name, and the test stops on that.
std::string findInPath(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path ? path : "");
    for (std::string d; std::getline(dirs, d, ':');)
        if (!d.empty() && ::access((fs::path(d) / program).c_str(), X_OK) == 0) return (fs::path(d) / program).string();
    return {};
}

// "(1734681600.123456) vbus0 7E0#0210030000000000" to its interface and frame.
bool parseCandump(const std::string& line, std::string& interface, CanFrame& f) {
    const auto close = line.find(") ");
    // The searches run before their results are checked. Without a ") ", close + 2 wraps round to
    // 1, which does no harm because the test below rejects the line.
    const auto space = line.find(' ', close + 2);
    const auto hash = line.find('#', space);
    if (line.empty() || line[0] != '(' || close == std::string::npos || space == std::string::npos ||
        hash == std::string::npos)
        return false;
    interface = line.substr(close + 2, space - close - 2);
    const std::string id = line.substr(space + 1, hash - space - 1), data = line.substr(hash + 1);
    // An identifier has 3 digits (standard) or 8 (extended), and a frame carries at most 8 bytes,
    // that is 16 digits. The example line has 16 digits and so gives len 8.
    if ((id.size() != 3 && id.size() != 8) || data.size() % 2 || data.size() > 16) return false;
    f = CanFrame{};
    // The number of digits, not the value, decides whether the identifier is extended.
    f.id = static_cast<std::uint32_t>(std::stoul(id, nullptr, 16)) | (id.size() == 8 ? brisa::isotp::kExtendedIdFlag : 0);
    f.len = static_cast<std::uint8_t>(data.size() / 2);
    for (std::size_t i = 0; i < f.len; ++i) f.data[i] = static_cast<std::uint8_t>(std::stoul(data.substr(2 * i, 2), nullptr, 16));
    return true;
}

// The messages carried by the frames of one identifier, put together again.
std::vector<Message> messagesOn(const std::vector<CanFrame>& frames, std::uint32_t id) {
    // The link is used for receiving only. Nothing here collects what it wants to send, so txId
    // merely has to differ from the identifiers under test.
    brisa::isotp::Link link{brisa::isotp::LinkConfig{.txId = 0x7FF, .rxId = id}};
    std::vector<Message> out;
    for (const auto& f : frames) {
        if (f.id != id) continue;
        link.onFrame(f, {});
        // Events are taken after every frame, and a message split over several frames shows up as
        // Received once its last frame is in. Other event kinds are dropped.
        for (auto& e : link.takeEvents())
            if (e.kind == brisa::isotp::EventKind::Received) out.push_back(std::move(e.data));
    }
    return out;
}

// "HH:mm:ss.fff TX 7E0 N XX ... XX  " rows of one direction.
std::vector<Message> traced(const std::string& log, const std::string& direction) {
    std::vector<Message> out;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string time, dir, id;
        std::size_t n = 0;
        // The length is read as a decimal number, while the bytes after it are hex. Lines that
        // lack these four fields are skipped without an error.
        if (!(words >> time >> dir >> id >> n) || dir != direction) continue;
        Message m;
        for (std::string b; words >> b;) m.push_back(static_cast<std::uint8_t>(std::stoul(b, nullptr, 16)));
        // The stated length is checked against the bytes found, so a shortened row is noticed here
        // and not only in the comparison with the frames.
        EXPECT_EQ(m.size(), n) << line;
        out.push_back(std::move(m));
    }
    return out;
}

}  // namespace

TEST(CandumpE2e, DemoFlashLogReadsWithLog2ascAndHoldsEveryTracedMessage) {
    const std::string log2asc = findInPath("log2asc");
    ASSERT_FALSE(log2asc.empty()) << "log2asc not found: scripts/setup installs can-utils";

    TempDir dir;
    const fs::path frames = dir.path() / "frames.log", trace = dir.path() / "trace.log";
    Ecu ecu(dir.path(), nullptr, {"--candump", frames.string()});
    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_file((sourceDir() / "examples/demo/demo.zProj").c_str()));
    // The paths in the demo project are relative to its own folder. The copy is saved elsewhere,
    // so they are made absolute first.
    for (auto n : doc.select_nodes("//ProgrammingFiles/FileInfo/Path"))
        n.node().text().set(fs::weakly_canonical(sourceDir() / "examples/demo" / n.node().text().get()).c_str());
    const fs::path project = dir.path() / "demo.zProj";
    doc.save_file(project.c_str());
    Process flash({(buildDir() / "bin" / "brisa-flash").string(), project.string(), "--seedkey",
                   (buildDir() / "lib" / "libbrisa-demo-seedkey.so").string(), "--log", trace.string()},
                  dir.path() / "flash.out", dir.path() / "flash.err",
                  {{"BRISA_PASSTHRU_PATH", writeVirtualDescriptor(dir.path()).string()},
                   {"BRISA_TEMPLATE_BASE", (sourceDir() / "examples").string()},
                   {"XDG_CONFIG_HOME", (dir.path() / "config").string()},
                   {"XDG_CACHE_HOME", (dir.path() / "cache").string()},
                   {"BRISA_VBUS", ecu.bus()}});
    ASSERT_EQ(flash.wait(), 0) << flash.out() << flash.err();
    // The simulator has to exit before its frame log and report are read, or the counts compared
    // below could come from unfinished files.
    ecu.stop();

    std::vector<CanFrame> logged;
    std::istringstream lines(slurp(frames));
    for (std::string line; std::getline(lines, line);) {
        std::string interface;
        CanFrame f;
        ASSERT_TRUE(parseCandump(line, interface, f)) << line;
        EXPECT_EQ(interface, "vbus0") << line;
        logged.push_back(f);
    }
    const json report = ecu.report();
    const std::size_t received = report.at("frames_received"), sent = report.at("frames_sent");
    // The images hold 49152 + 12288 = 61440 bytes, which takes at least 8778 frames at 7 bytes
    // each, so 1000 is a loose floor.
    EXPECT_GT(received, 1000u) << "two images in frames of at most 7 bytes";
    // The log holds both directions, hence the sum.
    EXPECT_EQ(logged.size(), received + sent);

    Process convert({log2asc, "-I", frames.string(), "-O", (dir.path() / "frames.asc").string(), "vbus0"},
                    dir.path() / "asc.out", dir.path() / "asc.err");
    ASSERT_EQ(convert.wait(), 0) << convert.err();
    std::size_t ascFrames = 0;
    std::istringstream asc(slurp(dir.path() / "frames.asc"));
    // The comparison adds 1 for each line with " Rx " and 0 for the rest. The simulator's own
    // answers count as well, since the total is compared with all logged frames.
    for (std::string line; std::getline(asc, line);) ascFrames += line.find(" Rx ") != std::string::npos;
    EXPECT_EQ(ascFrames, logged.size()) << "every line is a frame of vbus0 to log2asc";

    // The trace is message-level; the log must carry exactly those requests and
    // every answer the trace shows, in order.
    const std::string text = slurp(trace);
    const auto requests = traced(text, "TX");
    // Two empty lists would compare equal below, so an empty trace has to fail here.
    ASSERT_FALSE(requests.empty()) << text;
    EXPECT_EQ(messagesOn(logged, 0x7E0), requests);
    const auto answers = messagesOn(logged, 0x7E8);
    // The position only moves forward, which checks the order. It also steps past each match, so
    // two equal answers in the trace need two in the log. Answers that only the log holds are
    // passed over.
    std::size_t at = 0;
    for (const auto& a : traced(text, "RX")) {
        while (at < answers.size() && answers[at] != a) ++at;
        ASSERT_LT(at, answers.size()) << "a traced answer is not in the frame log";
        ++at;
    }
}
