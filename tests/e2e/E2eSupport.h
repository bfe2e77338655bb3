#pragma once
// Real processes on the real TCP bus: a simulated ECU, a PassThru descriptor
// for the virtual device, and brisa-flash runs with their output and status.
#include <signal.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <pugixml.hpp>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace e2e {
namespace fs = std::filesystem;

inline fs::path buildDir() {
    // The environment variable wins over the path fixed at compile time.
    const char* b = std::getenv("BRISA_BUILD_DIR");
    return b ? b : BRISA_TEST_BUILD_DIR;
}
inline fs::path sourceDir() { return BRISA_TEST_SOURCE_DIR; }

// A file that cannot be opened gives an empty string instead of an error. Polling relies on this,
// since output may be read before the child has created its file.
inline std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

class TempDir {
public:
    TempDir() {
        // mkdtemp writes the final name over the X's, so it needs a writable buffer.
        std::string tmpl = (fs::temp_directory_path() / "brisa-e2e.XXXXXX").string();
        if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
        path_ = tmpl;
    }
    ~TempDir() {
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// A child process with stdout and stderr in files.
class Process {
public:
    Process(const std::vector<std::string>& argv, const fs::path& outFile, const fs::path& errFile,
            const std::map<std::string, std::string>& env = {})
        : out_(outFile), err_(errFile) {
        std::vector<std::string> envs;
        for (char** e = environ; *e; ++e) {
            std::string kv = *e;
            // An inherited variable that env overrides is left out, as otherwise the child would
            // get the name twice and could read the old value.
            if (!env.count(kv.substr(0, kv.find('=')))) envs.push_back(kv);
        }
        for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
        // These arrays point into the strings of argv and envs, so neither may change before
        // posix_spawn returns. Both end with a null pointer, as exec requires.
        std::vector<char*> args, envp;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        for (auto& e : envs) envp.push_back(e.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&fa, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // posix_spawn does not search PATH, so argv[0] must be a usable path.
        const int rc = posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), envp.data());
        posix_spawn_file_actions_destroy(&fa);
        if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
    }
    ~Process() {
        // After a wait the system may give the pid to another process, so only a child not yet
        // waited for is killed. The wait that follows reaps it.
        if (pid_ > 0 && !waited_) {
            ::kill(pid_, SIGKILL);
            wait();
        }
    }
    void signal(int sig) { ::kill(pid_, sig); }
    // Exit status, or 128 + signal number.
    int wait() {
        // A child can be reaped only once, so later calls return the stored status.
        if (waited_) return status_;
        int st = 0;
        waitpid(pid_, &st, 0);
        waited_ = true;
        // A child ended by SIGKILL (9) gives 137.
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return status_;
    }
    std::string out() const { return slurp(out_); }
    std::string err() const { return slurp(err_); }
    pid_t pid() const { return pid_; }

private:
    fs::path out_, err_;
    pid_t pid_ = -1;
    bool waited_ = false;
    int status_ = -1;
};

// brisa-ecu-sim on a free port, writing memory and report to dir/ecu.
class Ecu {
public:
    Ecu(const fs::path& dir, const nlohmann::json& config = nullptr, std::vector<std::string> extra = {})
        : Ecu(dir, config, std::move(extra), {"--port", "0"}, "listening on 127.0.0.1:") {}

protected:
    // endpoint: the options that choose where it listens; announced: the start of the line that gives its port;
    // launcher: a command line that runs the simulator (a namespace, say).
    Ecu(const fs::path& dir, const nlohmann::json& config, std::vector<std::string> extra,
        const std::vector<std::string>& endpoint, const std::string& announced,
        std::vector<std::string> launcher = {})
        : outDir_(dir / "ecu") {
        fs::create_directories(outDir_);
        std::vector<std::string> argv = std::move(launcher);
        argv.push_back((buildDir() / "bin" / "brisa-ecu-sim").string());
        argv.insert(argv.end(), endpoint.begin(), endpoint.end());
        argv.insert(argv.end(), {"--out", outDir_.string()});
        if (!config.is_null()) {
            const fs::path cfg = dir / "ecu-config.json";
            std::ofstream(cfg) << config.dump(2);
            argv.insert(argv.end(), {"--config", cfg.string()});
        }
        argv.insert(argv.end(), extra.begin(), extra.end());
        proc_ = std::make_unique<Process>(argv, dir / "ecu.out", dir / "ecu.err");
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10 * BRISA_TEST_SLOWDOWN);
        while (std::chrono::steady_clock::now() < deadline) {
            const std::string out = proc_->out();
            const auto at = out.find(announced);
            if (at != std::string::npos && out.find('\n', at) != std::string::npos) {
                port_ = std::stoi(out.substr(at + announced.size()));
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        throw std::runtime_error("brisa-ecu-sim did not start: " + proc_->err());
    }

public:
    // Ends the simulator; it writes its memory and report on the way out.
    int stop() {
        if (!stopped_) {
            proc_->signal(SIGTERM);
            status_ = proc_->wait();
            stopped_ = true;
        }
        return status_;
    }
    ~Ecu() { stop(); }
    std::uint16_t port() const { return static_cast<std::uint16_t>(port_); }
    std::string bus() const { return "127.0.0.1:" + std::to_string(port_); }
    nlohmann::json report() const { return nlohmann::json::parse(slurp(outDir_ / "report.json")); }
    std::string region(const std::string& name) const { return slurp(outDir_ / name); }
    std::string err() const { return proc_->err(); }
    // Bytes of ECU memory from address on.
    std::string memory(std::uint32_t address, std::size_t length) const {
        for (const auto& e : fs::directory_iterator(outDir_)) {
            const std::string name = e.path().filename().string();
            if (name.rfind("region_", 0) != 0) continue;
            const std::uint32_t start = static_cast<std::uint32_t>(std::stoul(name.substr(7, 8), nullptr, 16));
            const std::string bytes = slurp(e.path());
            if (address >= start && address - start + length <= bytes.size()) return bytes.substr(address - start, length);
        }
        return {};
    }

private:
    fs::path outDir_;
    std::unique_ptr<Process> proc_;
    int port_ = 0;
    bool stopped_ = false;
    int status_ = -1;
};

// A folder with a descriptor for the virtual PassThru library, for
// BRISA_PASSTHRU_PATH. With a bus, the device is named after it and opens it
// by name (DEVICE_NAME), so several can live in one folder.
inline fs::path writeVirtualDescriptor(const fs::path& dir, const std::string& name = "J2534",
                                       const std::string& bus = "") {
    const fs::path folder = dir / "passthru";
    fs::create_directories(folder);
    nlohmann::json d = {{"NAME", name},
                        {"VENDOR", "Brisa virtual vehicle"},
                        {"FUNCTION_LIB", (buildDir() / "lib" / "libbrisa-vpassthru.so").string()},
                        {"CAN", 1},
                        {"ISO15765", 1}};
    if (!bus.empty()) d["DEVICE_NAME"] = bus;
    std::ofstream(folder / (name == "J2534" ? std::string("virtual.json") : name + ".json")) << d.dump(2);
    return folder;
}

// An Intel HEX text with every data record from offset 0x1000 on changed by key (the
// part-number record left alone) and its checksum made right again, so the
// file loads as a different image.
inline std::string alteredIntelHex(const std::string& text, unsigned key = 0x5A) {
    std::istringstream in(text);
    std::string out;
    for (std::string line; std::getline(in, line);) {
        // Byte i of the record begins at character 1 + 2i, after the colon: 0 is the count, 1 and
        // 2 the offset, 3 the type, and data starts at 4.
        const auto byteAt = [&](std::size_t i) {
            return static_cast<unsigned>(std::stoul(line.substr(1 + 2 * i, 2), nullptr, 16));
        };
        const unsigned count = byteAt(0), offset = byteAt(1) << 8 | byteAt(2), type = byteAt(3);
        if (type == 0 && offset >= 0x1000) {
            std::string record = ":";
            unsigned sum = 0;
            char hex[3];
            // The loop stops short of the old checksum, which is worked out anew below.
            for (unsigned i = 0; i < 4 + count; ++i) {
                const unsigned b = i < 4 ? byteAt(i) : (byteAt(i) ^ key) & 0xFF;
                sum += b;
                std::snprintf(hex, sizeof hex, "%02X", b);
                record += hex;
            }
            // The checksum brings the record's sum to 0 modulo 256: a sum of 0x1F4 gives 0x100 -
            // 0xF4 = 0x0C. The outer mask turns 0x100 into 0 when the low byte of the sum is 0.
            std::snprintf(hex, sizeof hex, "%02X", (0x100 - (sum & 0xFF)) & 0xFF);
            line = record + hex;
        }
        out += line + "\n";
    }
    return out;
}

// Lists library as trusted for XDG_CONFIG_HOME=configHome, as an operator
// does with brisa-flash --trust (a station's seed-key library must be).
inline void trustLibrary(const fs::path& configHome, const fs::path& library) {
    fs::create_directories(configHome);
    Process p({(buildDir() / "bin" / "brisa-flash").string(), "--trust", library.string()}, configHome / "trust.out",
              configHome / "trust.err", {{"XDG_CONFIG_HOME", configHome.string()}});
    if (p.wait() != 0) throw std::runtime_error("brisa-flash --trust " + library.string() + ": " + p.out() + p.err());
}

// The demo project with absolute flash file paths, changed by edit, saved
// as dir/name.
inline fs::path writeDemoProject(const fs::path& dir, const std::string& name,
                                 const std::function<void(pugi::xml_document&)>& edit = {}) {
    pugi::xml_document doc;
    if (!doc.load_file((sourceDir() / "examples/demo/demo.zProj").c_str()))
        throw std::runtime_error("cannot read the demo project");
    for (auto n : doc.select_nodes("//ProgrammingFiles/FileInfo/Path")) {
        const std::string rel = n.node().text().get();
        n.node().text().set(fs::weakly_canonical(sourceDir() / "examples/demo" / rel).c_str());
    }
    if (edit) edit(doc);
    const fs::path p = dir / name;
    doc.save_file(p.c_str());
    return p;
}

}  // namespace e2e
