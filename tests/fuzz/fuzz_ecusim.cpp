// The virtual ECU's request handling, and its configuration file.
//
// Input: a mode byte; with bit 0 set, a JSON configuration follows up to the
// first zero byte (parsed as loadConfig parses a file). Then requests: a
// flags byte (bit 0 functional, bits 1-7 milliseconds since the last one,
// times 64 when bit 7 is set), a length byte (0xFF: two more length bytes),
// the request bytes. Checked besides the sanitizers: every answer is a
// sendable message, starts with the positive or negative form of the request's
// service, and is not due before the request came.
#include <algorithm>
#include <string>

#include <nlohmann/json.hpp>

#include "ecusim/UdsServer.h"
#include "isotp/IsoTp.h"
#include "tests/fuzz/FuzzSupport.h"

namespace {

using namespace brisa::ecusim;
using brisafuzz::fail;

// Memory the fuzzer may make the ECU allocate; bigger configurations are passed over.
constexpr std::uint64_t kMaxRegionBytes = 4u << 20;

// The reference vehicle, with small regions so that each input starts fast,
// and a fixed seed so that inputs replay (the seed corpus holds the keys).
EcuConfig baseConfig() {
    EcuConfig c = defaultConfig();
    c.regions = {{0x00010000, 0x00013FFF, "CODE"}, {0x00090000, 0x00090FFF, "DATA"}};
    c.fixedSeed = std::vector<std::uint8_t>{0x11, 0x22, 0x33, 0x44};  // as configurations without one get
    c.xorMask = 0x5A;
    return c;
}

void checkAnswers(const std::vector<Answer>& answers, std::uint8_t sid, TimePoint now) {
    TimePoint last = now;
    for (const Answer& a : answers) {
        if (a.bytes.empty() || a.bytes.size() > brisa::isotp::kMaxMessageSize) fail("answer of unsendable size");
        if (a.at < last) fail("answer due before the request or the answer before it");
        last = a.at;
        const bool positive = a.bytes[0] == static_cast<std::uint8_t>(sid + 0x40);
        const bool negative = a.bytes.size() == 3 && a.bytes[0] == 0x7F && a.bytes[1] == sid;
        if (!positive && !negative) fail("answer is neither a positive nor a negative response to the request");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    brisafuzz::Reader in({data, size});
    const std::uint8_t mode = in.byte();

    EcuConfig config = baseConfig();
    if (mode & 1) {
        std::string text;
        while (!in.empty()) {
            const std::uint8_t c = in.byte();
            if (c == 0) break;
            text.push_back(static_cast<char>(c));
        }
        const nlohmann::json doc = nlohmann::json::parse(text, nullptr, false, /*ignore_comments=*/true);
        if (doc.is_discarded()) return 0;
        // As loadConfig does: a bad value names its key, a missing or
        // mistyped one comes as the JSON library's error.
        try {
            config = parseConfig(doc);
        } catch (const std::runtime_error&) {
            return 0;
        } catch (const nlohmann::json::exception&) {
            return 0;
        }
        std::uint64_t bytes = 0;
        for (const RegionConfig& r : config.regions) bytes += std::uint64_t{r.end} - r.start + 1;
        if (bytes > kMaxRegionBytes) return -1;
        // Keeps inputs replayable; the seed of the base configuration when it has its length.
        if (!config.fixedSeed) {
            config.fixedSeed.emplace(config.seedLength);
            for (std::size_t i = 0; i < config.seedLength; ++i) (*config.fixedSeed)[i] = static_cast<std::uint8_t>(0x11 * (i + 1));
        }
    }

    TimePoint now = TimePoint{} + std::chrono::hours(1);
    UdsServer server(config, now);
    std::vector<std::uint8_t> request;
    for (int n = 0; !in.empty() && n < 500; ++n) {
        const std::uint8_t flags = in.byte();
        const unsigned step = (flags >> 1) & 0x3F;
        now += std::chrono::milliseconds{(flags & 0x80) ? step * 64 : step};
        std::size_t length = in.byte();
        if (length == 0xFF) length = in.u16() % (brisa::isotp::kMaxMessageSize + 1);
        const auto bytes = in.take(length);
        request.assign(bytes.begin(), bytes.end());
        server.poll(now);
        const auto answers = server.handle(request, flags & 1, now);
        if (!request.empty()) checkAnswers(answers, request[0], now);
        server.takeResetRequest();
    }
    (void)server.report("fuzz", now).dump();
    return 0;
}
