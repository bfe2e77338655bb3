// brisa-image end to end: output lines, exit status, segment files kept with
// --out and a temporary folder removed without it, command-line words.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>

#include "flashfiles/Checksums.h"
#include "flashfiles/FlashFileTestSupport.h"

using namespace fftest;
using ZelvoParserLib::CRCUtil;

namespace {

// Outcome of one shell command. A status of -1 means the pipe could not be opened or the shell did
// not exit normally, which keeps it apart from the tool's own 0, 1 and 2.
struct ToolRun {
    int status;
    std::string out;
    std::string err;
};

// Runs the built tool through the shell in the fixture's folder and compares its output with text
// built by line(). Input files must be written with put() before run().
class BrisaImage : public FlashFileTest {
protected:
    // `shell` runs first in the same shell, e.g. to set a limit.
    ToolRun run(const std::string& args, const std::string& shell = "") {
        const char* build = std::getenv("BRISA_BUILD_DIR");
        const std::string tool = std::string(build ? build : ".") + "/bin/brisa-image";
        fs::create_directories(dir / "tmp");
        const fs::path errFile = dir / "stderr.txt";
        // The cd lets the tests name files relatively, which keeps the folder's path out of the
        // expected output. `args` is not quoted, so the shell splits it into words. A limit set by
        // `shell` holds for the tool too, since both run in one shell. popen carries one stream,
        // so the tool's stderr goes to a file and the two stay apart.
        const std::string cmd = (shell.empty() ? "" : shell + " && ") + "cd " + dir.string() + " && TMPDIR=" + (dir / "tmp").string() + " " + tool + " " + args +
                                " 2>" + errFile.string();
        ToolRun r{-1, {}, {}};
        FILE* p = ::popen(cmd.c_str(), "r");
        if (!p) return r;
        char buf[512];
        while (std::fgets(buf, sizeof buf, p)) r.out += buf;
        const int st = ::pclose(p);
        r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        const Bytes err = readFile(errFile);
        r.err.assign(err.begin(), err.end());
        return r;
    }

    // Builds the report line expected for `image`. Both CRCs come from the library under test, so
    // a match shows the right bytes and format; the CRC values themselves are pinned in the
    // Checksums tests. The buffer holds 159 characters and the text around the name takes up to
    // 67, so names longer than 92 would be cut.
    static std::string line(const std::string& file, std::uint32_t start, const Bytes& image) {
        char buf[160];
        std::snprintf(buf, sizeof buf, "%s: start=0x%08X length=%u crc16=0x%04X crc32=0x%08X\n", file.c_str(), start,
                      static_cast<unsigned>(image.size()), CRCUtil::crc16(image),
                      CRCUtil::CalCrc32(static_cast<std::uint32_t>(image.size()), image.data()));
        return buf;
    }
};

TEST_F(BrisaImage, PrintsEachImageAndKeepsSegmentFilesWithOut) {
    put("app.hex", ihex(4, 0, {0x08, 0x00}) + ihex(0, 0x0000, counting(16)) + ihex(0, 0x0020, counting(3)) + ihex(1, 0, {}));
    put("bad.hex", ":0100000001FF\n");
    put("cal.S19", srec(1, 0x100, counting(9)) + srecEnd(1));
    Bytes app = counting(16);
    app.insert(app.end(), 16, 0xFF);
    app.insert(app.end(), {0, 1, 2});

    const ToolRun r = run("app.hex bad.hex cal.S19 --out segments");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, line("app.hex", 0x08000000, app) +
                         "app.hex: note: length 35 is not a multiple of 4; the CRC-32 leaves the last 3 bytes out\n" +
                         "bad.hex: HEXFile contains multiple blocks,please load proper HEXFile\n" +
                         "bad.hex:1: checksum mismatch in a data record\n" + line("cal.S19", 0x100, counting(9)) +
                         "cal.S19: note: length 9 is not a multiple of 4; the CRC-32 leaves the last byte out\n");
    EXPECT_TRUE(fs::exists(dir / "segments" / "_0.bin"));
    EXPECT_TRUE(fs::exists(dir / "segments" / "_1.bin"));
    EXPECT_FALSE(fs::exists(dir / "segments" / "_2.bin"));
    // What is kept is the image, not a file the size of the text.
    EXPECT_EQ(readFile(dir / "segments" / "_0.bin"), app);
}

TEST_F(BrisaImage, ExitStatusAndTemporaryFolder) {
    put("a.hex", ihex(0, 0, counting(4)) + ihex(1, 0, {}));
    ToolRun r = run("a.hex");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, line("a.hex", 0, counting(4)));
    EXPECT_TRUE(fs::is_empty(dir / "tmp"));  // the temporary segment folder is gone

    // Files that could not be read get their reason alone, not a text about records.
    put("image.bin", ihex(0, 0, counting(4)) + ihex(1, 0, {}));
    r = run("missing.hex missing.s19 image.bin");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "missing.hex: No such file or directory\n"
                     "missing.s19: No such file or directory\n"
                     "image.bin: not a flash file extension: \"bin\"\n");

    r = run("--help");
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("usage: brisa-image FILE... [--out DIR]"), std::string::npos);
    EXPECT_EQ(run("").status, 2);
}

TEST_F(BrisaImage, FileSizeLimitIsARefusalNotAKill) {
    // 128 KiB of data as Intel HEX: its image alone is past the limit.
    std::string text;
    for (unsigned i = 0; i < 0x20000; i += 32) {
        if (i % 0x10000 == 0) text += ihex(4, 0, {0, static_cast<std::uint8_t>(i >> 16)});
        text += ihex(0, i & 0xFFFF, counting(32, i));
    }
    put("big.hex", text + ihex(1, 0, {}));
    put("small.hex", ihex(0, 0, counting(4)) + ihex(1, 0, {}));
    // 100 blocks are 50 or 100 KiB, whichever unit the shell counts in; the
    // reservation refused is the one of the first record past the limit.
    const ToolRun r = run("big.hex small.hex --out segs", "ulimit -f 100");
    EXPECT_EQ(r.status, 1) << r.err;
    const auto refused = [](unsigned limit) {
        return "big.hex: segment file segs/_0.bin: cannot reserve " + std::to_string(limit + 32) +
               " bytes: File too large\n";
    };
    const std::string small = line("small.hex", 0, counting(4));
    EXPECT_TRUE(r.out == refused(50 << 10) + small || r.out == refused(100 << 10) + small) << r.out;
    EXPECT_EQ(fs::file_size(dir / "segs" / "_0.bin"), 4u);
}

TEST_F(BrisaImage, NotesALengthTheCrc32DoesNotCoverWhole) {
    // The CRC-32 runs over whole 32-bit words, as the ECUs compute it.
    struct Case {
        std::size_t length;
        const char* note;
    };
    // Lengths 8 to 11 give the remainders 0 to 3; a remainder of 1 has its own wording. A note
    // leaves the status at 0.
    const Case cases[] = {
        {8, ""},
        {9, "img.hex: note: length 9 is not a multiple of 4; the CRC-32 leaves the last byte out\n"},
        {10, "img.hex: note: length 10 is not a multiple of 4; the CRC-32 leaves the last 2 bytes out\n"},
        {11, "img.hex: note: length 11 is not a multiple of 4; the CRC-32 leaves the last 3 bytes out\n"},
    };
    for (const Case& c : cases) {
        put("img.hex", ihex(0, 0x100, counting(c.length)) + ihex(1, 0, {}));
        const ToolRun r = run("img.hex");
        EXPECT_EQ(r.status, 0) << c.length;
        EXPECT_EQ(r.out, line("img.hex", 0x100, counting(c.length)) + c.note) << c.length;
    }
}

TEST_F(BrisaImage, CommandLineWords) {
    put("a.hex", ihex(0, 0, counting(4)) + ihex(1, 0, {}));
    // A bare name that starts with a dash is taken for an option unless -- comes first; the cases
    // try both.
    put("-dash.hex", ihex(0, 0, counting(4)) + ihex(1, 0, {}));
    // Status 0 with an empty `out` marks a help case, checked by its opening text rather than in
    // full.
    struct Case {
        const char* args;
        int status;
        std::string out;  // exact
        const char* err;  // contained; "" means stderr stays empty
    };
    const std::string usage = "usage: brisa-image FILE... [--out DIR]";
    const Case cases[] = {
        {"--help", 0, "", ""},
        {"-h a.hex", 0, "", ""},
        {"-- -dash.hex", 0, line("-dash.hex", 0, counting(4)), ""},
        {"--out=segs -- a.hex", 0, line("a.hex", 0, counting(4)), ""},
        {"--bogus a.hex", 2, "", "brisa-image: unknown option --bogus\n"},
        {"-dash.hex", 2, "", "brisa-image: unknown option -dash.hex\n"},
        {"a.hex --out", 2, "", "brisa-image: --out needs a value\n"},
        {"--help=yes", 2, "", "brisa-image: --help takes no value\n"},
        {"--", 2, "", "brisa-image: no flash file given\n"},
    };
    for (const Case& c : cases) {
        const ToolRun r = run(c.args);
        EXPECT_EQ(r.status, c.status) << c.args;
        if (c.status == 0 && c.out.empty()) {
            // Help goes to stdout only.
            EXPECT_EQ(r.out.rfind(usage, 0), 0u) << c.args << ": " << r.out;
            EXPECT_EQ(r.err, "") << c.args;
        } else if (c.status == 0) {
            EXPECT_EQ(r.out, c.out) << c.args;
            EXPECT_EQ(r.err, "") << c.args;
        } else {
            // A usage error: the reason, then the usage, on stderr only.
            EXPECT_EQ(r.out, "") << c.args;
            // rfind with position 0 tests for a prefix, so the reason must come first; the usage
            // may follow anywhere.
            EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << c.args << ": " << r.err;
            EXPECT_NE(r.err.find(usage), std::string::npos) << c.args << ": " << r.err;
        }
    }
    EXPECT_TRUE(fs::exists(dir / "segs" / "_0.bin"));
}

}  // namespace
