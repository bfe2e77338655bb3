#include "ecusim/EcuConfig.h"

#include <arpa/inet.h>

#include <fstream>
#include <limits>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "isotp/CanFrame.h"
#include "vehicle/doip/DoipMessage.h"

namespace brisa::ecusim {

using nlohmann::json;

namespace {

std::vector<std::uint8_t> ascii(const std::string& s) { return {s.begin(), s.end()}; }

// Marked noreturn so that callers such as sessionOf and bytesOf can end in this call without
// returning a value.
[[noreturn]] void bad(const std::string& key, const std::string& why) {
    throw std::runtime_error("configuration key \"" + key + "\": " + why);
}

// Returns -1 for a character that is not a hex digit; callers must test for it before using the
// result.
int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A JSON number is taken at its value, but text is always read as hexadecimal: 10 gives ten, "10"
// gives sixteen, and so does "0x10". Negative and fractional numbers fall through to the last
// branch and are refused.
std::uint64_t number(const json& v, const std::string& key, std::uint64_t max) {
    std::uint64_t n = 0;
    if (v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0)) {
        n = v.get<std::uint64_t>();
    } else if (v.is_string()) {
        std::string s = v.get<std::string>();
        if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) s = s.substr(2);
        // Sixteen digits fill exactly 64 bits, so the loop below cannot overflow. A bare "0x"
        // keeps its prefix above and fails on the 'x'.
        if (s.empty() || s.size() > 16) bad(key, "not a hexadecimal number");
        for (char c : s) {
            const int d = hexDigit(c);
            if (d < 0) bad(key, "not a hexadecimal number");
            n = n * 16 + static_cast<unsigned>(d);
        }
    } else {
        bad(key, "expected a number or hexadecimal text");
    }
    if (n > max) bad(key, "value too large");
    return n;
}

// An absent key leaves `out` as it was, which is how defaults survive. `max` must fit in T, since
// the cast would silently cut off higher bits.
template <class T>
void setNumber(const json& obj, const char* name, const std::string& path, T& out, std::uint64_t max) {
    if (obj.contains(name)) out = static_cast<T>(number(obj.at(name), path + "." + name, max));
}

// Longest time a configuration may give; every deadline stays far inside the clock's range.
constexpr std::int64_t kMaxMs = 3'600'000;
// Response-pending answers one request may get: the server queues them all at once.
constexpr std::uint64_t kMaxPendingAnswers = 100'000;

// Plain decimal numbers (times, counts), at most what the field holds.
template <class T>
void setCount(const json& obj, const char* name, const std::string& path, T& out,
              std::uint64_t max = std::numeric_limits<T>::max()) {
    if (!obj.contains(name)) return;
    const json& v = obj.at(name);
    // Text is refused here, so a time written as "10" cannot be mistaken for hexadecimal sixteen.
    // An unsigned value above the signed 64-bit range turns negative in this test and is refused
    // too, which keeps the signed cast at the end valid.
    if (!v.is_number_integer() || v.get<std::int64_t>() < 0) bad(path + "." + name, "expected a whole number >= 0");
    if (v.get<std::uint64_t>() > max) bad(path + "." + name, "value too large (at most " + std::to_string(max) + ")");
    out = static_cast<T>(v.get<std::int64_t>());
}

void setMs(const json& obj, const char* name, const std::string& path, std::chrono::milliseconds& out) {
    // Starts from the current value because setCount leaves its target alone when the key is
    // absent; the default is then written back unchanged.
    std::int64_t ms = out.count();
    setCount(obj, name, path, ms, kMaxMs);
    out = std::chrono::milliseconds{ms};
}

// Wraps the text as JSON to reuse number(), so "F187", "f187" and "0xF187" all give the same map
// key.
std::uint16_t didId(const std::string& text, const std::string& key) {
    return static_cast<std::uint16_t>(number(json(text), key, 0xFFFF));
}

std::vector<std::uint8_t> bytesOf(const json& v, const std::string& key) {
    if (!v.is_string()) bad(key, "expected hexadecimal text");
    // parseHexBytes knows only the text; catching its error here adds the key to the message.
    // Empty text is valid and gives no bytes.
    try {
        return parseHexBytes(v.get<std::string>());
    } catch (const std::exception& e) {
        bad(key, e.what());
    }
}

Session sessionOf(const json& v, const std::string& key) {
    // Anything but text becomes an empty string, which matches no name and ends in the error: "02"
    // is accepted, the number 2 is not.
    const auto s = v.is_string() ? v.get<std::string>() : std::string{};
    if (s == "default" || s == "01") return Session::Default;
    if (s == "programming" || s == "02") return Session::Programming;
    if (s == "extended" || s == "03") return Session::Extended;
    bad(key, "expected \"default\", \"programming\" or \"extended\"");
}

}  // namespace

std::vector<std::uint8_t> parseHexBytes(const std::string& text) {
    std::string digits;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == ' ' || c == ',' || c == '\t') continue;
        // A "0x" is skipped wherever it stands, so "0x2E 0xF1" reads like "2E F1".
        if (c == '0' && i + 1 < text.size() && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
            ++i;
            continue;
        }
        if (hexDigit(c) < 0) throw std::runtime_error("not hexadecimal: " + text);
        digits += c;
    }
    // Digits are paired only after separators and prefixes are gone, so grouping has no effect:
    // "2EF199" and "2E F1 99" give the same three bytes, and "0x1 0x2" gives the single byte 0x12.
    if (digits.size() % 2) throw std::runtime_error("odd number of hex digits: " + text);
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i < digits.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(hexDigit(digits[i]) * 16 + hexDigit(digits[i + 1])));
    return out;
}

EcuConfig defaultConfig() {
    EcuConfig c;
    c.regions = {{.start = 0x00010000, .end = 0x0007FFFF, .type = "CODE"},
                 {.start = 0x00090000, .end = 0x0009FFFF, .type = "DATA"}};
    c.plainRoutines = {{0x0203, {0x00}}, {0xFF01, {0x00}}};
    // Writes need the programming session and security level 1 (the defaults of DidConfig).
    c.dids[0xF187] = {.value = ascii("ZB47110815"), .writable = false};
    c.dids[0xF191] = {.value = ascii("HW08150201"), .writable = false};
    c.dids[0xF18C] = {.value = ascii("SN0000012345"), .writable = false};
    c.dids[0xF1A0] = {.value = {0x07}, .writable = false};
    c.dids[0xF1A1] = {.value = {0x00}, .writable = true, .copyTo = 0xF1A0};
    c.dids[0xF199] = {.value = std::vector<std::uint8_t>(8, 0x00), .writable = true};
    c.dids[0xF198] = {.value = std::vector<std::uint8_t>(16, 0x00), .writable = true};
    return c;
}

EcuConfig parseConfig(const json& doc) {
    EcuConfig c = defaultConfig();
    if (!doc.is_object()) bad("(document)", "expected a JSON object");
    if (doc.contains("can")) {
        const json& o = doc.at("can");
        setNumber(o, "physical_id", "can", c.physicalId, 0x1FFFFFFF);
        setNumber(o, "functional_id", "can", c.functionalId, 0x1FFFFFFF);
        setNumber(o, "response_id", "can", c.responseId, 0x1FFFFFFF);
        // Identifiers above 0x7FF are 29-bit ones, marked as the bus records mark them.
        for (std::uint32_t* id : {&c.physicalId, &c.functionalId, &c.responseId})
            if (*id > 0x7FF) *id = (*id & 0x1FFFFFFF) | isotp::kExtendedIdFlag;
        setCount(o, "bitrate", "can", c.bitrate);
        setCount(o, "block_size", "can", c.blockSize);
        setNumber(o, "st_min", "can", c.stMin, 0xFF);
        if (o.contains("padding")) {
            if (o.at("padding").is_null() || o.at("padding") == false) c.padding.reset();
            else c.padding = static_cast<std::uint8_t>(number(o.at("padding"), "can.padding", 0xFF));
        }
    }
    if (doc.contains("timing")) {
        const json& o = doc.at("timing");
        setMs(o, "p2_ms", "timing", c.p2);
        setMs(o, "p2_star_ms", "timing", c.p2Star);
        setMs(o, "s3_ms", "timing", c.s3);
        setMs(o, "pending_interval_ms", "timing", c.pendingInterval);
        if (c.pendingInterval.count() == 0) bad("timing.pending_interval_ms", "must be above 0");
    }
    if (doc.contains("security")) {
        const json& o = doc.at("security");
        setCount(o, "seed_length", "security", c.seedLength);
        if (c.seedLength == 0 || c.seedLength > 64) bad("security.seed_length", "expected 1 to 64");
        setCount(o, "max_attempts", "security", c.maxAttempts);
        setMs(o, "delay_ms", "security", c.securityDelay);
        if (o.contains("xor_mask") && !o.at("xor_mask").is_null())
            c.xorMask = static_cast<std::uint8_t>(number(o.at("xor_mask"), "security.xor_mask", 0xFF));
        if (o.contains("fixed_seed") && !o.at("fixed_seed").is_null()) {
            c.fixedSeed = bytesOf(o.at("fixed_seed"), "security.fixed_seed");
            if (c.fixedSeed->size() != c.seedLength) bad("security.fixed_seed", "must be seed_length bytes");
        }
    }
    if (doc.contains("memory")) {
        const json& o = doc.at("memory");
        setNumber(o, "erased_byte", "memory", c.erasedByte, 0xFF);
        if (o.contains("regions")) {
            c.regions.clear();
            for (const json& r : o.at("regions")) {
                RegionConfig rc;
                rc.start = static_cast<std::uint32_t>(number(r.at("start"), "memory.regions.start", 0xFFFFFFFF));
                rc.end = static_cast<std::uint32_t>(number(r.at("end"), "memory.regions.end", 0xFFFFFFFF));
                rc.type = r.value("type", std::string{});
                if (rc.end < rc.start) bad("memory.regions", "end before start");
                if (rc.end - rc.start >= (256u << 20)) bad("memory.regions", "regions are limited to 256 MiB");
                c.regions.push_back(rc);
            }
        }
    }
    if (doc.contains("erase")) {
        const json& o = doc.at("erase");
        setNumber(o, "routine", "erase", c.eraseRoutine, 0xFFFF);
        setMs(o, "time_ms", "erase", c.eraseTime);
    }
    if (static_cast<std::uint64_t>(c.eraseTime / c.pendingInterval) > kMaxPendingAnswers)
        bad("erase.time_ms", "more than " + std::to_string(kMaxPendingAnswers) +
                                 " response-pending answers at timing.pending_interval_ms");
    if (doc.contains("check")) {
        const json& o = doc.at("check");
        setNumber(o, "routine", "check", c.checkRoutine, 0xFFFF);
        if (o.contains("crc")) {
            const json& v = o.at("crc");
            if (v == "crc32") c.checkCrc = CheckCrc::Crc32;
            else if (v == "crc16") c.checkCrc = CheckCrc::Crc16;
            else bad("check.crc", "expected \"crc32\" or \"crc16\"");
        }
    }
    if (doc.contains("routines")) {
        for (const auto& [id, status] : doc.at("routines").items())
            c.plainRoutines[didId(id, "routines")] = bytesOf(status, "routines." + id);
    }
    if (doc.contains("download")) {
        const json& o = doc.at("download");
        setNumber(o, "max_block_length", "download", c.maxBlockLength, 0x0FFF);
        if (c.maxBlockLength < 3) bad("download.max_block_length", "must be at least 3");
        if (o.contains("require_erase")) c.requireErase = o.at("require_erase").get<bool>();
    }
    if (doc.contains("dids")) {
        for (const json& d : doc.at("dids")) {
            const std::string key = "dids." + d.value("id", std::string{"?"});
            if (!d.contains("id")) bad("dids", "entry without \"id\"");
            DidConfig dc;
            if (d.contains("ascii")) dc.value = ascii(d.at("ascii").get<std::string>());
            else if (d.contains("hex")) dc.value = bytesOf(d.at("hex"), key + ".hex");
            if (d.contains("length")) {
                std::size_t n = 0;
                setCount(d, "length", key, n);
                if (dc.value.size() > n) bad(key, "value longer than length");
                dc.value.resize(n, 0x00);
            }
            if (dc.value.empty()) bad(key, "needs a value or a length");
            dc.writable = d.value("writable", false);
            if (d.contains("write_session")) dc.writeSession = sessionOf(d.at("write_session"), key + ".write_session");
            setCount(d, "write_level", key, dc.writeLevel);
            if (d.contains("copy_to")) dc.copyTo = didId(d.at("copy_to").get<std::string>(), key + ".copy_to");
            c.dids[didId(d.at("id").get<std::string>(), key)] = dc;
        }
    }
    if (doc.contains("faults")) {
        for (const json& f : doc.at("faults")) {
            FaultConfig fc;
            if (f.contains("request")) fc.request = bytesOf(f.at("request"), "faults.request");
            setCount(f, "from", "faults", fc.from);
            if (fc.from == 0) fc.from = 1;
            setCount(f, "times", "faults", fc.times);
            setMs(f, "interval_ms", "faults", fc.interval);
            if (f.contains("nrc")) {
                fc.action = FaultConfig::Action::Nrc;
                fc.nrc = static_cast<std::uint8_t>(number(f.at("nrc"), "faults.nrc", 0xFF));
            } else if (f.value("silent", false)) {
                fc.action = FaultConfig::Action::Silent;
            } else if (f.contains("pending")) {
                fc.action = FaultConfig::Action::Pending;
                setCount(f, "pending", "faults", fc.pending, kMaxPendingAnswers);
            } else if (f.value("wrong_counter", false)) {
                fc.action = FaultConfig::Action::WrongCounter;
            } else {
                bad("faults", "needs one of \"nrc\", \"silent\", \"pending\", \"wrong_counter\"");
            }
            c.faults.push_back(fc);
        }
    }
    if (doc.contains("report")) {
        const json& o = doc.at("report");
        setCount(o, "keep_jobs", "report", c.keepJobs, 1'000'000);
        setCount(o, "max_requests", "report", c.maxRequests, 10'000'000);
    }
    if (doc.contains("tester")) {
        const json& o = doc.at("tester");
        setCount(o, "max_unread_bytes", "tester", c.maxUnreadBytes, std::uint64_t{1} << 30);
        // Much less would drop a tester that reads a long answer a moment late.
        if (c.maxUnreadBytes < 1024) bad("tester.max_unread_bytes", "expected at least 1024");
    }
    if (doc.contains("doip")) {
        const json& o = doc.at("doip");
        DoipConfig& d = c.doip;
        if (o.contains("vin")) {
            if (!o.at("vin").is_string() || o.at("vin").get<std::string>().size() != 17)
                bad("doip.vin", "expected 17 characters");
            d.vin = o.at("vin").get<std::string>();
        }
        setNumber(o, "logical_address", "doip", d.logicalAddress, 0xFFFF);
        setNumber(o, "functional_address", "doip", d.functionalAddress, 0xFFFF);
        for (auto [name, field] : {std::pair{"eid", &d.eid}, std::pair{"gid", &d.gid}}) {
            if (!o.contains(name)) continue;
            *field = bytesOf(o.at(name), std::string("doip.") + name);
            if (field->size() != 6) bad(std::string("doip.") + name, "expected 6 bytes");
        }
        if (o.contains("max_block") && !o.at("max_block").is_null()) {
            std::uint32_t n = 0;
            // Up to what one diagnostic message carries to the tester's DoIP client.
            setNumber(o, "max_block", "doip", n, brisa::vehicle::doip::kMaxUdsMessage);
            if (n < 3) bad("doip.max_block", "must be at least 3");
            d.maxBlock = n;
        }
        if (o.contains("max_data_size") && !o.at("max_data_size").is_null()) {
            std::uint32_t n = 0;
            setNumber(o, "max_data_size", "doip", n, 0xFFFFFFFF);
            // Below that not even a routing activation request would be taken.
            if (n < 16) bad("doip.max_data_size", "must be at least 16 bytes (hex 10)");
            d.maxDataSize = n;
        }
        setMs(o, "alive_check_ms", "doip", d.aliveCheck);
        setMs(o, "activation_alive_check_ms", "doip", d.activationAliveCheck);
        setMs(o, "initial_inactivity_ms", "doip", d.initialInactivity);
        setMs(o, "general_inactivity_ms", "doip", d.generalInactivity);
        if (o.contains("tester_addresses")) {
            const std::string key = "doip.tester_addresses";
            const json& list = o.at("tester_addresses");
            if (!list.is_array()) bad(key, "expected a list of addresses and ranges, e.g. [\"0E00-0FFF\"]");
            d.testerAddresses.clear();
            for (const json& entry : list) {
                const std::string text = entry.is_string() ? entry.get<std::string>() : std::string();
                const auto dash = text.find('-');
                const auto first = static_cast<std::uint16_t>(number(json(text.substr(0, dash)), key, 0xFFFF));
                const auto last = dash == std::string::npos
                                      ? first
                                      : static_cast<std::uint16_t>(number(json(text.substr(dash + 1)), key, 0xFFFF));
                if (last < first) bad(key, "range " + text + " ends before it starts");
                d.testerAddresses.emplace_back(first, last);
            }
        }
        if (o.contains("activation_refused") && !o.at("activation_refused").is_null())
            d.activationRefused =
                static_cast<std::uint8_t>(number(o.at("activation_refused"), "doip.activation_refused", 0xFF));
        setCount(o, "drop_after_blocks", "doip", d.dropAfterBlocks);
        if (o.contains("announce_to") && !o.at("announce_to").is_null()) {
            const json& a = o.at("announce_to");
            const std::string text = a.is_string() ? a.get<std::string>() : std::string();
            const auto colon = text.rfind(':');
            in_addr ip{};
            const std::string port = colon == std::string::npos ? std::string() : text.substr(colon + 1);
            if (colon == std::string::npos || inet_pton(AF_INET, text.substr(0, colon).c_str(), &ip) != 1 ||
                port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
                std::stoul(port) == 0 || std::stoul(port) > 0xFFFF)
                bad("doip.announce_to", "expected an IPv4 address and a port, e.g. \"127.0.0.1:13400\"");
            d.announceTo = text;
        }
        if (o.contains("faults")) {
            for (const json& f : o.at("faults")) {
                DoipFaultConfig fc;
                if (f.contains("request")) fc.request = bytesOf(f.at("request"), "doip.faults.request");
                setCount(f, "from", "doip.faults", fc.from);
                if (fc.from == 0) fc.from = 1;
                setCount(f, "times", "doip.faults", fc.times);
                if (f.contains("nack")) fc.nack = static_cast<std::uint8_t>(number(f.at("nack"), "doip.faults.nack", 0xFF));
                else if (!f.value("no_ack", false)) bad("doip.faults", "needs \"nack\" or \"no_ack\"");
                d.faults.push_back(fc);
            }
        }
    }
    return c;
}

EcuConfig loadConfig(const std::string& path) {
    std::ifstream in(path);
    if (!in) throw std::runtime_error("cannot open " + path);
    json doc;
    try {
        doc = json::parse(in, nullptr, true, /*ignore_comments=*/true);
    } catch (const json::exception& e) {
        throw std::runtime_error(path + ": " + e.what());
    }
    // Missing or mistyped keys can surface as the JSON library's own exceptions; they are turned
    // into runtime_error with the path in front. Errors raised by bad() pass through unchanged and
    // name the key but not the file.
    try {
        return parseConfig(doc);
    } catch (const json::exception& e) {
        throw std::runtime_error(path + ": " + e.what());
    }
}

}  // namespace brisa::ecusim
