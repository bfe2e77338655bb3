// reference_tester: the least a tester must do to download an image into
// brisa-ecu-sim over the virtual bus, as the yardstick of bench/flash_unpaced.sh.
// Raw ISO-TP on the TCP bus (7E0 -> 7E8, frames padded to 8 bytes): sessions,
// security access with the demo key, erase, RequestDownload, TransferData
// blocks of the size the ECU grants (each block's consecutive frames in one
// write, no pause between blocks unless asked) and RequestTransferExit.
//
//   reference_tester HOST:PORT IMAGE.bin ADDRESS [PAUSE_MS]
//
// PAUSE_MS: sleep that long after each block's answer, as brisa-flash's
// engine does, to show what the sleep itself costs on this machine.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "seedkey/DemoKey.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
constexpr std::uint32_t kRequestId = 0x7E0, kAnswerId = 0x7E8;

// The one connection to the simulator, shared by every helper below; -1 until main opens it.
int bus = -1;
// Bytes received but not yet taken as frames. TCP may split or join the 16-byte records, so what
// is left over must survive from one readFrame call to the next.
Bytes inbox;

[[noreturn]] void die(const char* what) {
    std::fprintf(stderr, "reference_tester: %s\n", what);
    std::exit(1);
}

// Appends one 16-byte bus record: the id in bytes 0 to 3, lowest byte first (0x7E0 becomes E0 07
// 00 00), the length in byte 4 and the data from byte 8. n must not exceed 8, or the copy runs
// past the record.
void putFrame(Bytes& out, std::uint32_t id, const std::uint8_t* data, std::size_t n) {
    std::uint8_t rec[16] = {};
    for (int i = 0; i < 4; ++i) rec[i] = static_cast<std::uint8_t>(id >> (8 * i));
    rec[4] = 8;
    std::memcpy(rec + 8, data, n);  // the rest is the 00 padding
    out.insert(out.end(), rec, rec + 16);
}

// send may take only part of the buffer, hence the loop. MSG_NOSIGNAL turns a closed connection
// into an error return, so die can report it instead of SIGPIPE ending the process.
void writeAll(const Bytes& b) {
    for (std::size_t done = 0; done < b.size();) {
        const ssize_t n = ::send(bus, b.data() + done, b.size() - done, MSG_NOSIGNAL);
        if (n <= 0) die("the bus went away");
        done += static_cast<std::size_t>(n);
    }
}

// The next frame from the ECU: its 8 data bytes.
Bytes readFrame() {
    for (;;) {
        // Only whole records are taken; a partial one stays in inbox until recv brings the rest.
        while (inbox.size() >= 16) {
            std::uint32_t id = 0;
            for (int i = 0; i < 4; ++i) id |= std::uint32_t{inbox[i]} << (8 * i);
            // The length byte comes from the wire, so it is capped at 8 to stay inside this
            // record.
            Bytes data(inbox.begin() + 8, inbox.begin() + 8 + std::min<int>(inbox[4], 8));
            inbox.erase(inbox.begin(), inbox.begin() + 16);
            // Frames with another id, and empty ones, are dropped here, so callers can read byte 0
            // without a check.
            if (id == kAnswerId && !data.empty()) return data;
        }
        std::uint8_t buf[4096];
        const ssize_t n = ::recv(bus, buf, sizeof buf, 0);
        if (n <= 0) die("the bus went away");
        inbox.insert(inbox.end(), buf, buf + n);
    }
}

// Sends one ISO-TP message: up to 7 bytes in a single frame, otherwise 6 in the first frame and 7
// in each consecutive one. A message of 20 bytes goes as 6 + 7 + 7.
void sendMessage(const Bytes& m) {
    Bytes out;
    if (m.size() <= 7) {
        std::uint8_t f[8] = {static_cast<std::uint8_t>(m.size())};
        std::memcpy(f + 1, m.data(), m.size());
        putFrame(out, kRequestId, f, 8);
        return writeAll(out);
    }
    // The length has 12 bits, its top four sharing byte 0 with the frame type: 0x402 bytes start
    // with 14 02. A message must therefore stay within 4095 bytes.
    std::uint8_t f[8] = {static_cast<std::uint8_t>(0x10 | (m.size() >> 8)), static_cast<std::uint8_t>(m.size())};
    std::memcpy(f + 2, m.data(), 6);
    putFrame(out, kRequestId, f, 8);
    writeAll(out);
    std::size_t off = 6;
    std::uint8_t sn = 1;
    while (off < m.size()) {
        Bytes fc = readFrame();
        if ((fc[0] & 0xF0) != 0x30) die("no flow control");
        // Nothing is sent on a wait; the loop goes back for the next flow control.
        if (fc[0] == 0x31) continue;  // wait
        if (fc[0] != 0x30) die("flow control refused the message");
        // The ECU's block size: 0 lets all remaining frames go at once, 8 means eight frames and
        // then another flow control.
        const unsigned bs = fc[1];
        out.clear();
        for (unsigned k = 0; off < m.size() && (bs == 0 || k < bs); ++k) {
            const std::size_t n = std::min<std::size_t>(7, m.size() - off);
            // The sequence number starts at 1 and wraps from 15 to 0. The 8-bit overflow of sn
            // does not disturb this, as 256 is a multiple of 16.
            std::uint8_t cf[8] = {static_cast<std::uint8_t>(0x20 | (sn++ & 0x0F))};
            std::memcpy(cf + 1, m.data() + off, n);
            putFrame(out, kRequestId, cf, 8);
            off += n;
        }
        writeAll(out);
    }
}

Bytes receiveMessage() {
    const Bytes f = readFrame();
    if ((f[0] & 0xF0) == 0x00) return Bytes(f.begin() + 1, f.begin() + 1 + std::min<int>(f[0], 7));
    if ((f[0] & 0xF0) != 0x10) die("unexpected frame from the ECU");
    const std::size_t size = (std::size_t{f[0] & 0x0Fu} << 8) | f[1];
    Bytes m(f.begin() + 2, f.end());
    Bytes out;
    // Continue to send, no block limit, no gap: this single flow control covers the whole rest of
    // the message.
    const std::uint8_t fc[8] = {0x30, 0x00, 0x00};
    putFrame(out, kRequestId, fc, 8);
    writeAll(out);
    while (m.size() < size) {
        const Bytes cf = readFrame();
        m.insert(m.end(), cf.begin() + 1, cf.end());
    }
    // The last frame may carry padding: a 10-byte message arrives as 6 + 7 = 13 bytes and is cut
    // back to 10.
    m.resize(size);
    return m;
}

// Sends a request and returns the whole answer, service byte included, so callers index past it.
// Response-pending answers are skipped without limit; anything else but the positive answer ends
// the program with the given text.
Bytes request(const Bytes& m, std::uint8_t positive, const char* what) {
    sendMessage(m);
    for (;;) {
        Bytes a = receiveMessage();
        if (a.size() == 3 && a[0] == 0x7F && a[2] == 0x78) continue;  // response pending
        if (a.empty() || a[0] != positive) die(what);
        return a;
    }
}

// UDS numbers go highest byte first, the reverse of the id in putFrame.
void be32(Bytes& out, std::uint32_t v) {
    for (int i = 3; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4 && argc != 5) die("usage: reference_tester HOST:PORT IMAGE.bin ADDRESS [PAUSE_MS]");
    const std::chrono::milliseconds pause(argc == 5 ? std::atoi(argv[4]) : 0);
    const std::string where = argv[1];
    const auto colon = where.rfind(':');
    std::ifstream in(argv[2], std::ios::binary);
    const Bytes image{std::istreambuf_iterator<char>(in), {}};
    const auto address = static_cast<std::uint32_t>(std::strtoul(argv[3], nullptr, 0));
    // An image that cannot be opened also reads as empty, so it is caught here.
    if (colon == std::string::npos || image.empty()) die("bad arguments");

    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(std::atoi(where.c_str() + colon + 1)));
    if (::inet_pton(AF_INET, where.substr(0, colon).c_str(), &addr.sin_addr) != 1) die("not an IPv4 address");
    bus = ::socket(AF_INET, SOCK_STREAM, 0);
    if (::connect(bus, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) die("cannot connect");
    // Without TCP_NODELAY the kernel could hold back small frames, and that delay would count in
    // the measured time.
    int one = 1;
    ::setsockopt(bus, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

    request({0x10, 0x01}, 0x50, "default session");
    request({0x10, 0x03}, 0x50, "extended session");
    request({0x10, 0x02}, 0x50, "programming session");
    const Bytes seed = request({0x27, 0x01}, 0x67, "seed");
    // The seed follows the two bytes 67 01, and the key gets the same length.
    Bytes key(seed.size() - 2);
    brisa::seedkey::demoKeyLevel1(Bytes(seed.begin() + 2, seed.end()), key);
    Bytes sendKey{0x27, 0x02};
    sendKey.insert(sendKey.end(), key.begin(), key.end());
    request(sendKey, 0x67, "key");
    // Address and size, four bytes each, used by both the erase and the download request.
    Bytes range;
    be32(range, address);
    be32(range, static_cast<std::uint32_t>(image.size()));
    Bytes erase{0x31, 0x01, 0xFF, 0x00};
    erase.insert(erase.end(), range.begin(), range.end());
    request(erase, 0x71, "erase");
    // 0x44 announces four bytes each for address and size, so it must agree with the be32 calls
    // that built range.
    Bytes download{0x34, 0x00, 0x44};
    download.insert(download.end(), range.begin(), range.end());
    const Bytes granted = request(download, 0x74, "request download");
    // The granted length includes the service byte and the block counter: 0x0402 is 1026 bytes,
    // which leaves 1024 of image per block.
    const std::size_t payload = ((std::size_t{granted[2]} << 8) | granted[3]) - 2;

    // Starts at 1 and wraps from 255 to 0 through its 8-bit type, as TransferData expects.
    std::uint8_t counter = 1;
    Bytes block;
    for (std::size_t off = 0; off < image.size(); off += payload, ++counter) {
        // The last block takes what is left: 2500 bytes at 1024 per block go as 1024, 1024 and
        // 452.
        const std::size_t n = std::min(payload, image.size() - off);
        block.assign({0x36, counter});
        block.insert(block.end(), image.begin() + static_cast<std::ptrdiff_t>(off),
                     image.begin() + static_cast<std::ptrdiff_t>(off + n));
        request(block, 0x76, "transfer data");
        if (pause.count()) std::this_thread::sleep_for(pause);
    }
    request({0x37}, 0x77, "transfer exit");
    ::close(bus);
    return 0;
}
