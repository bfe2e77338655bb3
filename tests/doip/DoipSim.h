/*
 * Starts the simulator as a child process and returns from the constructor only once its listening
 * port has been read from standard output. stop() ends the process once and keeps the exit status,
 * and the destructor calls it too. report() and region() read files that appear when the simulator
 * exits, so call stop() before either.
 */
#pragma once
// brisa-ecu-sim --doip on a free port, for the client and engine suites.
#include <nlohmann/json.hpp>

#include "e2e/E2eSupport.h"

namespace doiptest {
namespace fs = std::filesystem;

class DoipSim {
public:
    DoipSim(const fs::path& dir, const nlohmann::json& config = nullptr, std::vector<std::string> extra = {})
        : outDir_(dir / "ecu") {
        fs::create_directories(outDir_);
        std::vector<std::string> argv = {(e2e::buildDir() / "bin" / "brisa-ecu-sim").string(), "--doip", "0", "--out",
                                         outDir_.string()};
        if (!config.is_null()) {
            const fs::path cfg = dir / "ecu-config.json";
            // The temporary stream is closed at the end of this statement, so the file is complete
            // before the process starts.
            std::ofstream(cfg) << config.dump(2);
            argv.insert(argv.end(), {"--config", cfg.string()});
        }
        argv.insert(argv.end(), extra.begin(), extra.end());
        proc_ = std::make_unique<e2e::Process>(argv, dir / "ecu.out", dir / "ecu.err");
        const std::string prefix = "listening on doip 127.0.0.1:";
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10 * BRISA_TEST_SLOWDOWN);
        while (std::chrono::steady_clock::now() < deadline) {
            const std::string out = proc_->out();
            // The newline is needed too: a partly written line ending in "451" would otherwise
            // parse as port 451 when 45123 was coming.
            if (out.rfind(prefix, 0) == 0 && out.find('\n') != std::string::npos) {
                port_ = static_cast<std::uint16_t>(std::stoi(out.substr(prefix.size())));
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // After this throw ~DoipSim does not run; only the members are destroyed.
        throw std::runtime_error("brisa-ecu-sim --doip did not start: " + proc_->err());
    }
    ~DoipSim() { stop(); }
    // Ends the simulator; it writes memory and report on the way out.
    int stop() {
        if (!stopped_) {
            proc_->signal(SIGTERM);
            status_ = proc_->wait();
            stopped_ = true;
        }
        return status_;
    }
    std::uint16_t port() const { return port_; }
    nlohmann::json report() const { return nlohmann::json::parse(e2e::slurp(outDir_ / "report.json")); }
    std::string region(const std::string& name) const { return e2e::slurp(outDir_ / name); }
    std::string err() const { return proc_->err(); }

private:
    fs::path outDir_;
    std::unique_ptr<e2e::Process> proc_;
    std::uint16_t port_ = 0;
    bool stopped_ = false;
    int status_ = -1;
};

}  // namespace doiptest
