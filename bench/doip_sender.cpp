// doip_sender: the least a DoIP tester must do to download an image into
// brisa-ecu-sim --doip, the yardstick of bench/doip.sh. Raw ISO 13400-2 on
// one TCP socket, none of Brisa's DoIP client: routing activation, a physical
// Tester Present (so the simulator's report tells its jobs from brisa-flash's),
// default, extended and programming session, security access with the demo key,
// RequestDownload, TransferData blocks of the size the ECU grants back to
// back (each sent whole in one write once the previous one is answered; no
// pause), RequestTransferExit and the default session again. Each diagnostic message waits for the
// entity's acknowledgement and the ECU's answer, as a tester must.
//
//   doip_sender HOST:PORT IMAGE.bin ADDRESS [TESTER_ADDRESS]
//
// Prints "transfer_ms N blocks N" on stdout: the time from the first block
// sent to the last block's answer, on the sender's clock.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "seedkey/DemoKey.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint8_t kVersion = 0x02;
constexpr std::uint16_t kActivationRequest = 0x0005, kActivationResponse = 0x0006, kAliveRequest = 0x0007,
                        kAliveResponse = 0x0008, kDiagnostic = 0x8001, kDiagnosticAck = 0x8002,
                        kDiagnosticNack = 0x8003, kGenericNack = 0x0000;

int sock = -1;
Bytes inbox;
std::size_t inboxStart = 0;
std::uint16_t tester = 0x0E00, ecu = 0;

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "doip_sender: %s\n", what.c_str());
    std::exit(1);
}

void put16(Bytes& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}

void put32(Bytes& out, std::uint32_t v) {
    for (int i = 3; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

std::uint16_t get16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }

void writeAll(const Bytes& b) {
    for (std::size_t done = 0; done < b.size();) {
        const ssize_t n = ::send(sock, b.data() + done, b.size() - done, MSG_NOSIGNAL);
        if (n <= 0) die("the entity closed the connection");
        done += static_cast<std::size_t>(n);
    }
}

// A DoIP header for a payload of that many bytes, as the start of out.
void header(Bytes& out, std::uint16_t type, std::size_t payload) {
    out.clear();
    out.push_back(kVersion);
    out.push_back(static_cast<std::uint8_t>(~kVersion));
    put16(out, type);
    put32(out, static_cast<std::uint32_t>(payload));
}

struct Message {
    std::uint16_t type = 0;
    Bytes payload;
};

// The next whole DoIP message from the entity; alive checks are answered on the way.
Message next() {
    for (;;) {
        const std::size_t have = inbox.size() - inboxStart;
        if (have >= 8) {
            const std::uint8_t* h = inbox.data() + inboxStart;
            if (h[0] != static_cast<std::uint8_t>(~h[1])) die("a header with a broken version pattern");
            const std::size_t length = std::size_t{h[4]} << 24 | std::size_t{h[5]} << 16 | std::size_t{h[6]} << 8 | h[7];
            if (have >= 8 + length) {
                Message m{get16(h + 2), Bytes(h + 8, h + 8 + length)};
                inboxStart += 8 + length;
                if (inboxStart == inbox.size() || inboxStart > 65536) {
                    inbox.erase(inbox.begin(), inbox.begin() + static_cast<std::ptrdiff_t>(inboxStart));
                    inboxStart = 0;
                }
                if (m.type == kAliveRequest) {
                    Bytes out;
                    header(out, kAliveResponse, 2);
                    put16(out, tester);
                    writeAll(out);
                    continue;
                }
                return m;
            }
        }
        std::uint8_t buf[65536];
        const ssize_t n = ::recv(sock, buf, sizeof buf, 0);
        if (n <= 0) die("the entity closed the connection");
        inbox.insert(inbox.end(), buf, buf + n);
    }
}

// One diagnostic message to the ECU: the entity's acknowledgement, then the
// ECU's answer (response-pending answers waited out).
Bytes request(const Bytes& uds, std::uint8_t positive, const char* what) {
    static Bytes out;
    header(out, kDiagnostic, 4 + uds.size());
    put16(out, tester);
    put16(out, ecu);
    out.insert(out.end(), uds.begin(), uds.end());
    writeAll(out);
    bool acknowledged = false;
    for (;;) {
        Message m = next();
        if (m.type == kDiagnosticNack || m.type == kGenericNack)
            die(std::string(what) + ": the entity refused the message");
        if (m.type == kDiagnosticAck) {
            if (m.payload.size() < 5 || get16(m.payload.data()) != ecu || get16(m.payload.data() + 2) != tester ||
                m.payload[4] != 0x00)
                die(std::string(what) + ": an acknowledgement of another message");
            acknowledged = true;
            continue;
        }
        if (m.type != kDiagnostic || m.payload.size() < 5) continue;
        if (get16(m.payload.data()) != ecu || get16(m.payload.data() + 2) != tester) continue;
        if (!acknowledged) die(std::string(what) + ": an answer before the acknowledgement");
        const Bytes a(m.payload.begin() + 4, m.payload.end());
        if (a.size() == 3 && a[0] == 0x7F && a[2] == 0x78) continue;
        if (a[0] != positive) die(std::string(what) + ": negative or unexpected answer");
        return a;
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4 && argc != 5) die("usage: doip_sender HOST:PORT IMAGE.bin ADDRESS [TESTER_ADDRESS]");
    const std::string where = argv[1];
    const auto colon = where.rfind(':');
    std::ifstream in(argv[2], std::ios::binary);
    const Bytes image{std::istreambuf_iterator<char>(in), {}};
    const auto address = static_cast<std::uint32_t>(std::strtoul(argv[3], nullptr, 0));
    if (argc == 5) tester = static_cast<std::uint16_t>(std::strtoul(argv[4], nullptr, 16));
    if (colon == std::string::npos || image.empty()) die("bad arguments");

    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(std::atoi(where.c_str() + colon + 1)));
    if (::inet_pton(AF_INET, where.substr(0, colon).c_str(), &addr.sin_addr) != 1) die("not an IPv4 address");
    sock = ::socket(AF_INET, SOCK_STREAM, 0);
    if (::connect(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) die("cannot connect");
    int one = 1;
    ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

    Bytes out;
    header(out, kActivationRequest, 7);
    put16(out, tester);
    out.insert(out.end(), {0x00, 0x00, 0x00, 0x00, 0x00});
    writeAll(out);
    for (;;) {
        const Message m = next();
        if (m.type != kActivationResponse) continue;
        if (m.payload.size() < 5 || get16(m.payload.data()) != tester) die("an activation answer for another tester");
        if (m.payload[4] != 0x10) die("routing activation refused");
        ecu = get16(m.payload.data() + 2);
        break;
    }

    request({0x3E, 0x00}, 0x7E, "tester present");
    request({0x10, 0x01}, 0x50, "default session");
    request({0x10, 0x03}, 0x50, "extended session");
    request({0x10, 0x02}, 0x50, "programming session");
    const Bytes seed = request({0x27, 0x01}, 0x67, "seed");
    if (seed.size() < 3) die("no seed");
    Bytes key(seed.size() - 2);
    brisa::seedkey::demoKeyLevel1(Bytes(seed.begin() + 2, seed.end()), key);
    Bytes sendKey{0x27, 0x02};
    sendKey.insert(sendKey.end(), key.begin(), key.end());
    request(sendKey, 0x67, "key");
    Bytes download{0x34, 0x00, 0x44};
    put32(download, address);
    put32(download, static_cast<std::uint32_t>(image.size()));
    const Bytes granted = request(download, 0x74, "request download");
    const std::size_t lengthBytes = granted.size() >= 2 ? granted[1] >> 4 : 0;
    if (lengthBytes < 1 || lengthBytes > 4 || granted.size() < 2 + lengthBytes) die("no block length");
    std::size_t blockLength = 0;
    for (std::size_t i = 0; i < lengthBytes; ++i) blockLength = blockLength << 8 | granted[2 + i];
    if (blockLength <= 2) die("a block length without room for data");
    const std::size_t payload = blockLength - 2;

    const auto start = std::chrono::steady_clock::now();
    std::uint8_t counter = 1;
    std::size_t blocks = 0;
    Bytes block;
    for (std::size_t off = 0; off < image.size(); off += payload, ++counter, ++blocks) {
        const std::size_t n = std::min(payload, image.size() - off);
        block.assign({0x36, counter});
        block.insert(block.end(), image.begin() + static_cast<std::ptrdiff_t>(off),
                     image.begin() + static_cast<std::ptrdiff_t>(off + n));
        const Bytes a = request(block, 0x76, "transfer data");
        if (a.size() < 2 || a[1] != counter) die("transfer data: the answer names another block");
    }
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    request({0x37}, 0x77, "transfer exit");
    // Back to the default session, where the next tester expects the ECU.
    request({0x10, 0x01}, 0x50, "default session");
    ::close(sock);
    std::printf("transfer_ms %.3f blocks %zu\n", ms, blocks);
    return 0;
}
