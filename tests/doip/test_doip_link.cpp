// DoIP on a real broadcast domain instead of loopback: brisa-ecu-sim --doip
// in a network namespace of its own at one end of a veth pair, the tester
// here at the other end with another address of the subnet. Discovery by
// broadcast, the announcements of an entity coming up, and whole flashes by
// brisa-flash to the entity's own address. Without namespaces: the entity
// on another loopback address serves that one alone.
//
// The namespace is held by a process that dies with this test (a parent-death
// signal), so the namespace and both ends of the link go even when the test
// is killed; names and the subnet are chosen per run. Without root, the
// tools or the kernel's namespaces and veth links, the tests skip.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <pugixml.hpp>

#include <future>

#include "DoipSim.h"
#include "vehicle/doip/DoipClient.h"

using namespace brisa::vehicle::doip;
using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// The tool's full path (the test starts programs without a PATH search); empty when missing.
std::string tool(const char* name) {
    for (const char* dir : {"/usr/sbin", "/usr/bin", "/sbin", "/bin"})
        if (const fs::path p = fs::path(dir) / name; ::access(p.c_str(), X_OK) == 0) return p.string();
    return {};
}

std::string joined(const std::vector<std::string>& argv) {
    std::string text;
    for (const auto& a : argv) text += (text.empty() ? "" : " ") + a;
    return text;
}

// Runs argv to its end: empty when it succeeded, else the command and what it said.
std::string run(const fs::path& dir, const std::vector<std::string>& argv, std::string* out = nullptr) {
    e2e::Process p(argv, dir / "tool.out", dir / "tool.err");
    const int status = p.wait();
    if (out) *out = p.out();
    if (status == 0) return {};
    return joined(argv) + " (status " + std::to_string(status) + "): " + p.err();
}

std::string netnsOf(pid_t pid) {
    std::error_code ec;
    return fs::read_symlink("/proc/" + std::to_string(pid) + "/ns/net", ec).string();
}

bool exited(pid_t pid) {
    const std::string stat = e2e::slurp("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    return close == std::string::npos || stat.compare(close, 3, ") Z") == 0;
}

// A veth pair: this end (the tester's) here, the other end in a fresh network
// namespace for the entity. As plain `ip addr add` leaves it, the tester's
// address has no broadcast address set; the entity's link is its default route.
class Link {
public:
    explicit Link(const fs::path& dir) : dir_(dir) {
        if (::geteuid() != 0) {
            skip_ = "network namespaces and veth links need root";
            return;
        }
        for (const char* name : {"ip", "setpriv", "unshare", "nsenter"}) {
            tools_[name] = tool(name);
            if (tools_[name].empty()) {
                skip_ = std::string("no ") + name + " command (iproute2, util-linux)";
                return;
            }
        }
        // The holder: its namespace lives as long as it does, and it dies with this process.
        holder_ = std::make_unique<e2e::Process>(
            std::vector<std::string>{tools_["setpriv"], "--pdeathsig", "KILL", tools_["unshare"], "--net", "--",
                                     "sleep", "infinity"},
            dir / "holder.out", dir / "holder.err");
        const std::string ours = netnsOf(::getpid());
        const auto deadline = std::chrono::steady_clock::now() + 5s * BRISA_TEST_SLOWDOWN;
        while (netnsOf(holder_->pid()).empty() || netnsOf(holder_->pid()) == ours) {
            if (exited(holder_->pid()) || std::chrono::steady_clock::now() > deadline) {
                skip_ = "no network namespace of its own: " + holder_->err();
                holder_.reset();
                return;
            }
            std::this_thread::sleep_for(10ms);
        }
        const std::string tag = std::to_string(::getpid());
        testerIf_ = "bdt" + tag;
        entityIf_ = "bde" + tag;
        if (const std::string why = run(dir, {tools_["ip"], "link", "add", testerIf_, "type", "veth", "peer", "name",
                                              entityIf_, "netns", std::to_string(holder_->pid())});
            !why.empty()) {
            skip_ = "no veth link: " + why;
            holder_.reset();
            return;
        }
        linked_ = true;
        const std::string subnet = freeSubnet();
        testerIp_ = subnet + ".1";
        entityIp_ = subnet + ".2";
        const std::vector<std::string> in = inside();
        const auto withIn = [&](std::vector<std::string> argv) {
            argv.insert(argv.begin(), in.begin(), in.end());
            return argv;
        };
        for (const auto& argv : {
                 std::vector<std::string>{tools_["ip"], "addr", "add", testerIp_ + "/24", "dev", testerIf_},
                 std::vector<std::string>{tools_["ip"], "link", "set", testerIf_, "up"},
                 withIn({tools_["ip"], "link", "set", "lo", "up"}),
                 withIn({tools_["ip"], "addr", "add", entityIp_ + "/24", "brd", "+", "dev", entityIf_}),
                 withIn({tools_["ip"], "link", "set", entityIf_, "up"}),
                 withIn({tools_["ip"], "route", "add", "default", "dev", entityIf_}),
             }) {
            if (const std::string why = run(dir, argv); !why.empty()) {
                failed_ = why;
                return;
            }
        }
    }
    ~Link() {
        // Deleting one end deletes both at once; the namespace goes with its holder.
        if (linked_) run(dir_, {tools_["ip"], "link", "del", testerIf_});
        holder_.reset();
    }
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;

    const std::string& skip() const { return skip_; }
    const std::string& failed() const { return failed_; }
    const std::string& testerIf() const { return testerIf_; }
    const std::string& testerIp() const { return testerIp_; }
    const std::string& entityIp() const { return entityIp_; }
    // The start of a command line that runs a program in the entity's
    // namespace, killed when this test dies.
    std::vector<std::string> inside() const {
        return {tools_.at("setpriv"), "--pdeathsig", "KILL", tools_.at("nsenter"),
                "--net=/proc/" + std::to_string(holder_->pid()) + "/ns/net", "--"};
    }

private:
    // A /24 of 10.213.0.0/16 that no interface of this host uses, from the pid on.
    std::string freeSubnet() const {
        std::string addresses;
        run(dir_, {tools_.at("ip"), "-4", "-o", "addr", "show"}, &addresses);
        for (int i = 0; i < 254; ++i) {
            const std::string subnet = "10.213." + std::to_string(1 + (::getpid() + i) % 254);
            if (addresses.find(" " + subnet + ".") == std::string::npos) return subnet;
        }
        return "10.213.254";
    }

    fs::path dir_;
    std::map<std::string, std::string> tools_;
    std::unique_ptr<e2e::Process> holder_;
    bool linked_ = false;
    std::string skip_, failed_;
    std::string testerIf_, entityIf_, testerIp_, entityIp_;
};

// brisa-ecu-sim --doip on every address of the entity's namespace, at the DoIP port.
class EntityOnLink : public e2e::Ecu {
public:
    EntityOnLink(const Link& link, const fs::path& dir, const json& config)
        : Ecu(dir, config, {"--doip-address", "0.0.0.0"}, {"--doip", std::to_string(kPort)},
              "listening on doip 0.0.0.0:", link.inside()) {}
};

// A UDP port of this host that is free now.
std::uint16_t freeUdpPort() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    socklen_t len = sizeof a;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

class DoipLink : public ::testing::Test {
protected:
    void SetUp() override {
        link_ = std::make_unique<Link>(dir_.path());
        if (!link_->skip().empty()) GTEST_SKIP() << link_->skip();
        ASSERT_EQ(link_->failed(), "");
    }
    e2e::TempDir dir_;
    std::unique_ptr<Link> link_;
};

}  // namespace

// The entity announces itself to the limited broadcast when it comes up, and
// answers an identification request broadcast on the tester's interface;
// both name it by its own address on the link, not loopback.
TEST_F(DoipLink, AnnouncementsAndBroadcastDiscoveryFindTheEntityAtItsAddress) {
    const Link& link = *link_;
    const std::uint16_t listenPort = freeUdpPort();
    std::string heardWhy;
    auto heard = std::async(std::launch::async, [&] {
        return listenForAnnouncements(listenPort, 2000ms + 1000ms * BRISA_TEST_SLOWDOWN, heardWhy);
    });
    std::this_thread::sleep_for(200ms);  // listening before the entity comes up
    EntityOnLink sim(link, dir_.path() / "sim",
                     {{"doip",
                       {{"vin", "WBRISALINK0000001"},
                        {"logical_address", "1010"},
                        {"announce_to", "255.255.255.255:" + std::to_string(listenPort)}}}});
    const auto announced = heard.get();
    ASSERT_EQ(announced.size(), 1u) << heardWhy << "\n" << sim.err();
    EXPECT_EQ(announced[0].address, link.entityIp());
    EXPECT_EQ(announced[0].port, kPort);
    EXPECT_EQ(announced[0].vin, "WBRISALINK0000001");
    EXPECT_EQ(announced[0].logicalAddress, 0x1010);

    std::string why;
    const auto found = discover("", link.testerIf(), kPort, 500ms + 500ms * BRISA_TEST_SLOWDOWN, why);
    ASSERT_EQ(found.size(), 1u) << why << "\n" << sim.err();
    EXPECT_EQ(found[0].address, link.entityIp());
    EXPECT_EQ(found[0].port, kPort);
    EXPECT_EQ(found[0].vin, "WBRISALINK0000001");

    // And the connection to the address found.
    DoipSettings s;
    s.address = found[0].address;
    DoipClient c;
    ASSERT_TRUE(c.connect(s, why)) << why;
    const std::uint8_t tp[] = {0x3E, 0x00};
    ASSERT_TRUE(c.send(tp, sizeof tp)) << c.lastError();
    std::uint8_t answer[8];
    std::size_t n = 0;
    ASSERT_TRUE(c.read(answer, sizeof answer, n, 2000)) << c.lastError();
    EXPECT_EQ(std::vector<std::uint8_t>(answer, answer + n), (std::vector<std::uint8_t>{0x7E, 0x00}));
    c.disconnect();

    sim.stop();
    const json report = sim.report();
    EXPECT_EQ(report["doip"]["announcements_sent"], 3) << sim.err();
    EXPECT_EQ(report["doip"]["identification_requests"], 1);
}

// brisa-flash flashes the demo images into the entity, once at the address
// the project names and once at the address broadcast discovery finds.
TEST_F(DoipLink, BrisaFlashFlashesTheEntityAtItsAddressAndByDiscovery) {
    const Link& link = *link_;
    struct Case {
        const char* what;
        std::function<void(pugi::xml_node doip)> edit;
    };
    const Case cases[] = {
        {"Address", [&](pugi::xml_node d) { d.child("Address").text().set(link.entityIp().c_str()); }},
        {"Discover on the interface",
         [&](pugi::xml_node d) {
             d.remove_child("Address");
             d.append_child("Discover").text().set(link.testerIf().c_str());
         }},
    };
    const auto oracle = [&](const char* name, const char* format) {
        const fs::path out = dir_.path() / (std::string(name) + ".bin");
        const std::string cmd = "objcopy -I " + std::string(format) + " -O binary --gap-fill 0xff " +
                                (e2e::sourceDir() / "examples/images" / name).string() + " " + out.string();
        EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
        return e2e::slurp(out);
    };
    const std::string code = oracle("demo_code.hex", "ihex");
    const std::string data = oracle("demo_data.s19", "srec");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path caseDir = dir_.path() / c.what;
        fs::create_directories(caseDir);
        EntityOnLink sim(link, caseDir / "sim", nullptr);

        pugi::xml_document doc;
        ASSERT_TRUE(doc.load_file((e2e::sourceDir() / "examples/demo/demo-doip.zProj").c_str()));
        for (auto n : doc.select_nodes("//ProgrammingFiles/FileInfo/Path"))
            n.node().text().set(
                fs::weakly_canonical(e2e::sourceDir() / "examples/demo" / n.node().text().get()).c_str());
        c.edit(doc.document_element().child("DoIP"));
        const fs::path project = caseDir / "link.zProj";
        doc.save_file(project.c_str());

        e2e::Process flash({(e2e::buildDir() / "bin" / "brisa-flash").string(), project.string(), "--seedkey",
                            (e2e::buildDir() / "lib" / "libbrisa-demo-seedkey.so").string()},
                           caseDir / "flash.out", caseDir / "flash.err",
                           {{"BRISA_TEMPLATE_BASE", (e2e::sourceDir() / "examples").string()},
                            {"XDG_CONFIG_HOME", (caseDir / "config").string()},
                            {"XDG_CACHE_HOME", (caseDir / "cache").string()},
                            {"BRISA_PASSTHRU_PATH", (caseDir / "no-passthru").string()}});
        const int status = flash.wait();
        sim.stop();
        ASSERT_EQ(status, 0) << flash.out() << flash.err() << sim.err();
        EXPECT_NE(flash.out().find("Outcome: success"), std::string::npos) << flash.out();
        EXPECT_EQ(sim.region("region_00010000.bin").substr(0, code.size()), code);
        EXPECT_EQ(sim.region("region_00090000.bin").substr(0, data.size()), data);
        EXPECT_EQ(sim.report()["doip"]["routing_activations"], 1);
    }
}

// Without namespaces: on another loopback address the entity serves that
// address alone, TCP and UDP, and its first line names it.
TEST(DoipEntityAddress, TheEntityServesTheAddressItIsGivenAndNoOther) {
    // The same port on 127.0.0.1 is held here, TCP refusing and UDP silent:
    // the simulators of other suites listen there, at ports of their own.
    std::unique_ptr<doiptest::RefusingPort> tcp;
    int udp = -1;
    for (int attempt = 0; attempt < 20 && udp < 0; ++attempt) {
        tcp = std::make_unique<doiptest::RefusingPort>();
        udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(tcp->port());
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(udp, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(udp);
            udp = -1;
        }
    }
    ASSERT_GE(udp, 0) << "no port free on 127.0.0.1 for both TCP and UDP";
    const std::string port = std::to_string(tcp->port());
    struct OnAddress : e2e::Ecu {
        OnAddress(const fs::path& dir, const std::string& port)
            : Ecu(dir, nullptr, {"--doip-address", "127.0.0.2"}, {"--doip", port}, "listening on doip 127.0.0.2:") {}
    };
    e2e::TempDir dir;
    OnAddress sim(dir.path(), port);
    ASSERT_EQ(sim.port(), tcp->port());
    std::string why;
    EXPECT_EQ(discover("127.0.0.2", "", sim.port(), 300ms * BRISA_TEST_SLOWDOWN, why).size(), 1u) << why;
    EXPECT_TRUE(discover("127.0.0.1", "", sim.port(), 300ms, why).empty());
    DoipSettings s;
    s.port = sim.port();
    DoipClient c;
    s.address = "127.0.0.1";
    EXPECT_FALSE(c.connect(s, why));
    EXPECT_NE(why.find("cannot connect to 127.0.0.1:" + port), std::string::npos) << why;
    s.address = "127.0.0.2";
    EXPECT_TRUE(c.connect(s, why)) << why;
    c.disconnect();
    ::close(udp);
}
