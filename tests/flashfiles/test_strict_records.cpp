// Every line of a flash file is a record of its format or blank: damage
// anywhere refuses the file at its line, in small files (parsed line by line)
// and in large ones (decoded in pieces first) alike, and no one-character
// change to a valid file loads as another image.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include "flashfiles/FlashFileTestSupport.h"
#include "flashfiles/FlashFileUtil.h"

using namespace fftest;
using namespace ZelvoParserLib;

namespace {

struct Image {
    FileOperationError code = FILE_ERROR;
    std::uint32_t start = 0;
    Bytes bytes;
    std::string reason;
};

class StrictRecords : public FlashFileTest {
protected:
    void SetUp() override {
        FlashFileTest::SetUp();
        // Thousands of small loads: in memory where the system has a place
        // for that, so a busy disk does not set the pace.
        std::error_code ec;
        if (fs::is_directory("/dev/shm", ec) && ::access("/dev/shm", W_OK) == 0) {
            fs::remove_all(dir, ec);
            dir = fs::path("/dev/shm") / dir.filename();
            fs::create_directories(dir);
        }
        fs::create_directories(dir / "out");
    }

    Image load(const std::string& name, const std::string& text) {
        const std::string path = put(name, text);
        FlashFileUtil util(nullptr);
        ::testing::internal::CaptureStderr();
        Image r;
        r.code = util.Load(path, (dir / "out").string(), "");
        ::testing::internal::GetCapturedStderr();
        r.reason = util.refusal;
        if (!util.dataBlocksList.empty()) {
            const FileDataBlock& block = util.dataBlocksList.front();
            r.start = block.startAddress;
            r.bytes = readFile(block.filepath);
            r.bytes.resize(std::min<std::size_t>(r.bytes.size(), block.total_length));
            fs::remove(block.filepath);
        }
        return r;
    }
};

// Data records of 32 bytes that end at 0x300000, `size` bytes in all, and
// how many records and lines they take.
struct Body {
    std::string text;
    std::size_t records = 0;
    std::size_t lines = 0;
};

constexpr std::uint32_t kBodyEnd = 0x300000;

Body hexBody(std::size_t size) {
    Body b;
    const Bytes data = randomBytes(size, 5);
    for (std::size_t i = 0; i < size; i += 32) {
        const auto address = static_cast<std::uint32_t>(kBodyEnd - size + i);
        if (i == 0 || (address & 0xFFFF) == 0) {
            b.text += ihex(4, 0, {static_cast<std::uint8_t>(address >> 24), static_cast<std::uint8_t>(address >> 16)});
            ++b.lines;
        }
        b.text += ihex(0, address & 0xFFFF, Bytes(data.begin() + static_cast<long>(i), data.begin() + static_cast<long>(i + 32)));
        ++b.records;
        ++b.lines;
    }
    return b;
}

Body srecBody(std::size_t size) {
    Body b;
    const Bytes data = randomBytes(size, 6);
    for (std::size_t i = 0; i < size; i += 32) {
        b.text += srec(3, static_cast<std::uint32_t>(kBodyEnd - size + i),
                       Bytes(data.begin() + static_cast<long>(i), data.begin() + static_cast<long>(i + 32)));
        ++b.records;
        ++b.lines;
    }
    return b;
}

// An S5 record giving `n`.
std::string s5(std::size_t n) {
    const unsigned v = static_cast<unsigned>(n & 0xFFFF);
    return "S503" + hex2(v >> 8) + hex2(v) + hex2(~(3 + (v >> 8) + (v & 0xFF))) + "\n";
}

// Faults in the records that follow a body of data records; the records
// around them continue the image at 0x300000. Where objcopy or srec_cat
// refuse the small file, that is checked too; the rest are rules of our own
// (a type digit that no checksum covers, a header that is not one).
constexpr int kOurs = 0, kObjcopy = 1, kSrecCat = 2, kBoth = 3;
TEST_F(StrictRecords, DamagedLinesAreRefusedAtTheirLineInSmallAndLargeFiles) {
    const std::string ext30 = ihex(4, 0, {0x00, 0x30});
    const std::string data30 = ihex(0, 0, counting(16));
    const std::string s3at30 = srec(3, kBodyEnd, counting(16));
    struct Case {
        const char* name;
        // The records after the body (given its number of data records);
        // the fault is on line `line` of them.
        std::function<std::string(std::size_t)> after;
        std::size_t line;
        std::string reason;
        int refusedBy;  // which of objcopy and srec_cat refuse the small file too
    };
    const Case cases[] = {
        {"leading_blank.hex", [&](std::size_t) { return " " + ext30 + data30 + ihex(1, 0, {}); }, 1,
         "blanks before the ':' of an Intel HEX record; a record starts its line", kObjcopy},
        {"junk_before_colon.hex", [&](std::size_t) { return ext30 + "x" + data30 + ihex(1, 0, {}); }, 2,
         "not an Intel HEX record: the line starts with 'x', not ':'", kObjcopy},
        {"tab_before_colon.hex", [&](std::size_t) { return ext30 + "\t" + data30 + ihex(1, 0, {}); }, 2,
         "blanks before the ':' of an Intel HEX record", kObjcopy},
        {"text_after_checksum.hex",
         [&](std::size_t) { return ext30 + data30.substr(0, data30.size() - 1) + " ;\n" + ihex(1, 0, {}); }, 2,
         "text after the record's checksum, from ';' on", kBoth},
        // The issue's own record: 02 with a checksum that no longer fits.
        {"segment_checksum.hex", [&](std::size_t) { return std::string(":0200000290806C\n") + ihex(1, 0, {}); }, 1,
         "checksum mismatch in an extended segment address record", kBoth},
        {"linear_checksum.hex", [&](std::size_t) { return ":020000040031C8\n" + data30 + ihex(1, 0, {}); }, 1,
         "checksum mismatch in an extended linear address record", kBoth},
        {"end_checksum.hex", [&](std::size_t) { return ext30 + data30 + ":00000001FE\n"; }, 3,
         "checksum mismatch in an end-of-file record", kBoth},
        {"unknown_type.hex", [&](std::size_t) { return ext30 + ihex(6, 0, {1, 2}) + data30 + ihex(1, 0, {}); }, 2,
         "a record of type 06: no Intel HEX record has that type", kBoth},
        {"long_linear.hex", [&](std::size_t) { return ihex(4, 0, {0, 0x30, 0, 0}) + data30 + ihex(1, 0, {}); }, 1,
         "an extended linear address record with 4 data bytes; it has 2", kBoth},
        {"end_with_data.hex", [&](std::size_t) { return ext30 + data30 + ihex(1, 0, {0}); }, 3,
         "an end-of-file record with 1 data byte; it has 0", kSrecCat},
        {"leading_blank.s37", [&](std::size_t) { return " " + s3at30 + srecEnd(3); }, 1,
         "blanks before the 'S' of an S-record; a record starts its line", kObjcopy},
        {"junk_before_s.s37", [&](std::size_t) { return "#" + s3at30 + srecEnd(3); }, 1,
         "not an S-record: the line starts with '#', not 'S'", kObjcopy},
        {"text_after_checksum.s37",
         [&](std::size_t) { return s3at30.substr(0, s3at30.size() - 1) + "x\n" + srecEnd(3); }, 1,
         "text after the record's checksum, from 'x' on", kBoth},
        {"s4.s37", [&](std::size_t) { return "S403000000FC\n" + s3at30 + srecEnd(3); }, 1,
         "S4 is not an S-record type (S0-S3, S5-S9)", kBoth},
        {"header_late.s37", [&](std::size_t) { return "S00600004844521B\n" + s3at30 + srecEnd(3); }, 1,
         "an S0 header record after other records; it belongs first", kOurs},
        // A data line missing: the count record says otherwise.
        {"count_short.s37", [&](std::size_t n) { return s5(n + 2) + s3at30 + srecEnd(3); }, 1,
         "the S5 record counts ", kSrecCat},
        {"count_after.s37", [&](std::size_t n) { return s3at30 + s5(n) + srecEnd(3); }, 2, "the S5 record counts ", kSrecCat},
        {"end_with_data.s37", [&](std::size_t) { return s3at30 + "S70600000000FFFA\n"; }, 2,
         "an S7 record with the byte count 6; it has 5", kObjcopy},
        {"header_address.s37", [&](std::size_t) { return "S00600104844520B\n" + s3at30 + srecEnd(3); }, 1,
         "an S0 header record with the address 0010; a header's is 0000", kOurs},
        {"header_binary.s37", [&](std::size_t) { return "S00500000102F7\n" + s3at30 + srecEnd(3); }, 1,
         "an S0 header record holding the byte 0x01; a header holds text", kOurs},
        {"narrow_record.s37", [&](std::size_t) { return srec(2, kBodyEnd, counting(16)) + srecEnd(3); }, 1,
         "an S2 record after S3 records: the address width of a file's records only grows", kOurs},
    };
    const bool tools = haveTool("objcopy") && haveTool("srec_cat");
    for (const Case& c : cases) {
        const bool hex = std::string(c.name).ends_with(".hex");
        for (std::size_t size : {std::size_t{32}, std::size_t{3} << 20}) {
            const Body body = hex ? hexBody(size) : srecBody(size);
            const std::string name = std::to_string(size) + "_" + c.name;
            const Image r = load(name, body.text + c.after(body.records));
            EXPECT_EQ(r.code, FILE_PARSE_FAILED) << name;
            EXPECT_TRUE(r.bytes.empty()) << name;
            const std::string where = (dir / name).string() + ":" + std::to_string(body.lines + c.line) + ": ";
            EXPECT_EQ(r.reason.substr(0, where.size() + c.reason.size()), where + c.reason) << name;
            if (size != 32 || !tools) continue;
            const std::string file = (dir / name).string();
            if (c.refusedBy & kObjcopy) {
                EXPECT_FALSE(sh(std::string("objcopy -I ") + (hex ? "ihex" : "srec") + " -O binary " + file +
                                " " + file + ".bin 2>/dev/null"))
                    << name << ": objcopy takes it";
            }
            if (c.refusedBy & kSrecCat) {
                EXPECT_FALSE(sh("srec_cat " + file + (hex ? " -intel" : "") + " -o /dev/null 2>/dev/null"))
                    << name << ": srec_cat takes it";
            }
        }
    }
    // The count record with the right count, and the rest of the cases' good
    // records, load.
    for (std::size_t size : {std::size_t{32}, std::size_t{3} << 20}) {
        for (const bool hex : {true, false}) {
            const Body body = hex ? hexBody(size) : srecBody(size);
            const std::string after = hex ? ext30 + data30 + ihex(1, 0, {}) : s3at30 + s5(body.records + 1) + srecEnd(3);
            const Image r = load(hex ? "good.hex" : "good.s37", body.text + after);
            EXPECT_EQ(r.code, FILE_SUCCESS) << size << (hex ? " hex: " : " s37: ") << r.reason;
            EXPECT_EQ(r.bytes.size(), size + 16) << size;
        }
    }
}

// A byte-order mark is what an editor leaves; the file is refused with that
// reason rather than read as a damaged first record.
TEST_F(StrictRecords, ByteOrderMarkIsRefusedWithItsOwnReason) {
    const std::string bom = "\xEF\xBB\xBF";
    for (std::size_t size : {std::size_t{32}, std::size_t{3} << 20}) {
        const Body hex = hexBody(size), s37 = srecBody(size);
        for (const auto& [name, text] : {std::pair{std::string("bom.hex"), bom + hex.text + ihex(1, 0, {})},
                                         std::pair{std::string("bom.s37"), bom + s37.text + srecEnd(3)}}) {
            const Image r = load(name, text);
            EXPECT_EQ(r.code, FILE_PARSE_FAILED) << name;
            EXPECT_EQ(r.reason, (dir / name).string() +
                                    ":1: the file starts with a UTF-8 byte-order mark, which an editor adds; save it "
                                    "without one")
                << name;
        }
    }
}

// The property the checks above add up to: take a small valid file and
// change one character anywhere (replaced by each character of a set that
// holds every hex digit in both cases, the record marks, blanks, line ends,
// NUL and a few others; deleted; or a character inserted). Whatever loads
// must be the same image; the rest is refused.
TEST_F(StrictRecords, NoOneCharacterChangeLoadsAsAnotherImage) {
    const std::string replacements = std::string("0123456789ABCDEFabcdef:S \t\r\n-xG%\x7F\xEF") + '\0';
    const std::string inserted = std::string(":S0F \r\n", 7) + '\0';
    struct Fixture {
        const char* name;
        std::string text;
    };
    const Fixture fixtures[] = {
        {"fixture.hex", ihex(2, 0, {0x20, 0x00}) + ihex(0, 0xFF00, counting(8)) +
                            ihex(4, 0, {0x00, 0x03}) + ihex(0, 0x0000, counting(16, 0x40)) +
                            ihex(0, 0x0010, counting(16, 0x80)).insert(43, "\r") + ihex(0, 0x0030, counting(4, 0xC0)) +
                            ihex(5, 0, {0x00, 0x03, 0x00, 0x00}) + ihex(1, 0, {})},
        {"fixture.s19", "S00600004844521B\n" + srec(1, 0x1000, counting(16)) + srec(1, 0x1010, counting(16, 0x40)) +
                            srec(1, 0x1030, counting(5, 0x80)) + s5(3) + srecEnd(1)},
        // The first record at 0 with no header and no count: a 1 for a 0 in its
        // type would make it a header, were a header not text at 0000.
        {"fixture0.s19", srec(1, 0x0000, counting(16)) + srec(1, 0x0010, counting(16, 0x20)) + srecEnd(1)},
        {"fixture.s28", srec(2, 0x021000, counting(16)) + srec(2, 0x021010, counting(8, 0x40)) + srecEnd(2)},
        {"fixture.s37", srec(3, 0x08001000, counting(16)) + srec(3, 0x08001010, counting(16, 0x40)) +
                            srec(3, 0x08001040, counting(3, 0x80)) + srecEnd(3)},
    };
    for (const Fixture& f : fixtures) {
        const Image original = load(f.name, f.text);
        ASSERT_EQ(original.code, FILE_SUCCESS) << f.name << ": " << original.reason;
        std::vector<std::string> mutants;
        for (std::size_t at = 0; at < f.text.size(); ++at) {
            for (char c : replacements)
                if (c != f.text[at]) mutants.push_back(std::string(f.text).replace(at, 1, 1, c));
            mutants.push_back(std::string(f.text).erase(at, 1));
            for (char c : inserted) mutants.push_back(std::string(f.text).insert(at, 1, c));
        }
        std::size_t same = 0, wrong = 0;
        std::string firstWrong;
        for (const std::string& m : mutants) {
            const Image r = load(f.name, m);
            if (r.code != FILE_SUCCESS) continue;
            if (r.start == original.start && r.bytes == original.bytes)
                ++same;
            else if (wrong++ == 0)
                firstWrong = m;
        }
        EXPECT_EQ(wrong, 0u) << f.name << ": " << wrong << " of " << mutants.size()
                             << " changes load as another image, the first:\n"
                             << firstWrong;
        // Changes that keep the image (a letter's case, a blank for a CR,
        // ...) still load; the check is not a blanket refusal.
        EXPECT_GT(same, f.text.size() / 4) << f.name;
    }
}

}  // namespace
