// What bench/doip.sh shows as plain TCP's share of a block: BLOCKS
// requests of REQUEST bytes over one loopback TCP connection (no delay on
// either side), each answered with ANSWER bytes before the next goes, as a
// tester sends TransferData blocks one at a time. Also one memcpy of
// BLOCKS * REQUEST bytes, what a copy of the image costs here.
//
//   brisa-bench-tcp-loopback REQUEST BLOCKS ANSWER [REPEAT]
// prints "tcp_ms N copy_ms N": the medians of REPEAT runs (default 5).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const char* what) {
    std::perror(what);
    std::exit(2);
}

void writeAll(int fd, const std::uint8_t* p, std::size_t n) {
    while (n) {
        const ssize_t k = ::send(fd, p, n, MSG_NOSIGNAL);
        if (k <= 0) die("send");
        p += k;
        n -= static_cast<std::size_t>(k);
    }
}

void readAll(int fd, std::uint8_t* p, std::size_t n) {
    while (n) {
        const ssize_t k = ::recv(fd, p, n, 0);
        if (k <= 0) die("recv");
        p += k;
        n -= static_cast<std::size_t>(k);
    }
}

void noDelay(int fd) {
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s REQUEST BLOCKS ANSWER [REPEAT]\n", argv[0]);
        return 1;
    }
    const std::size_t request = std::strtoul(argv[1], nullptr, 10);
    const std::size_t blocks = std::strtoul(argv[2], nullptr, 10);
    const std::size_t answer = std::strtoul(argv[3], nullptr, 10);
    const int repeat = argc > 4 ? std::atoi(argv[4]) : 5;
    if (!request || !blocks || !answer || repeat < 1) return 1;

    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0 ||
        ::listen(listener, 1) < 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) < 0)
        die("listen");
    const int client = ::socket(AF_INET, SOCK_STREAM, 0);
    if (client < 0 || ::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0) die("connect");
    const int server = ::accept(listener, nullptr, nullptr);
    if (server < 0) die("accept");
    noDelay(client);
    noDelay(server);

    const std::size_t rounds = blocks * static_cast<std::size_t>(repeat + 1);  // one warm-up pass
    std::thread peer([&] {
        std::vector<std::uint8_t> in(request), out(answer, 0x76);
        for (std::size_t i = 0; i < rounds; ++i) {
            readAll(server, in.data(), in.size());
            writeAll(server, out.data(), out.size());
        }
    });
    std::vector<std::uint8_t> out(request, 0x36), in(answer);
    std::vector<double> tcp;
    for (int r = 0; r <= repeat; ++r) {
        const auto t0 = Clock::now();
        for (std::size_t i = 0; i < blocks; ++i) {
            writeAll(client, out.data(), out.size());
            readAll(client, in.data(), in.size());
        }
        if (r) tcp.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    peer.join();
    ::close(client);
    ::close(server);
    ::close(listener);

    std::vector<std::uint8_t> from(request * blocks, 0x5A), to(request * blocks);
    std::vector<double> copy;
    for (int r = 0; r <= repeat; ++r) {
        const auto t0 = Clock::now();
        std::memcpy(to.data(), from.data(), from.size());
        if (r) copy.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        from[static_cast<std::size_t>(r) % from.size()] = to[from.size() - 1];  // keeps the copy
    }
    std::printf("tcp_ms %.3f copy_ms %.3f\n", median(tcp), median(copy));
    return 0;
}
