#pragma once
// brisa-ecu-sim --doip on a free port, for the client, engine, session and
// end-to-end suites, with the other pieces those share: a port that refuses
// connections and a test CA for TLS.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "e2e/E2eSupport.h"

namespace doiptest {
namespace fs = std::filesystem;

// The simulator as a DoIP entity (TCP and UDP on one free port).
class DoipSim : public e2e::Ecu {
public:
    DoipSim(const fs::path& dir, const nlohmann::json& config = nullptr, std::vector<std::string> extra = {})
        : Ecu(dir, config, std::move(extra), {"--doip", "0"}, "listening on doip 127.0.0.1:") {}
};

// A TCP port on 127.0.0.1 that refuses connections: bound, never listening, held for the test.
class RefusingPort {
public:
    RefusingPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    ~RefusingPort() { ::close(fd_); }
    RefusingPort(const RefusingPort&) = delete;
    RefusingPort& operator=(const RefusingPort&) = delete;
    std::uint16_t port() const { return port_; }

private:
    int fd_;
    std::uint16_t port_ = 0;
};

// In dir, with the openssl command: a test CA (ca.pem), another CA
// (other.pem), and the entity's certificate for 127.0.0.1 signed by the
// first (ecu.pem, ecu.key). Empty when all went well, else the failing command.
inline std::string makeTestCertificates(const fs::path& dir) {
    const auto p = [&](const char* name) { return (dir / name).string(); };
    std::ofstream(p("san.ext")) << "subjectAltName=IP:127.0.0.1\n";
    const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    for (const std::string& cmd :
         {"openssl req -x509 " + ec + " -keyout " + p("ca.key") + " -out " + p("ca.pem") + " -days 2 -subj /CN=BrisaTestCA",
          "openssl req -x509 " + ec + " -keyout " + p("other.key") + " -out " + p("other.pem") +
              " -days 2 -subj /CN=OtherCA",
          "openssl req " + ec + " -keyout " + p("ecu.key") + " -out " + p("ecu.csr") + " -subj /CN=127.0.0.1",
          "openssl x509 -req -in " + p("ecu.csr") + " -CA " + p("ca.pem") + " -CAkey " + p("ca.key") +
              " -CAcreateserial -out " + p("ecu.pem") + " -days 2 -extfile " + p("san.ext")}) {
        const int rc = std::system((cmd + " >/dev/null 2>&1").c_str());
        if (rc != 0) return "failed (" + std::to_string(rc) + "): " + cmd;
    }
    return {};
}

}  // namespace doiptest
