// Intel HEX and S-record loaders: images compared byte for byte with what
// objcopy makes of the same files, the cases where we read a file
// differently, every refusal, the number check and segment file naming.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>

#include "flashfiles/FlashFileTestSupport.h"
#include "flashfiles/FlashFileUtil.h"
#include "flashfiles/ParseSupport.h"

using namespace fftest;
using namespace ZelvoParserLib;
using ZelvoBrisa::XMLFileOperation;

namespace {

// What one load left behind, copied out so that it outlives the loader and a later load that
// reuses the segment file's name. `block` is empty when the file was refused; `image` and
// `fileTail` together are the whole segment file.
struct Loaded {
    FileOperationError code;
    std::optional<FileDataBlock> block;
    Bytes image;     // the first total_length bytes of the segment file
    Bytes fileTail;  // what follows them in the segment file
    std::string diagnostics;
    bool partFlag = false;  // add_flag_for_num after the load
};

// Fixture for the loader tests: load() runs a fresh FlashFileUtil on one file and returns what it
// reported and wrote. Tests that need one loader across several files make their own.
class Loader : public FlashFileTest {
protected:
    // A new loader starts numbering at 0, so successful loads in one test write the same
    // out/_0.bin; the bytes are therefore read before returning. The callback records the
    // requested pause instead of sleeping.
    Loaded load(const std::string& path, const std::string& type = "") {
        FlashFileUtil util([this](std::chrono::milliseconds ms) { pauses.push_back(ms); });
        ::testing::internal::CaptureStderr();
        // Load runs while the struct is being initialised, so this line must stand between the
        // start of the capture and the call that ends it; googletest allows one stderr capture at
        // a time.
        Loaded r{util.Load(path, (dir / "out").string(), type), {}, {}, {}, {}};
        r.diagnostics = ::testing::internal::GetCapturedStderr();
        r.partFlag = util.add_flag_for_num;
        if (!util.dataBlocksList.empty()) {
            EXPECT_EQ(util.dataBlocksList.size(), 1u);
            r.block = util.dataBlocksList.front();
            const Bytes file = readFile(r.block->filepath);
            EXPECT_GE(file.size(), r.block->total_length) << "segment file shorter than its image";
            // EXPECT_GE does not stop the function, so the cut is clamped to the file's size; a
            // segment file that is too short then fails the check without moving an iterator past
            // the end.
            const auto cut = file.begin() + std::min<std::size_t>(file.size(), r.block->total_length);
            r.image.assign(file.begin(), cut);
            r.fileTail.assign(cut, file.end());
        }
        return r;
    }

    void SetUp() override {
        FlashFileTest::SetUp();
        fs::create_directories(dir / "out");
    }

    // Pauses requested by the loads of one test, in order. load() appends and does not clear, so a
    // test that counts per load must clear it first.
    std::vector<std::chrono::milliseconds> pauses;
};

// ---------------------------------------------------------------------------
// Against objcopy

struct Piece {
    std::uint32_t address;
    std::size_t size;
};

// One image layout and the way it is written as text. The first piece must have the lowest
// address, because the test takes its address as the expected start and objcopy's binary output
// begins at the lowest one.
struct OracleCase {
    const char* name;
    std::vector<Piece> pieces;
    const char* srecCatOutput;  // srec_cat output format arguments
    const char* ext;
    const char* objcopyInput;   // ihex or srec
    const char* postProcess;    // shell filter applied to the file, or ""
};

// googletest finds this by argument-dependent lookup and prints the case's name instead of its raw
// bytes; it must stay in the namespace of OracleCase.
void PrintTo(const OracleCase& c, std::ostream* os) { *os << c.name; }

class AgainstObjcopy : public Loader, public ::testing::WithParamInterface<OracleCase> {};

TEST_P(AgainstObjcopy, SameImage) {
    if (!haveTool("srec_cat") || !haveTool("objcopy")) GTEST_SKIP() << "srec_cat or objcopy not installed";
    const OracleCase& c = GetParam();
    std::string inputs;
    unsigned seed = 1;
    for (const Piece& piece : c.pieces) {
        const fs::path bin = dir / ("piece" + std::to_string(seed) + ".bin");
        writeFile(bin, randomBytes(piece.size, seed++));
        inputs += " " + bin.string() + " -binary -offset " + std::to_string(piece.address);
    }
    const fs::path raw = dir / "raw.txt";
    ASSERT_TRUE(sh("srec_cat" + inputs + " -o " + raw.string() + " " + c.srecCatOutput));
    const fs::path file = dir / (std::string("image.") + c.ext);
    ASSERT_TRUE(sh(std::string(*c.postProcess ? c.postProcess : "cat") + " < " + raw.string() + " > " + file.string()));
    const fs::path expected = dir / "expected.bin";
    ASSERT_TRUE(sh(std::string("objcopy --gap-fill 0xff -I ") + c.objcopyInput + " -O binary " + file.string() + " " +
                   expected.string()));

    const Loaded r = load(file.string());
    ASSERT_EQ(r.code, FILE_SUCCESS) << r.diagnostics;
    ASSERT_TRUE(r.block);
    EXPECT_EQ(r.block->startAddress, c.pieces.front().address);
    EXPECT_EQ(r.block->segment, 1u);
    EXPECT_EQ(r.image, readFile(expected));
    // The segment file holds the image and nothing more, however long the text was.
    EXPECT_TRUE(r.fileTail.empty()) << r.fileTail.size() << " bytes after the image";
}

constexpr const char* kIhex = "-intel -obs=32";

INSTANTIATE_TEST_SUITE_P(
    Files, AgainstObjcopy,
    ::testing::Values(
        OracleCase{"contiguous", {{0x8000, 4096}}, kIhex, "hex", "ihex", ""},
        OracleCase{"gaps_up_to_64k", {{0x1000, 100}, {0x1074, 50}, {0x10A6, 3000}, {0x10A6 + 3000 + 0x10000, 40}},
                   kIhex, "hex", "ihex", ""},
        OracleCase{"extended_linear", {{0x0800FF00, 0x300}, {0x08020000, 0x40}}, kIhex, "hex", "ihex", ""},
        OracleCase{"extended_segment", {{0x1FFC0, 200}, {0x30000, 16}}, "-intel -address-length=3", "hex", "ihex", ""},
        OracleCase{"lower_case", {{0x2000, 777}}, kIhex, "hex", "ihex", "tr A-F a-f"},
        OracleCase{"crlf", {{0x0800FFF0, 64}}, "-intel -crlf", "hex", "ihex", ""},
        OracleCase{"s19", {{0x0100, 1000}, {0x0500, 10}}, "-motorola -address-length=2", "s19", "srec", ""},
        OracleCase{"s28_big_gap", {{0x10000, 64}, {0x90000, 64}}, "-motorola -address-length=3", "s28", "srec", ""},
        OracleCase{"s37_lower_crlf", {{0x08000000, 3000}}, "-motorola -address-length=4 -crlf", "s37", "srec",
                   "tr A-F a-f"},
        // Megabytes: the text spans many reads and the image many write buffers.
        OracleCase{"ihex_megabytes", {{0x0800FFF0, 5 << 20}, {0x08510000, 1000}}, kIhex, "hex", "ihex", ""},
        OracleCase{"s37_megabytes", {{0x08000000, 3 << 20}, {0x08300100, (1 << 20) + 7}}, "-motorola -obs=32",
                   "s37", "srec", ""}),
    [](const auto& p) { return std::string(p.param.name); });

// No checksum covers an S-record's type digit: S1 read as S2 takes a data
// byte into the address. So the width of a file's data records only grows,
// where the address needs it, as srec_cat writes them by default; the end
// record's width follows the start address. Such files load as objcopy and
// srec_cat read them.
TEST_F(Loader, SRecordAddressWidthsGrowOnlyWhereTheAddressNeedsIt) {
    if (!haveTool("objcopy") || !haveTool("srec_cat")) GTEST_SKIP() << "objcopy or srec_cat not installed";
    const Bytes a = randomBytes(40, 7), b = randomBytes(40, 8), c = randomBytes(40, 9);
    // srec_cat's own output across 0x10000 and 0x1000000, with and without a
    // start address: S1, S2 and S3 records in one file, S5 and S9 or S8 ends.
    const Bytes image = randomBytes(1000, 10);
    put("image.bin", std::string(image.begin(), image.end()));
    const std::string bin = (dir / "image.bin").string();
    struct Written {
        const char* name;
        std::string command;
        std::uint32_t start;
    };
    const Written written[] = {
        {"cat_s1_s2.srec", "srec_cat " + bin + " -binary -offset 0xFFF0 -o %s -motorola", 0xFFF0},
        {"cat_s2_s3_start.srec",
         "srec_cat " + bin + " -binary -offset 0xFFFF00 -execution-start-address=0x100 -o %s -motorola", 0xFFFF00},
        {"cat_s1_s2_s8.srec",
         "srec_cat " + bin + " -binary -offset 0xFF00 -execution-start-address=0x20000 -o %s -motorola", 0xFF00},
    };
    for (const Written& w : written) {
        const std::string out = (dir / w.name).string();
        std::string command = w.command;
        command.replace(command.find("%s"), 2, out);
        ASSERT_TRUE(sh(command)) << command;
        const Loaded r = load(out);
        ASSERT_EQ(r.code, FILE_SUCCESS) << w.name << ": " << r.diagnostics;
        EXPECT_EQ(r.block->startAddress, w.start) << w.name;
        EXPECT_EQ(r.image, image) << w.name;
    }

    const std::string uniform = "S00600004844521B\n" + srec(3, 0xFFD8, a) + srec(3, 0x10000, b) +
                                srec(3, 0x10028, c) + srec(3, 0x10060, a) + srecEnd(1);
    const std::string file = put("uniform.srec", uniform);
    ASSERT_TRUE(sh("objcopy --gap-fill 0xff -I srec -O binary " + file + " " + (dir / "expected.bin").string()));
    const Loaded r = load(file);
    ASSERT_EQ(r.code, FILE_SUCCESS) << r.diagnostics;
    EXPECT_EQ(r.block->startAddress, 0xFFD8u);
    EXPECT_EQ(r.image, readFile(dir / "expected.bin"));

    struct Case {
        const char* name;
        std::string text;
        const char* diagnostic;
    };
    const Case cases[] = {
        {"narrower.srec", srec(2, 0x10000, a) + srec(1, 0x10028, b) + srec(2, 0x10050, c) + srecEnd(2),
         "narrower.srec:2: an S1 record after S2 records: the address width of a file's records only grows"},
        {"unneeded.srec", srec(1, 0xFF00, a) + srec(2, 0xFF28, b) + srec(2, 0xFF50, c) + srecEnd(1),
         "unneeded.srec:2: an S2 record at 0x0000FF28 after S1 records: a wider address belongs only where"},
        {"unneeded_s3.srec", srec(2, 0x1000, a) + srec(3, 0x10000, b) + srec(3, 0x10028, c) + srecEnd(1),
         "unneeded_s3.srec:2: an S3 record at 0x00010000 after S2 records"},
        // The last S1 record of a file with its type digit made 2.
        {"last_widened.srec", srec(1, 0xFF00, a) + srec(1, 0xFF28, b) + "S2" + srec(1, 0xFF50, c).substr(2) +
                                  srecEnd(1),
         "last_widened.srec: only the last data record (at 0x00FF50"},
    };
    for (const Case& k : cases) {
        const Loaded bad = load(put(k.name, k.text));
        EXPECT_EQ(bad.code, FILE_PARSE_FAILED) << k.name;
        EXPECT_NE(bad.diagnostics.find(k.diagnostic), std::string::npos) << k.name << ": " << bad.diagnostics;
    }
}

// Intel HEX records of 32 bytes from `from`, each run led by an extended
// linear address record, as patch tools write them.
std::string hexRecords(std::uint32_t from, std::size_t size, unsigned seed) {
    const Bytes data = randomBytes(size, seed);
    std::string text;
    for (std::size_t i = 0; i < size; i += 32) {
        const auto address = static_cast<std::uint32_t>(from + i);
        if (i == 0 || (address & 0xFFFF) == 0)
            text += ihex(4, 0, {static_cast<std::uint8_t>(address >> 24), static_cast<std::uint8_t>(address >> 16)});
        text += ihex(0, address & 0xFFFF,
                     Bytes(data.begin() + static_cast<long>(i), data.begin() + static_cast<long>(std::min(size, i + 32))));
    }
    return text;
}

// Intel HEX records that step back into the image already written land at
// their own address, as patch tools expect; the image never gets shorter.
TEST_F(Loader, HexRecordsSteppingBackMatchObjcopy) {
    if (!haveTool("objcopy")) GTEST_SKIP() << "objcopy not installed";
    const auto records = hexRecords;
    struct Case {
        const char* name;
        std::string text;
        // objcopy's --gap-fill pads after a record nested inside another
        // one, over the outer one's data; layouts without a real gap are
        // compared with plain objcopy instead.
        bool gapFill;
    };
    const Case cases[] = {
        {"rewrite_inside", records(0x1000, 64, 1) + records(0x1010, 16, 2) + ihex(1, 0, {}), true},
        {"back_to_start", records(0x2000, 96, 3) + records(0x2000, 16, 4) + ihex(1, 0, {}), true},
        {"past_the_end", records(0x3000, 32, 5) + records(0x3010, 32, 6) + records(0x3040, 8, 7) + ihex(1, 0, {}),
         true},
        // A patch tool's record appended to a 48 KiB image.
        {"patch_at_the_end", records(0x10000, 0xC000, 8) + records(0x18000, 16, 9) + ihex(1, 0, {}), true},
        // The segment file grew for the gap; stepping back must not cut it.
        {"grown_then_back", ihex(0, 0x0000, {1}) + ihex(0, 0xFFFF, {2}) + ihex(0, 0x0000, {3}) + ihex(1, 0, {}), true},
        // Forward again, but still inside: nothing already written becomes 0xFF.
        {"nested_then_forward", records(0x1000, 64, 10) + records(0x1010, 16, 11) + records(0x1030, 8, 12) +
                                    ihex(1, 0, {}),
         false},
        // Resuming past 64 KiB of written data is no gap.
        {"back_then_resume_far", records(0x0000, 0x10100, 13) + records(0x0010, 16, 14) +
                                     records(0x10100, 16, 15) + ihex(1, 0, {}),
         false},
        // Rewrites across write buffers, and back to the start after megabytes.
        {"back_across_buffers", records(0x0000, 3 << 20, 16) + records(0x0FFFF0, 2 << 20, 17) +
                                    records(0x0000, 64, 18) + ihex(1, 0, {}),
         false},
    };
    for (const Case& c : cases) {
        const std::string file = put(std::string(c.name) + ".hex", c.text);
        const fs::path expected = dir / (std::string(c.name) + ".bin");
        ASSERT_TRUE(sh(std::string("objcopy ") + (c.gapFill ? "--gap-fill 0xff " : "") + "-I ihex -O binary " +
                       file + " " + expected.string()));
        const Loaded r = load(file);
        EXPECT_EQ(r.code, FILE_SUCCESS) << c.name << ": " << r.diagnostics;
        EXPECT_EQ(r.diagnostics, "") << c.name;
        const Bytes want = readFile(expected);
        EXPECT_EQ(r.image.size(), want.size()) << c.name;
        if (r.image.size() != want.size()) continue;
        const auto diff = std::mismatch(r.image.begin(), r.image.end(), want.begin()).first - r.image.begin();
        EXPECT_EQ(diff, static_cast<long>(want.size())) << c.name << ": first difference at this offset";
    }
}

// Files of megabytes are decoded in pieces side by side; a fault anywhere in
// one is refused at its line as in a small file, and one that ends the text
// early ends it there.
TEST_F(Loader, LargeFilesAreRefusedAtTheLineOfTheFault) {
    const auto lineCount = [](const std::string& text) { return std::count(text.begin(), text.end(), '\n'); };
    const auto at = [&](const std::string& text, long line) {  // offset of the line's start (1 is the first)
        std::size_t offset = 0;
        for (long i = 1; i < line; ++i) offset = text.find('\n', offset) + 1;
        return offset;
    };
    const std::string hex = hexRecords(0x1000, 3 << 20, 20) + ihex(1, 0, {});
    std::string srecs;
    const Bytes data = randomBytes(3 << 20, 21);
    for (std::size_t i = 0; i < data.size(); i += 32)
        srecs += srec(3, static_cast<std::uint32_t>(0x1000 + i),
                      Bytes(data.begin() + static_cast<long>(i), data.begin() + static_cast<long>(i + 32)));
    const long middle = lineCount(hex) * 3 / 5;  // well inside a later piece
    const auto spoiled = [&](std::string text, long line, std::size_t column, char c) {
        text[at(text, line) + column] = c;
        return text;
    };
    const auto inserted = [&](std::string text, long line, const std::string& lines) {
        return text.insert(at(text, line), lines);
    };
    struct Case {
        const char* name;
        std::string text;
        FileOperationError code;
        std::string diagnostic;
    };
    const Case cases[] = {
        {"checksum.hex", spoiled(hex, middle, 20, hex[at(hex, middle) + 20] == '0' ? '1' : '0'), FILE_PARSE_FAILED,
         ":" + std::to_string(middle) + ": checksum mismatch in a data record"},
        {"nonhex.hex", spoiled(hex, middle, 30, 'G'), FILE_PARSE_FAILED,
         ":" + std::to_string(middle) + ": non-hex character 'G'"},
        {"below_start.hex", inserted(hex, middle, ihex(4, 0, {0, 0}) + ihex(0, 0x0F00, {1})), FILE_PARSE_FAILED,
         ":" + std::to_string(middle + 1) + ": record at 0x00000F00 lies below the start address 0x00001000"},
        {"far_gap.hex", inserted(hex, middle, ihex(4, 0, {0x40, 0}) + ihex(0, 0, {1})), FILE_LARGE_GAP,
         ":" + std::to_string(middle + 1) + ": gap of "},
        {"nul.hex", spoiled(hex, middle, 0, '\0'), FILE_PARSE_FAILED, ": no end-of-file record"},
        {"checksum.s37", spoiled(srecs, middle, 20, srecs[at(srecs, middle) + 20] == '0' ? '1' : '0'),
         FILE_PARSE_FAILED, ":" + std::to_string(middle) + ": checksum mismatch in an S3 record"},
        {"below.s37", inserted(srecs, middle, srec(3, 0x1000, {1})), FILE_PARSE_FAILED,
         ":" + std::to_string(middle) + ": record at 0x00001000 lies below the next expected address"},
        {"far_gap.s37", inserted(srecs, middle, srec(3, 0x40000000, {1})), FILE_LARGE_GAP,
         ":" + std::to_string(middle) + ": gap of "},
    };
    for (const Case& c : cases) {
        const Loaded r = load(put(c.name, c.text));
        EXPECT_EQ(r.code, c.code) << c.name;
        EXPECT_FALSE(r.block) << c.name;
        EXPECT_NE(r.diagnostics.find(c.name + c.diagnostic), std::string::npos) << c.name << ": " << r.diagnostics;
    }
}

// ---------------------------------------------------------------------------
// Where we read a file differently from objcopy

TEST_F(Loader, RecordsAfterAnEndOfFileRecordStillCount) {
    // objcopy stops at the end-of-file record; we only reset the upper address.
    const std::string text = ihex(4, 0, {0x00, 0x01}) + ihex(1, 0, {}) + ihex(0, 0x0000, counting(16)) + "\n" +
                             ihex(0, 0x0010, counting(16, 0x40)) + ihex(1, 0, {});
    const Loaded r = load(put("eof.hex", text));
    ASSERT_EQ(r.code, FILE_SUCCESS) << r.diagnostics;
    EXPECT_EQ(r.block->startAddress, 0x0u);
    Bytes expected = counting(16);
    for (auto b : counting(16, 0x40)) expected.push_back(b);
    EXPECT_EQ(r.image, expected);
}

TEST_F(Loader, SRecordBelowTheExpectedAddressIsRefused) {
    // The first record ends at 0x1010, so 0x1008 is 8 bytes too low. Intel HEX accepts such a step
    // back, S-records do not.
    const std::string text = srec(1, 0x1000, counting(16)) + srec(1, 0x1008, counting(8));
    const Loaded r = load(put("back.s19", text));
    EXPECT_EQ(r.code, FILE_PARSE_FAILED);
    EXPECT_FALSE(r.block);
    EXPECT_NE(r.diagnostics.find("back.s19:2: record at 0x00001008 lies below the next expected address 0x00001010"),
              std::string::npos)
        << r.diagnostics;
}

// ---------------------------------------------------------------------------
// Blocks the Part fixes exactly

TEST_F(Loader, BlockShapes) {
    struct Case {
        const char* name;
        std::string text;
        std::uint32_t start;
        Bytes image;
    };
    Bytes gap16 = counting(4);
    gap16.insert(gap16.end(), 16, 0xFF);
    gap16.push_back(0x55);
    const Case cases[] = {
        {"gap16.hex", ihex(0, 0x20, counting(4)) + ihex(0, 0x34, {0x55}) + ihex(1, 0, {}), 0x20, gap16},
        {"ext_linear.hex", ihex(4, 0, {0x00, 0x01}) + ihex(0, 0x0010, {1, 2}) + ihex(1, 0, {}), 0x10010, {1, 2}},
        {"ext_segment.hex", ihex(2, 0, {0x10, 0x00}) + ihex(0, 0x0010, {1, 2}) + ihex(1, 0, {}), 0x10010, {1, 2}},
        {"crlf_and_blanks.hex",
         ihex(0, 0, {1, 2}).insert(15, "\r") + "\r\n \t\n" + ihex(0, 2, {3, 4}).insert(15, " \t ") + ihex(1, 0, {}),
         0, {1, 2, 3, 4}},
        {"s2_gap.s28", srec(2, 0x10000, counting(16)) + srec(2, 0x10020, counting(16)) + srecEnd(2), 0x10000, [] {
             Bytes b = counting(16);
             b.insert(b.end(), 16, 0xFF);
             for (auto x : counting(16)) b.push_back(x);
             return b;
         }()},
        {"after_s9.s19", srec(1, 0x10, {9}) + srecEnd(1) + srec(1, 0x11, {8}) + srecEnd(1), 0x10, {9, 8}},
        {"count_only.s19", srec(1, 0x10, {9}) + srec(1, 0x11, {8}) + "S5030002FA\n", 0x10, {9, 8}},
        {"nul_ends_text.hex", ihex(0, 0, {7}) + ihex(1, 0, {}) + std::string(1, '\0') + ihex(0, 1, {8}), 0, {7}},
    };
    for (const Case& c : cases) {
        const Loaded r = load(put(c.name, c.text));
        ASSERT_EQ(r.code, FILE_SUCCESS) << c.name << ": " << r.diagnostics;
        EXPECT_EQ(r.block->startAddress, c.start) << c.name;
        EXPECT_EQ(r.image, c.image) << c.name;
    }
}

// The loader starts with a segment file of the input's size, here a few dozen bytes, and must
// enlarge it for the gap of 0xFFFE bytes. The image then fills the file and no zero tail remains.
TEST_F(Loader, SegmentFileGrowsWhenGapsNeedMoreThanTheInputSize) {
    const std::string text = ihex(0, 0x0000, {1}) + ihex(0, 0xFFFF, {2}) + ihex(1, 0, {});
    const Loaded r = load(put("grow.hex", text));
    ASSERT_EQ(r.code, FILE_SUCCESS) << r.diagnostics;
    ASSERT_EQ(r.image.size(), 0x10000u);
    EXPECT_EQ(r.image.front(), 1);
    EXPECT_EQ(r.image.back(), 2);
    EXPECT_EQ(std::count(r.image.begin() + 1, r.image.end() - 1, 0xFF), 0xFFFE);
    EXPECT_TRUE(r.fileTail.empty());
}

// ---------------------------------------------------------------------------
// Refusals

TEST_F(Loader, Refusals) {
    struct Case {
        const char* name;
        std::string text;  // not written when null-like "<none>"
        FileOperationError code;
        const char* diagnostic;
    };
    const std::string good = ihex(0, 0, {1, 2});
    const Case cases[] = {
        {"checksum.hex", good + ":0200020003040000\n", FILE_PARSE_FAILED, "checksum.hex:2: checksum mismatch"},
        {"nonhex.hex", good + ":02000200030G00F7\n", FILE_PARSE_FAILED,
         "nonhex.hex:2: non-hex character 'G' where a byte is read"},
        {"nonhex_long.hex", ihex(0, 0, counting(32)).replace(40, 1, "@"), FILE_PARSE_FAILED,
         "nonhex_long.hex:1: non-hex character '@'"},
        {"nonhex_header.hex", ":0X00000001FF\n", FILE_PARSE_FAILED, "nonhex_header.hex:1: non-hex character 'X'"},
        {"short_line.hex", good + ":0400000001020304\n" + good, FILE_PARSE_FAILED,
         "short_line.hex:2: record ends before its fields do"},
        {"short_text.hex", good + ":04000000010203", FILE_PARSE_FAILED,
         "short_text.hex:2: record runs past the end of the text"},
        {"colon_only.hex", ":\n", FILE_PARSE_FAILED, "colon_only.hex:1: record ends before"},
        {"short_ext.hex", ":02000004\n", FILE_PARSE_FAILED, "short_ext.hex:1: record ends before"},
        {"gap_65537.hex", ihex(0, 0, {1}) + ihex(4, 0, {0, 1}) + ihex(0, 0x0002, {2}), FILE_LARGE_GAP,
         "gap_65537.hex:3: gap of 65537 bytes before the record at 0x00010002 is over 65536 bytes"},
        {"falls_below_start.hex", ihex(0, 0x1000, {1}) + ihex(0, 0x0000, {2}), FILE_PARSE_FAILED,
         "falls_below_start.hex:2: record at 0x00000000 lies below the start address 0x00001000"},
        {"overlaps_start.hex", ihex(0, 0x2000, counting(255)) + ihex(0, 0x20FF, {1}) + ihex(0, 0x1F00, counting(255)),
         FILE_PARSE_FAILED, "overlaps_start.hex:3: record at 0x00001F00 lies below the start address 0x00002000"},
        {"nonhex.s19", "S1051000010Z0000\n", FILE_PARSE_FAILED, "nonhex.s19:1: non-hex character 'Z'"},
        {"short_count.s37", "S3040000000000\n", FILE_PARSE_FAILED, "short_count.s37:1: byte count too small"},
        {"short_line.s19", "S10710000102\n", FILE_PARSE_FAILED, "short_line.s19:1: record ends before"},
        {"short_text.s19", "S107100001020304", FILE_PARSE_FAILED, "short_text.s19:1: record runs past the end"},
        {"image.bin", good, FILE_PARSE_FAILED, "image.bin: not a flash file extension: \"bin\""},
        {"noext", good, FILE_PARSE_FAILED, "not a flash file extension"},
        {"empty_file.hex", "", FILE_PARSE_FAILED, "Failed to create input file mapping."},
    };
    for (const Case& c : cases) {
        const Loaded r = load(put(c.name, c.text));
        EXPECT_EQ(r.code, c.code) << c.name;
        EXPECT_FALSE(r.block) << c.name;
        EXPECT_NE(r.diagnostics.find(c.diagnostic), std::string::npos) << c.name << ": " << r.diagnostics;
    }
    const Loaded missing = load((dir / "missing.s19").string());
    EXPECT_EQ(missing.code, FILE_PARSE_FAILED);
    EXPECT_NE(missing.diagnostics.find("Failed to open the input file."), std::string::npos);
}

// Every S-record's checksum counts, data or not: one spoiled byte refuses
// the file at its line.
TEST_F(Loader, SRecordChecksumsAreVerified) {
    struct Case {
        const char* name;
        std::string head;    // correct records before it
        std::string record;  // a correct record, spoiled below
        std::string tail;    // correct records after it
    };
    const std::string s1 = srec(1, 0x0100, counting(16)), s2 = srec(2, 0x010100, counting(16)),
                      s3 = srec(3, 0x00000100, counting(16));
    const Case cases[] = {
        {"s1.s19", s1, srec(1, 0x0110, counting(8)), srecEnd(1)},
        {"s2.s28", s2, srec(2, 0x010110, counting(8)), srecEnd(2)},
        {"s3.s37", s3, srec(3, 0x00000110, counting(8)), srecEnd(3)},
        {"s0.s19", "", "S00600004844521B\n", s1 + srecEnd(1)},
        {"s5.s19", s1, "S5030001FB\n", srecEnd(1)},
        {"s7.s37", s3, "S70500000000FA\n", ""},
        {"s8.s28", s2, "S804000000FB\n", ""},
        {"s9.s19", s1, "S9030000FC\n", ""},
    };
    for (const Case& c : cases) {
        const Loaded good = load(put(c.name, c.head + c.record + c.tail));
        EXPECT_EQ(good.code, FILE_SUCCESS) << c.name << ": " << good.diagnostics;
        std::string spoiled = c.record;
        char& digit = spoiled[spoiled.size() - 4];  // the last digit before the checksum
        digit = digit == '0' ? '1' : '0';
        const Loaded bad = load(put(c.name, c.head + spoiled + c.tail));
        EXPECT_EQ(bad.code, FILE_PARSE_FAILED) << c.name;
        EXPECT_FALSE(bad.block) << c.name;
        const std::string want = std::string(c.name) + (c.head.empty() ? ":1" : ":2") +
                                 ": checksum mismatch in an S" + c.record[1] + " record";
        EXPECT_NE(bad.diagnostics.find(want), std::string::npos) << c.name << ": " << bad.diagnostics;
    }
}

// Files that hold no image, or not the whole of one, are not images.
TEST_F(Loader, CutShortOrJunkFilesAreRefused) {
    const std::string body = ihex(4, 0, {0, 1}) + ihex(0, 0, counting(16)) + ihex(0, 0x10, counting(16));
    const Bytes noise = randomBytes(1 << 20, 99);
    struct Case {
        const char* name;
        std::string text;
        const char* reason;
    };
    const Case cases[] = {
        {"cut_at_a_line.hex", body, ": no end-of-file record"},
        {"data_after_the_end.hex", body + ihex(1, 0, {}) + ihex(4, 0, {0, 1}) + ihex(0, 0x20, {1}),
         ": no end-of-file record"},
        {"cut_at_a_line.s19", "S00600004844521B\n" + srec(1, 0, counting(16)) + srec(1, 0x10, counting(16)),
         ": no end record (S7, S8, S9) or record count (S5, S6) after the last data record"},
        {"data_after_the_end.s37", srec(3, 0, {1}) + srecEnd(3) + srec(3, 1, {2}), ": no end record"},
        {"only_the_end.hex", "\n \r\n" + ihex(1, 0, {}), ": no data record"},
        {"only_header_and_end.s19", "S00600004844521B\nS9030000FC\n", ": no data record"},
        {"text.hex", "this is not a flash file\n", ":1: not an Intel HEX record: the line starts with 't', not ':'"},
        {"text.s19", "Some notes\nStill not records\n", ":1: S-record type 'o' is not one of S0-S3, S5-S9"},
        {"cr_only.hex", std::string(4096, '\r'), ": no data record"},
        {"cr_only.s19", std::string(4096, '\r'), ": no data record"},
        {"noise.hex", std::string(noise.begin(), noise.end()), ":1: not an Intel HEX record"},
        {"noise.s37", std::string(noise.begin(), noise.end()), ":1: not an S-record"},
    };
    for (const Case& c : cases) {
        const Loaded r = load(put(c.name, c.text));
        EXPECT_EQ(r.code, FILE_PARSE_FAILED) << c.name;
        EXPECT_FALSE(r.block) << c.name;
        EXPECT_NE(r.diagnostics.find(std::string(c.name) + c.reason), std::string::npos)
            << c.name << ": " << r.diagnostics;
    }
    // The same records with their end are an image.
    const Loaded whole = load(put("whole.hex", body + ihex(1, 0, {})));
    EXPECT_EQ(whole.code, FILE_SUCCESS) << whole.diagnostics;
    EXPECT_EQ(whole.image.size(), 32u);
}

class GapLimit : public Loader {
protected:
    void TearDown() override {
        ::unsetenv("BRISA_MAX_GAP");
        Loader::TearDown();
    }
    // An S3 record at 0, then one `gap` bytes after its end.
    Loaded loadGap(std::uint64_t gap) {
        return load(put("gap.s37", srec(3, 0, {1}) + srec(3, static_cast<std::uint32_t>(1 + gap), {2}) + srecEnd(3)));
    }
};

TEST_F(GapLimit, SRecordGapsOver16MiBAreRefused) {
    const Loaded filled = loadGap(16u << 20);
    ASSERT_EQ(filled.code, FILE_SUCCESS) << filled.diagnostics;
    EXPECT_EQ(filled.image.size(), (16u << 20) + 2);
    // A 4 GiB gap is refused before anything of it is written.
    for (std::uint64_t gap : {(16u << 20) + 1ull, 0xFFFFFFF0ull}) {
        const Loaded r = loadGap(gap);
        EXPECT_EQ(r.code, FILE_LARGE_GAP) << gap;
        EXPECT_FALSE(r.block) << gap;
        EXPECT_NE(r.diagnostics.find("gap.s37:2: gap of " + std::to_string(gap) + " bytes"), std::string::npos)
            << r.diagnostics;
        EXPECT_FALSE(fs::exists(dir / "out" / "_1.bin")) << gap;
    }
}

TEST_F(GapLimit, SetByBrisaMaxGap) {
    struct Case {
        const char* value;
        std::uint64_t limit;
        bool usable;
    };
    // Decimal digits or hex digits after 0x or 0X are accepted, with no sign, space or suffix.
    // 33554432 shows that the limit can be raised above the default of 16 MiB. An empty value
    // gives the default and is not reported, while an unusable one falls back to the default with
    // a message.
    const Case cases[] = {
        {"256", 256, true},      {"0x100", 256, true},         {"0X40", 64, true},
        {"0", 0, true},          {"33554432", 32u << 20, true}, {"", 16u << 20, true},
        {"abc", 16u << 20, false}, {"-1", 16u << 20, false},   {"+5", 16u << 20, false},
        {"12k", 16u << 20, false}, {"0x", 16u << 20, false},   {" 7", 16u << 20, false},
        {"99999999999999999999999", 16u << 20, false},
    };
    for (const Case& c : cases) {
        ::setenv("BRISA_MAX_GAP", c.value, 1);
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(sRecordGapLimit(), c.limit) << c.value;
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(err.find("BRISA_MAX_GAP: \"" + std::string(c.value) + "\" is not a number of bytes") !=
                      std::string::npos,
                  !c.usable)
            << c.value << ": " << err;
    }
    ::setenv("BRISA_MAX_GAP", "0x100", 1);
    // The limit is inclusive: 256 bytes pass and 257 do not.
    EXPECT_EQ(loadGap(0x100).code, FILE_SUCCESS);
    EXPECT_EQ(loadGap(0x101).code, FILE_LARGE_GAP);
    // Intel HEX keeps its own limit.
    const std::string hexGap = ihex(0, 0, {1}) + ihex(0, 0x1001, {2}) + ihex(1, 0, {});
    // The gap from 1 to 0x1001 is 4096 bytes, over the 256 set above but under the 65536 of Intel
    // HEX.
    EXPECT_EQ(load(put("gap.hex", hexGap)).code, FILE_SUCCESS);
}

TEST_F(Loader, MissingOutputFolderFailsTheParse) {
    FlashFileUtil util(nullptr);
    ::testing::internal::CaptureStderr();
    const auto code = util.Load(put("a.hex", ihex(0, 0, {1})), (dir / "no_such_folder").string(), "");
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(code, FILE_PARSE_FAILED);
    EXPECT_TRUE(util.dataBlocksList.empty());
    EXPECT_NE(err.find("Failed to open the binary output file."), std::string::npos) << err;
    EXPECT_EQ(util.fileIndex, 0);
}

TEST_F(Loader, ExtensionChoosesTheParserInAnyCase) {
    const std::string hexText = ihex(0, 0x100, {1, 2, 3}) + ihex(1, 0, {});
    const std::string srecText = srec(1, 0x100, {1, 2, 3}) + srecEnd(1);
    for (const char* name : {"a.hex", "b.HEX", "c.Hex"}) {
        const Loaded r = load(put(name, hexText));
        ASSERT_EQ(r.code, FILE_SUCCESS) << name;
        EXPECT_EQ(r.image, (Bytes{1, 2, 3})) << name;
    }
    for (const char* name : {"a.s19", "b.S19", "c.mot", "d.SREC", "e.s28", "f.S37"}) {
        const Loaded r = load(put(name, srecText));
        ASSERT_EQ(r.code, FILE_SUCCESS) << name;
        EXPECT_EQ(r.image, (Bytes{1, 2, 3})) << name;
    }
}

// ---------------------------------------------------------------------------
// Segment file names and the pause

TEST_F(Loader, SegmentFilesAreNumberedByCompletedParses) {
    FlashFileUtil util([this](std::chrono::milliseconds ms) { pauses.push_back(ms); });
    const std::string out = (dir / "out").string();
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(util.Load(put("one.hex", ihex(0, 0, {1}) + ihex(1, 0, {})), out, ""), FILE_SUCCESS);
    EXPECT_EQ(util.Load(put("bad.hex", ":0100000001FF\n"), out, ""), FILE_PARSE_FAILED);
    EXPECT_EQ(util.Load(put("two.s19", srec(1, 0, {2}) + srecEnd(1)), out, ""), FILE_SUCCESS);
    ::testing::internal::GetCapturedStderr();
    ASSERT_EQ(util.dataBlocksList.size(), 2u);
    EXPECT_EQ(util.dataBlocksList.front().filepath, (dir / "out" / "_0.bin").string());
    EXPECT_EQ(util.dataBlocksList.back().filepath, (dir / "out" / "_1.bin").string());
    EXPECT_EQ(util.fileIndex, 2);
    // Every parse pauses once, failed or not.
    EXPECT_EQ(pauses, std::vector<std::chrono::milliseconds>(3, std::chrono::milliseconds(1000)));
}

TEST(LoaderHelpers, HexDecodingAgreesWithCharPairForEveryCharacter) {
    // Runs of 16 characters take the wide path, the tail the byte path:
    // every character at every position of both must be judged alike.
    for (int c = 0; c < 256; ++c) {
        // 34 characters are 17 pairs: two runs of 16 for the wide path and one pair for the tail.
        for (std::size_t at = 0; at < 34; ++at) {
            std::string text(34, 'a');
            text[at] = static_cast<char>(c);
            Bytes out(17);
            unsigned sum = 0;
            const bool ok = detail::decodeHex(text.data(), 17, out.data(), &sum);
            const std::size_t pair = at / 2;
            // charPairToByte serves as the reference: it gives -1 for a pair with a non-hex
            // character and the byte otherwise. Position 33 belongs to pair 16.
            const std::int32_t expected = charPairToByte(text.data() + 2 * pair);
            ASSERT_EQ(ok, expected >= 0) << "char " << c << " at " << at;
            if (!ok) continue;
            ASSERT_EQ(out[pair], expected) << "char " << c << " at " << at;
            // The other 16 pairs are "aa". With '0' at position 1 the first pair is "a0", and the
            // sum is 2720 + 160 = 2880.
            ASSERT_EQ(sum, 16u * 0xAA + static_cast<unsigned>(expected)) << "char " << c << " at " << at;
        }
    }
}

TEST(LoaderHelpers, CharPairAndHexText) {
    EXPECT_EQ(charPairToByte("00"), 0);
    EXPECT_EQ(charPairToByte("fF"), 255);
    EXPECT_EQ(charPairToByte("a5"), 0xA5);
    EXPECT_EQ(charPairToByte("9B"), 0x9B);
    EXPECT_EQ(charPairToByte("G0"), -1);
    EXPECT_EQ(charPairToByte("0:"), -1);
    EXPECT_EQ(intToHexString(0), "0");
    EXPECT_EQ(intToHexString(0x4000), "4000");
    EXPECT_EQ(intToHexString(0xABCDEF), "abcdef");
    EXPECT_EQ(intToHexString(-1), "ffffffff");
}

// ---------------------------------------------------------------------------
// Number check

class NumberCheck : public Loader {
protected:
    // The settings are static and a loader copies them when it is made, so they must be in place
    // before load() is called; a later change does not reach a loader that already exists.
    void SetUp() override {
        Loader::SetUp();
        XMLFileOperation::number_checking = 1;
        // The decimal digits are read as a hexadecimal address, so 4000 means 0x4000 and not
        // 0xFA0.
        XMLFileOperation::partAddress_Ptr = 4000;  // selects the record at 0x4000
        XMLFileOperation::portNumber = "PN-1234";
        XMLFileOperation::hardwareNumber = "HW-77";
    }

    // Records of 16 bytes from `address` holding `size` bytes with the given
    // texts placed at their offsets, after a record that precedes them.
    std::string file(std::uint32_t address, std::size_t size, std::vector<std::pair<std::size_t, std::string>> texts) {
        Bytes data(size, 0x11);
        for (const auto& [at, text] : texts) std::copy(text.begin(), text.end(), data.begin() + static_cast<long>(at));
        // This record ends exactly at `address`, so there is no gap. Addresses are 16 bits here
        // with no extended record, so address + size must stay within 0x10000.
        std::string out = ihex(0, address - 16, counting(16));
        for (std::size_t i = 0; i < size; i += 16)
            out += ihex(0, static_cast<unsigned>(address + i),
                        Bytes(data.begin() + static_cast<long>(i), data.begin() + static_cast<long>(std::min(size, i + 16))));
        return put("code.hex", out + ihex(1, 0, {}));
    }
};

TEST_F(NumberCheck, Verdicts) {
    struct Case {
        const char* name;
        std::uint32_t address;
        std::size_t size;
        std::vector<std::pair<std::size_t, std::string>> texts;
        FileOperationError code;
    };
    // The window is 1280 bytes: HW-77 at 1275 ends at 1280 and is found, at 1276 it runs one byte
    // over and is not. With records from 0x4008, the one before starts at 0x3FF8 and covers
    // 0x4000, but a record must start at the part address to count. A file of 1000 bytes ends
    // before the window is full, and then passes although it holds neither number.
    const Case cases[] = {
        {"both numbers", 0x4000, 1600, {{100, "PN-1234"}, {900, "HW-77"}}, FILE_SUCCESS},
        {"numbers at the window's ends", 0x4000, 1600, {{0, "PN-1234"}, {1275, "HW-77"}}, FILE_SUCCESS},
        {"no part number", 0x4000, 1600, {{900, "HW-77"}}, FILE_PART_NUMBER_MISMATCH},
        {"no hardware number", 0x4000, 1600, {{100, "PN-1234"}}, FILE_HARDWARE_NUMBER_MISMATCH},
        {"hardware number past the window", 0x4000, 1600, {{100, "PN-1234"}, {1276, "HW-77"}},
         FILE_HARDWARE_NUMBER_MISMATCH},
        {"no record at the part address", 0x4008, 1600, {{100, "PN-1234"}, {900, "HW-77"}}, FILE_NUMBER_NOT_AVAILABLE},
        {"file ends before the window is full", 0x4000, 1000, {}, FILE_SUCCESS},
    };
    for (const Case& c : cases) {
        pauses.clear();
        const Loaded r = load(file(c.address, c.size, c.texts), "CODE");
        EXPECT_EQ(r.code, c.code) << c.name << ": " << r.diagnostics;
        EXPECT_EQ(r.partFlag, false) << c.name;
        // 14 is decided without the pause.
        EXPECT_EQ(pauses.size(), c.code == FILE_NUMBER_NOT_AVAILABLE ? 0u : 1u) << c.name;
    }
}

TEST_F(NumberCheck, OnlyForCodeFilesWithTheCheckOn) {
    // Neither number is in the file, so a load succeeds only when the check does not run.
    const std::string path = file(0x4000, 1600, {});
    EXPECT_EQ(load(path, "BOOT").code, FILE_SUCCESS);
    XMLFileOperation::number_checking = 0;
    EXPECT_EQ(load(path, "CODE").code, FILE_SUCCESS);

    // A loader checks against its own copy: taken when it is made, or given to it.
    const std::string out = (dir / "out").string();
    // The shared setting is flipped between making and loading, so each result shows the loader's
    // own copy: the first was made with 0 and ignores the later 1, the second was given 1 and
    // ignores the later 0.
    FlashFileUtil madeWithCheckOff(nullptr);
    ZelvoBrisa::TemplateValues given = XMLFileOperation::TemplateValuesSnapshot();
    given.number_checking = 1;
    FlashFileUtil givenCheckOn(nullptr, given);
    XMLFileOperation::number_checking = 1;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(madeWithCheckOff.Load(path, out, "CODE"), FILE_SUCCESS);
    XMLFileOperation::number_checking = 0;
    // Both numbers are missing, and the part number is the one reported.
    EXPECT_EQ(givenCheckOn.Load(path, out, "CODE"), FILE_PART_NUMBER_MISMATCH);
    ::testing::internal::GetCapturedStderr();
}

TEST_F(NumberCheck, AbsentOrImpossibleSettings) {
    const std::string path = file(0x4000, 1600, {{100, "PN-1234"}, {900, "HW-77"}});
    XMLFileOperation::hardwareNumber.reset();  // never set by a template: cannot be confirmed
    EXPECT_EQ(load(path, "CODE").code, FILE_HARDWARE_NUMBER_MISMATCH);
    XMLFileOperation::hardwareNumber = "";  // empty matches anywhere
    EXPECT_EQ(load(path, "CODE").code, FILE_SUCCESS);
    XMLFileOperation::partAddress_Ptr = 0x4000;  // decimal 16384 selects 0x16384, not present
    EXPECT_EQ(load(path, "CODE").code, FILE_NUMBER_NOT_AVAILABLE);
    XMLFileOperation::partAddress_Ptr = 4000;
    // A parse that fails before the part-address record reports its own
    // fault: the damaged record is the reason, not a missing part number.
    const Loaded early = load(put("early.hex", ":0100000001FF\n"), "CODE");
    EXPECT_EQ(early.code, FILE_PARSE_FAILED);
    EXPECT_NE(early.diagnostics.find("early.hex:1: checksum mismatch in a data record"), std::string::npos)
        << early.diagnostics;
}

}  // namespace
