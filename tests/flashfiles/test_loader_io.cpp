// Flash files the loaders cannot read whole and segment files they cannot
// write: each is refused with the file's name and the system's reason,
// never a hang or a fatal signal, and leaves no segment file. Cases that
// would hang or kill the process run in a child.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include "flashfiles/FlashFileTestSupport.h"
#include "flashfiles/FlashFileUtil.h"
#include "flashfiles/ParseSupport.h"

using namespace fftest;
using namespace ZelvoParserLib;

namespace {

class LoaderIo : public FlashFileTest {
protected:
    void SetUp() override {
        FlashFileTest::SetUp();
        fs::create_directories(out());
    }
    fs::path out() const { return dir / "out"; }

    // Loads in a child, after `setup` there; "code|lastErrorText|files left in out|fileIndex".
    ChildOutcome loadInChild(const std::string& path, const std::function<void()>& setup = {}) {
        return inChild(
            [&] {
                if (setup) setup();
                FlashFileUtil util(nullptr);
                const FileOperationError code = util.Load(path, out().string(), "");
                const auto left = std::distance(fs::directory_iterator(out()), fs::directory_iterator());
                return std::to_string(code) + "|" + util.lastErrorText + "|" + std::to_string(left) + "|" +
                       std::to_string(util.fileIndex);
            },
            std::chrono::seconds(5));
    }

    // A file of records of 32 bytes from 0x1000, `size` data bytes in all.
    std::string bigHex(const std::string& name, std::size_t size) {
        std::string text;
        const Bytes data = randomBytes(size, 3);
        for (std::size_t i = 0; i < size; i += 32)
            text += ihex(0, static_cast<unsigned>(0x1000 + i), Bytes(data.begin() + static_cast<long>(i),
                                                                     data.begin() + static_cast<long>(i + 32)));
        return put(name, text + ihex(1, 0, {}));
    }
    static std::string srecText(std::size_t size) {
        std::string text;
        const Bytes data = randomBytes(size, 4);
        for (std::size_t i = 0; i < size; i += 32)
            text += srec(3, static_cast<std::uint32_t>(0x1000 + i),
                         Bytes(data.begin() + static_cast<long>(i), data.begin() + static_cast<long>(i + 32)));
        return text;
    }
    std::string bigSrec(const std::string& name, std::size_t size) {
        return put(name, srecText(size) + "S70500000000FA\n");
    }
};

TEST_F(LoaderIo, NotRegularFilesAreRefusedWithoutWaiting) {
    const fs::path fifo = dir / "pipe.hex";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    fs::create_symlink("/dev/zero", dir / "zero.s19");
    fs::create_symlink(fifo, dir / "link.hex");
    for (const fs::path& path : {fifo, dir / "zero.s19", dir / "link.hex"}) {
        const ChildOutcome r = loadInChild(path.string());
        ASSERT_FALSE(r.timedOut) << path << " hangs";
        EXPECT_EQ(r.signal, 0) << path;
        EXPECT_EQ(r.text, "1|" + path.string() + ": not a regular file|0|0") << path;
    }
}

TEST_F(LoaderIo, UnreadableInputsNameTheFileAndTheReason) {
    struct Case {
        std::string path;
        std::string reason;
    };
    std::vector<Case> cases = {
        {(dir / "missing.hex").string(), "No such file or directory"},
        {put("empty.s19", ""), "empty file"},
        {(dir / "folder.hex").string(), "Is a directory"},
    };
    fs::create_directories(dir / "folder.hex");
    // Permissions do not stop root.
    if (::geteuid() != 0) {
        cases.push_back({put("locked.hex", ihex(0, 0, {1}) + ihex(1, 0, {})), "Permission denied"});
        fs::permissions(cases.back().path, fs::perms::none);
    }
    for (const Case& c : cases) {
        FlashFileUtil util(nullptr);
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(util.Load(c.path, out().string(), ""), FILE_PARSE_FAILED) << c.path;
        ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(util.lastErrorText, c.path + ": " + c.reason);
        EXPECT_EQ(util.refusal, util.lastErrorText);
        EXPECT_TRUE(fs::is_empty(out())) << c.path;
    }
    // A file the number check could not read is refused for that, not for
    // lacking the part address, and its reason is what the operator sees.
    ZelvoBrisa::XMLFileOperation::number_checking = 1;
    ZelvoBrisa::XMLFileOperation::partAddress_Ptr = 4000;
    FlashFileUtil util(nullptr);
    ::testing::internal::CaptureStderr();
    const FileOperationError code = util.Load(cases[0].path, out().string(), "CODE");
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(code, FILE_PARSE_FAILED);
    EXPECT_EQ(util.refusal, cases[0].path + ": No such file or directory");
    EXPECT_EQ(util.operatorText(code), util.refusal);
}

TEST_F(LoaderIo, InputCutShortWhileItIsLoadedIsAnError) {
    // Another process truncates the file between its open and its parse.
    static std::string victim;
    detail::inputOpenedHook = [](const std::string& file) {
        if (file == victim) ::truncate(file.c_str(), static_cast<off_t>(fs::file_size(file) / 2));
    };
    // The last one is large enough to be decoded in pieces.
    for (const std::string& path :
         {bigHex("cut.hex", 64 << 10), bigSrec("cut.s37", 64 << 10), bigSrec("cut_large.s37", 2 << 20)}) {
        victim = path;
        const auto size = fs::file_size(path);
        const ChildOutcome r = loadInChild(path);
        EXPECT_EQ(r.signal, 0) << path;
        EXPECT_EQ(r.text, "1|" + path + ": it shrank while it was read (" + std::to_string(size / 2) + " of " +
                              std::to_string(size) + " bytes)|0|0");
    }
    detail::inputOpenedHook = nullptr;
}

TEST_F(LoaderIo, SegmentFilePastTheFileSizeLimitIsRefusedWithTheReason) {
    // RLIMIT_FSIZE stands in for a full file system: both make the
    // reservation fail before anything is written through the mapping.
    constexpr rlim_t kLimit = 32 << 10;
    const std::string segment = (out() / "_0.bin").string();
    struct Case {
        std::string path;
        std::string reason;
        rlim_t limit = kLimit;
    };
    const Case cases[] = {
        // The image alone is over the limit.
        {bigHex("big.hex", 40 << 10), "cannot reserve " + std::to_string((32 << 10) + 32) + " bytes"},
        // A gap fill grows the file past it, Intel HEX and S-records.
        {put("gap.hex", ihex(0, 0, {1}) + ihex(0, 60000, {2}) + ihex(1, 0, {})), "cannot reserve 60000 bytes"},
        {put("gap.s19", srec(1, 0, {1}) + srec(1, 60000, {2})), "cannot reserve 60000 bytes"},
        // The same in a file decoded in pieces: 1 MiB of data, then a 10 MiB gap.
        {put("gap_large.s37", srecText(1 << 20) + srec(3, 0x1000 + (11 << 20), {2})),
         "cannot reserve " + std::to_string(11 << 20) + " bytes", 8 << 20},
    };
    for (const Case& c : cases) {
        const ChildOutcome r = loadInChild(c.path, [&c] {
            ignoreFileSizeLimitSignal();
            const rlimit limit{c.limit, c.limit};
            ::setrlimit(RLIMIT_FSIZE, &limit);
        });
        EXPECT_EQ(r.signal, 0) << c.path;
        EXPECT_EQ(r.text, "1|" + c.path + ": segment file " + segment + ": " + c.reason + ": File too large|0|0");
    }
}

// A segment file needs room for its image only: an image that fits under
// the limit loads although its text (2.3 times the image here) does not, and
// the file kept is exactly the image.
TEST_F(LoaderIo, SegmentFileNeedsRoomForTheImageOnly) {
    constexpr rlim_t kLimit = 32 << 10;
    const std::string segment = (out() / "_0.bin").string();
    for (const std::string& path : {bigHex("fits.hex", 30 << 10), bigHex("exact.hex", 32 << 10),
                                    bigSrec("fits.s37", 30 << 10)}) {
        ASSERT_GT(fs::file_size(path), kLimit) << path;
        const ChildOutcome r = inChild([&] {
            ignoreFileSizeLimitSignal();
            const rlimit limit{kLimit, kLimit};
            ::setrlimit(RLIMIT_FSIZE, &limit);
            FlashFileUtil util(nullptr);
            const FileOperationError code = util.Load(path, out().string(), "");
            std::error_code ec;
            const auto size = fs::file_size(segment, ec);
            const std::string text = std::to_string(code) + "|" + util.lastErrorText + "|" +
                                     (util.dataBlocksList.empty() ? "-" : std::to_string(util.dataBlocksList.front().total_length)) +
                                     "|" + (ec ? ec.message() : std::to_string(size));
            fs::remove(segment, ec);
            return text;
        });
        EXPECT_EQ(r.signal, 0) << path;
        const std::string image = std::to_string(path.find("exact") != std::string::npos ? 32 << 10 : 30 << 10);
        EXPECT_EQ(r.text, "0||" + image + "|" + image) << path;
    }
}

}  // namespace
