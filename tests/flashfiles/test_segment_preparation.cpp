// Segment preparation: working folders, ReadFile's verdicts and messages,
// and the flash worker's loop over the project's datablocks.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <latch>
#include <set>
#include <stdexcept>
#include <thread>

#include "flashfiles/FlashFileTestSupport.h"
#include "flashfiles/HexFile_FO.h"
#include "platform/Notifier.h"

using namespace fftest;
using namespace ZelvoParserLib;
using brisa::platform::Message;
using brisa::platform::MessageIcon;
using RovadavDataModels::DataBlockAttributes;
using RovadavDataModels::Datablocks;

namespace brisa::platform {
// GoogleTest finds this overload by argument-dependent lookup, so it has to sit in the namespace
// of Message. Without it a failed comparison of message lists would print raw bytes instead of
// text, caption, icon and wait flag.
void PrintTo(const Message& m, std::ostream* os) {
    *os << '"' << m.text << "\" caption \"" << m.caption << "\" icon " << static_cast<int>(m.icon) << " wait " << m.wait;
}
}  // namespace brisa::platform

namespace {

// Stands in for the loader's pause callback, so the tests never sleep.
// InternalErrorsAreShownAndFail passes a throwing callback in the same place.
void noPause(std::chrono::milliseconds) {}

// Fixture that points the cache folder into the test's own directory and records message boxes
// instead of showing them. Working folders therefore land under `dir`, and each test can compare
// exactly which boxes were raised.
class Preparation : public FlashFileTest {
protected:
    void SetUp() override {
        FlashFileTest::SetUp();
        ::setenv("XDG_CACHE_HOME", (dir / "cache").c_str(), 1);
        // setNotifier hands back the notifier that was installed before. It is kept because
        // `notes` dies with the fixture and must not stay installed after it.
        previous_ = brisa::platform::setNotifier(&notes);
    }
    // Undoes SetUp in reverse order: the notifier goes back first, and the base class is torn down
    // last.
    void TearDown() override {
        brisa::platform::setNotifier(previous_);
        ::unsetenv("XDG_CACHE_HOME");
        FlashFileTest::TearDown();
    }

    // Builds one project entry. The Datablock name is just the file name of `path`; the file
    // itself need not exist, which the refusal tests rely on.
    DataBlockAttributes block(const std::string& path, bool select = true, const std::string& type = "CODE") {
        DataBlockAttributes a;
        a.Select = select;
        a.Type = type;
        a.Path = path;
        a.Datablock = fs::path(path).filename().string();
        return a;
    }

    brisa::platform::RecordingNotifier notes;
    brisa::platform::Notifier* previous_ = nullptr;
};

TEST_F(Preparation, WorkingFolderLayoutAndStamp) {
    HexFile_FO reader(noPause);
    ASSERT_EQ(reader.CreateTemp(), 0);
    const fs::path root = dir / "cache" / "Temp" / "ZelvoFlashingFiles";
    EXPECT_EQ(HexFile_FO::WorkingRoot(), root);
    EXPECT_EQ(reader.tempararyfilepath, reader.Folder_path);
    EXPECT_EQ(fs::path(reader.tempararyfilepath).parent_path(), root);
    // Flashing_<stamp>_ and six characters that make the name unique.
    const std::string name = fs::path(reader.tempararyfilepath).filename().string();
    EXPECT_THAT(name, ::testing::MatchesRegex("Flashing_[0-9]{16,18}_[A-Za-z0-9]{6}"));
    EXPECT_TRUE(fs::is_directory(reader.tempararyfilepath));

    EXPECT_EQ(flashingFolderStamp({2024, 3, 7, 9, 5, 3, 999}), "2024030709050353");
    EXPECT_EQ(flashingFolderStamp({2025, 12, 31, 23, 59, 58, 0}), "202512312359585958");
}

TEST_F(Preparation, TwoDatablocksInMapOrderUnselectedSkipped) {
    RovadavDataModels::DatablockMap project;
    project["File1"] = block(put("app.hex", ihex(0, 0x8000, counting(16)) + ihex(1, 0, {})));
    project["File2"] = block(put("skipped.hex", ihex(0, 0, {1}) + ihex(1, 0, {})), false);
    project["File3"] = block(put("cal.s19", srec(1, 0, counting(5)) + srecEnd(1)), true, "DATA");

    RovadavDataModels::FlashFileMap flashfiles;
    flashfiles["stale"] = {};
    std::vector<SegmentRow> rows;
    const PreparationResult r =
        prepareFlashFiles(project, flashfiles, [&](SegmentRow row) { rows.push_back(std::move(row)); }, noPause);

    EXPECT_TRUE(r.start);
    EXPECT_EQ(r.totalSize, 21);
    EXPECT_TRUE(notes.messages().empty());
    EXPECT_EQ(rows, (std::vector<SegmentRow>{{"File1", "0X8000", "16", "CODE", "File1/1"},
                                             {"File3", "0X0", "5", "DATA", "File3/1"}}));
    ASSERT_EQ(flashfiles.size(), 2u);
    auto it = flashfiles.begin();
    EXPECT_EQ(it->first, "File1");
    ASSERT_EQ(it->second.size(), 1u);
    const Datablocks& first = it->second.front();
    EXPECT_EQ(first.segmentNo, 1);
    EXPECT_EQ(first.Type, "CODE");
    EXPECT_EQ(first.startAddress, 0x8000u);
    EXPECT_EQ(first.total_length, 16u);
    EXPECT_EQ(fs::path(first.path).filename(), "_0.bin");
    EXPECT_EQ(fs::path(first.path).parent_path().string(), r.folder);
    ++it;
    EXPECT_EQ(it->first, "File3");
    ASSERT_EQ(it->second.size(), 1u);
    EXPECT_EQ(fs::path(it->second.front().path).filename(), "_1.bin");
    EXPECT_EQ(readFile(it->second.front().path).size(), it->second.front().total_length);
}

// A refusal in the middle of the project ends the loop: File1 is done, File2 is refused and File3
// is not reached. The result must say so although part of the output already exists.
TEST_F(Preparation, RefusedDatablockStopsThePreparation) {
    RovadavDataModels::DatablockMap project;
    project["File1"] = block(put("one.hex", ihex(0, 0, {1}) + ihex(1, 0, {})));
    project["File2"] = block(put("gap.hex", ihex(0, 0, {1}) + ihex(4, 0, {0, 2}) + ihex(0, 0, {2})));  // gap over 64 KiB
    // This file is never created. Had the loop gone on to it, a second box would appear in the
    // message list, which must hold exactly one.
    project["File3"] = block((dir / "never_read.hex").string());

    RovadavDataModels::FlashFileMap flashfiles;
    std::vector<SegmentRow> rows;
    const PreparationResult r =
        prepareFlashFiles(project, flashfiles, [&](SegmentRow row) { rows.push_back(std::move(row)); }, noPause);

    EXPECT_FALSE(r.start);
    EXPECT_EQ(r.refusal, project["File2"].Path + ":3: gap of 131071 bytes before the record at 0x00020000 is over 65536 bytes");
    // A plain box: the text alone, no caption, no icon, and the operator closes it.
    EXPECT_EQ(notes.messages(),
              (std::vector<Message>{{"Address Mismatch Large Gap in HEXFile", "", MessageIcon::None, true}}));
    // File1's entry and row survive the refusal although the folder with its segment file is gone.
    // A caller has to look at `start` before using any path from the map.
    ASSERT_EQ(flashfiles.size(), 1u);
    EXPECT_EQ(flashfiles.begin()->first, "File1");
    EXPECT_EQ(rows.size(), 1u);
    EXPECT_TRUE(r.folder.empty());
    // No job will use its segment files: the preparation removes its folder.
    const fs::path root = dir / "cache" / "Temp" / "ZelvoFlashingFiles";
    EXPECT_TRUE(fs::is_directory(root));
    EXPECT_TRUE(fs::is_empty(root));
}

TEST_F(Preparation, ReadFileVerdicts) {
    struct Case {
        const char* name;
        std::string text;
        const char* message;
    };
    const Case cases[] = {
        {"bad.hex", ":0100000001FF\n", "HEXFile contains multiple blocks,please load proper HEXFile"},
        {"gap.hex", ihex(0, 0, {1}) + ihex(4, 0, {0, 2}) + ihex(0, 0, {2}), "Address Mismatch Large Gap in HEXFile"},
        // Not a flash file at all: the box says so, not that its records were bad.
        {"wrong.bin", ihex(0, 0, {1}), "/wrong.bin: not a flash file extension: \"bin\""},
    };
    for (const Case& c : cases) {
        notes.clear();
        std::list<Datablocks> list;
        EXPECT_EQ(HexFile_FO(noPause).ReadFile(put(c.name, c.text), "CODE", list), "fail") << c.name;
        EXPECT_TRUE(list.empty()) << c.name;
        const std::string message = c.message[0] == '/' ? dir.string() + c.message : c.message;
        EXPECT_EQ(notes.texts(), std::vector<std::string>{message}) << c.name;
    }

    ZelvoBrisa::XMLFileOperation::number_checking = 1;
    ZelvoBrisa::XMLFileOperation::partAddress_Ptr = 4000;
    for (auto [type, verdict] : {std::pair{"CODE", "fail"}, std::pair{"DATA", "success"}}) {
        notes.clear();
        std::list<Datablocks> list;
        EXPECT_EQ(HexFile_FO(noPause).ReadFile(put("nopart.hex", ihex(0, 0, {1}) + ihex(1, 0, {})), type, list), verdict) << type;
        const std::vector<std::string> shown =
            std::string(verdict) == "fail"
                ? std::vector<std::string>{"Part Number or Hardware Number Not Available in HEXFile"}
                : std::vector<std::string>{};
        EXPECT_EQ(notes.texts(), shown) << type;
    }
}

// The boxes keep their fixed texts where they are the reason (the records
// were judged); a file that could not be read at all is shown with its own
// reason, also when the number check is on (a file that vanished after the
// project was loaded is missing, not lacking a part number).
TEST_F(Preparation, RefusalNamesTheFileAndTheReason) {
    const std::string missing = (dir / "missing.hex").string();
    const std::string empty = put("empty.hex", "");
    fs::create_directories(dir / "folder.s19");
    const fs::path device = dir / "zero.hex";
    fs::create_symlink("/dev/zero", device);
    struct Case {
        std::string path;
        bool numberCheck;
        Message box;
        std::string refusal;
    };
    const auto plain = [](const std::string& text) { return Message{text, "", MessageIcon::None, true}; };
    const Message parseFailed = plain("HEXFile contains multiple blocks,please load proper HEXFile");
    const Message notAvailable = plain("Part Number or Hardware Number Not Available in HEXFile");
    const Case cases[] = {
        {missing, false, plain(missing + ": No such file or directory"), missing + ": No such file or directory"},
        {missing, true, plain(missing + ": No such file or directory"), missing + ": No such file or directory"},
        {(dir / "missing.s19").string(), false, plain((dir / "missing.s19").string() + ": No such file or directory"),
         (dir / "missing.s19").string() + ": No such file or directory"},
        {empty, true, plain(empty + ": empty file"), empty + ": empty file"},
        {(dir / "folder.s19").string(), false, plain((dir / "folder.s19").string() + ": Is a directory"),
         (dir / "folder.s19").string() + ": Is a directory"},
        // Read whole, but no record at the part address: the fixed text is the reason.
        {put("nopart.hex", ihex(0, 0, {1}) + ihex(1, 0, {})), true, notAvailable,
         (dir / "nopart.hex").string() + ": no data record starts at the part address 0x4000"},
        {device.string(), false, {"Error: " + device.string() + ": not a regular file", "Error!", MessageIcon::Error, true},
         device.string() + ": not a regular file"},
        {put("cut.hex", ihex(0, 0, {1})), false, parseFailed,
         (dir / "cut.hex").string() + ": no end-of-file record after the last data record; the file may be cut short"},
    };
    for (const Case& c : cases) {
        notes.clear();
        ZelvoBrisa::XMLFileOperation::number_checking = c.numberCheck ? 1 : 0;
        ZelvoBrisa::XMLFileOperation::partAddress_Ptr = 4000;
        RovadavDataModels::DatablockMap project;
        project["File1"] = block(c.path);
        RovadavDataModels::FlashFileMap flashfiles;
        ::testing::internal::CaptureStderr();
        const PreparationResult r = prepareFlashFiles(project, flashfiles, {}, noPause);
        ::testing::internal::GetCapturedStderr();
        EXPECT_FALSE(r.start) << c.path;
        EXPECT_EQ(r.refusal, c.refusal);
        EXPECT_EQ(notes.messages(), std::vector<Message>{c.box}) << c.path;
    }
}

TEST_F(Preparation, InternalErrorsAreShownAndFail) {
    // A loader that fails inside (here: its pause) returns 1, which refuses the file.
    std::list<Datablocks> list;
    // The exception leaves the pause callback inside the loader. ReadFile must turn it into a
    // "fail" verdict and an error box rather than let it reach the caller.
    HexFile_FO failing([](std::chrono::milliseconds) { throw std::runtime_error("clock gone"); });
    EXPECT_EQ(failing.ReadFile(put("a.hex", ihex(0, 0, {1}) + ihex(1, 0, {})), "CODE", list), "fail");
    EXPECT_TRUE(list.empty());
    EXPECT_EQ(notes.messages(), (std::vector<Message>{{"Error: clock gone", "Error!", MessageIcon::Error, true}}));

    // No working folder: reported, and nothing is written anywhere else.
    notes.clear();
    // A regular file takes the place of the cache folder, so no directory can be created beneath
    // it and setting up the working folder fails.
    writeFile(dir / "blocker", std::string("a file where the folder should be"));
    ::setenv("XDG_CACHE_HOME", (dir / "blocker").c_str(), 1);
    HexFile_FO reader(noPause);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(reader.ReadFile(put("b.hex", ihex(0, 0, {1}) + ihex(1, 0, {})), "CODE", list), "fail");
    const std::string err = ::testing::internal::GetCapturedStderr();
    // The error goes to standard error as well as into the box, so a log keeps it too.
    EXPECT_NE(err.find("Error: "), std::string::npos);
    ASSERT_EQ(notes.messages().size(), 1u);
    EXPECT_EQ(notes.messages()[0].caption, "Error!");
    // rfind with position 0 tests for a prefix. Only the prefix is compared because the rest of
    // the text comes from the failing operation.
    EXPECT_EQ(notes.messages()[0].text.rfind("Error: ", 0), 0u);
    EXPECT_TRUE(reader.tempararyfilepath.empty());
    // The failed attempt uses up no segment number and leaves no half-set folder path behind.
    EXPECT_EQ(reader.nextSegment, 0);
    EXPECT_TRUE(list.empty());
}

// Job folders: one per preparation under the shared root, each locked by
// its owner so that a job in another process can tell it from a dead one's.
class JobFolder : public Preparation {
protected:
    fs::path root() const { return dir / "cache" / "Temp" / "ZelvoFlashingFiles"; }

    // What a test needs from a finished preparation: the segment map and the folder its paths
    // point into.
    struct Prepared {
        RovadavDataModels::FlashFileMap flashfiles;
        fs::path folder;
    };
    // A preparation of `files` (name -> text), all selected, in that order.
    Prepared prepare(const std::vector<std::pair<std::string, std::string>>& files) {
        RovadavDataModels::DatablockMap project;
        for (std::size_t i = 0; i < files.size(); ++i)
            project["File" + std::to_string(i + 1)] = block(put(files[i].first, files[i].second));
        Prepared p;
        // No row callback is passed, and the preparation still fills the map. The check below is
        // an EXPECT because ASSERT macros need a function that returns void.
        const PreparationResult r = prepareFlashFiles(project, p.flashfiles, {}, noPause);
        EXPECT_TRUE(r.start);
        p.folder = r.folder;
        return p;
    }

    std::set<std::string> folderNames() const {
        std::set<std::string> names;
        for (const auto& e : fs::directory_iterator(root())) names.insert(e.path().filename().string());
        return names;
    }
};

// Whether some open file description holds the lock of `folder`.
bool lockHeld(const fs::path& folder) {
    // A fresh open gives a description of its own, so the probe conflicts even with a lock held by
    // this same process.
    const int fd = ::open((folder / "job.lock").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    // LOCK_NB makes flock fail with EWOULDBLOCK instead of waiting when the lock is taken. If it
    // is free, the probe takes it for a moment and the close below gives it up again.
    const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    return held;
}

TEST_F(JobFolder, EachPreparationWritesIntoItsOwnFolder) {
    const auto [first, folderA] =
        prepare({{"a1.hex", ihex(0, 0, {0xA1}) + ihex(1, 0, {})}, {"a2.s19", srec(1, 0, {0xA2}) + srecEnd(1)}});
    const auto [second, folderB] =
        prepare({{"b1.hex", ihex(0, 0, {0xB1}) + ihex(1, 0, {})}, {"b2.s19", srec(1, 0, {0xB2}) + srecEnd(1)}});

    EXPECT_NE(folderA, folderB);
    EXPECT_EQ(folderNames(), (std::set<std::string>{folderA.filename(), folderB.filename()}));
    // Segment files are numbered within their own folder.
    using Job = std::tuple<RovadavDataModels::FlashFileMap, fs::path, Bytes>;
    for (const auto& [flashfiles, folder, bytes] :
         {Job{first, folderA, {0xA1, 0xA2}}, Job{second, folderB, {0xB1, 0xB2}}}) {
        ASSERT_EQ(flashfiles.size(), 2u);
        std::size_t i = 0;
        for (const auto& [key, segments] : flashfiles) {
            const fs::path path = segments.front().path;
            EXPECT_EQ(path, folder / ("_" + std::to_string(i) + ".bin"));
            EXPECT_EQ(readFile(path).front(), bytes[i]) << path;
            ++i;
        }
        EXPECT_TRUE(lockHeld(folder)) << folder;
    }

    // The engine and the runner delete the job's folder at its end: only that folder goes.
    fs::remove_all(folderB);
    EXPECT_EQ(folderNames(), std::set<std::string>{folderA.filename()});
    EXPECT_EQ(readFile(first.begin()->second.front().path).front(), 0xA1);
    // A job folder goes with its lock; the root is refused.
    EXPECT_FALSE(HexFile_FO::RemoveJobFolder(folderA.string()));
    EXPECT_TRUE(HexFile_FO::RemoveJobFolder(root().string()));
    EXPECT_TRUE(fs::is_directory(root()));
    EXPECT_TRUE(fs::is_empty(root()));
}

// Sets up one folder for each cleanup case, runs a single preparation and checks which folders
// remain. A lock file decides by whether its lock is held; without one, name and age decide.
TEST_F(JobFolder, NextJobRemovesOnlyFoldersWhoseOwnerIsGone) {
    fs::create_directories(root());
    const auto folderWithLock = [&](const std::string& name) {
        fs::create_directories(root() / name);
        writeFile(root() / name / "_0.bin", std::string("x"));
        writeFile(root() / name / "job.lock", std::string());
        return root() / name;
    };
    // Takes the lock and returns the descriptor. The lock lasts as long as that descriptor stays
    // open, so the caller closes it only after the preparation has run.
    const auto lockOpen = [](const fs::path& folder) {
        const int fd = ::open((folder / "job.lock").c_str(), O_RDWR | O_CLOEXEC);
        EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
        return fd;
    };
    const auto daysOld = [](const fs::path& folder, int days) {
        fs::last_write_time(folder, fs::file_time_type::clock::now() - std::chrono::hours(24 * days));
    };

    // It has a lock file that nobody holds, so it is removed at once although it was made only a
    // moment ago; age plays no part here.
    folderWithLock("Flashing_dead_aaaaaa");
    // flock belongs to the open file description: another open in this process conflicts as well.
    const int heldHere = lockOpen(folderWithLock("Flashing_held_bbbbbb"));
    const fs::path heldByChild = folderWithLock("Flashing_child_cccccc");
    // The child holds its lock until the test closes `release` (or dies).
    int ready[2], release[2];
    // `ready` carries one byte from the child once it has tried the lock. `release` carries no
    // data: closing its write end is the signal to finish.
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(release), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(release[1]);
        // The child opens the lock file itself instead of inheriting a descriptor, since a
        // description shared through fork would make the parent a holder of the lock too.
        const int fd = ::open((heldByChild / "job.lock").c_str(), O_RDWR);
        const char ok = ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? '1' : '0';
        char none;
        // This read blocks until the last write end of `release` is closed. That is why the child
        // closed its own copy first; otherwise it would wait on itself. The _exit that follows
        // skips the test framework's shutdown in the child.
        if (::write(ready[1], &ok, 1) == 1) (void)!::read(release[0], &none, 1);
        ::_exit(0);
    }
    ::close(release[0]);
    char ok = 0;
    // Waits for the child's report. Without it the preparation could run before the child holds
    // its lock and would rightly remove the folder.
    ASSERT_EQ(::read(ready[0], &ok, 1), 1);
    ASSERT_EQ(ok, '1');
    // Folders without a lock file (older versions): removed once a day old.
    fs::create_directories(root() / "Flashing_2024030709050353");
    daysOld(root() / "Flashing_2024030709050353", 2);
    fs::create_directories(root() / "Flashing_2025010100000000");
    // Old and without a lock file, but not named Flashing_, so the cleanup must leave it alone.
    fs::create_directories(root() / "notes");
    daysOld(root() / "notes", 2);

    const std::string own = prepare({{"a.hex", ihex(0, 0, {1}) + ihex(1, 0, {})}}).folder.filename();

    ::close(release[1]);
    ::waitpid(child, nullptr, 0);
    ::close(heldHere);
    ::close(ready[0]);
    ::close(ready[1]);
    // Only the unlocked folder and the two-day-old one without a lock file are gone. The locks are
    // released before this check, which changes nothing, as folders are cleaned up only while a
    // preparation runs.
    EXPECT_EQ(folderNames(), (std::set<std::string>{own, "Flashing_held_bbbbbb", "Flashing_child_cccccc",
                                                     "Flashing_2025010100000000", "notes"}));
}

// Two preparations at once, as two channels of one process run them: each
// writes its own images into its own folder, and the end of one job leaves
// the other's files alone.
TEST_F(JobFolder, PreparationsOnTwoThreadsAtOnceShareNothing) {
    struct Job {
        RovadavDataModels::DatablockMap project;
        std::vector<Bytes> images;  // one per datablock, in map order
        RovadavDataModels::FlashFileMap flashfiles;
        PreparationResult result;
    };
    constexpr std::size_t kImage = 32 << 10;
    Job jobs[2];
    for (unsigned t = 0; t < 2; ++t) {
        const Bytes code = randomBytes(kImage, 10 + t), data = randomBytes(kImage, 20 + t);
        std::string hex, s19;
        for (std::size_t i = 0; i < kImage; i += 32) {
            const auto at = static_cast<long>(i);
            hex += ihex(0, static_cast<unsigned>(i), Bytes(code.begin() + at, code.begin() + at + 32));
            s19 += srec(3, static_cast<std::uint32_t>(0x08000000 + i), Bytes(data.begin() + at, data.begin() + at + 32));
        }
        const std::string n = std::to_string(t);
        jobs[t].project["File1"] = block(put("code" + n + ".hex", hex + ihex(1, 0, {})));
        jobs[t].project["File2"] = block(put("data" + n + ".s19", s19 + srecEnd(3)), true, "DATA");
        jobs[t].images = {code, data};
    }
    // "" when every segment file of the job holds its image, else the first that does not.
    const auto misplaced = [](const Job& job) -> std::string {
        if (job.flashfiles.size() != job.images.size()) return "segment count";
        std::size_t i = 0;
        for (const auto& [key, segments] : job.flashfiles) {
            const fs::path expected = fs::path(job.result.folder) / ("_" + std::to_string(i) + ".bin");
            if (segments.size() != 1 || segments.front().path != expected.string()) return key + ": not " + expected.string();
            const Bytes file = readFile(expected);
            const Bytes& image = job.images[i++];
            if (segments.front().total_length != image.size() || file.size() < image.size() ||
                !std::equal(image.begin(), image.end(), file.begin()))
                return expected.string() + ": not its image";
        }
        return "";
    };

    for (int round = 0; round < 20; ++round) {
        std::latch go(2);
        std::vector<std::thread> threads;
        for (Job& job : jobs)
            threads.emplace_back([&go, &job] {
                go.arrive_and_wait();
                job.result = prepareFlashFiles(job.project, job.flashfiles, {}, noPause, ZelvoBrisa::TemplateValues{});
            });
        for (std::thread& t : threads) t.join();

        ASSERT_TRUE(jobs[0].result.start && jobs[1].result.start)
            << round << ": " << jobs[0].result.refusal << jobs[1].result.refusal;
        ASSERT_NE(jobs[0].result.folder, jobs[1].result.folder) << round;
        ASSERT_EQ(misplaced(jobs[0]), "") << round;
        ASSERT_EQ(misplaced(jobs[1]), "") << round;
        const Job& ended = jobs[round % 2];
        const Job& running = jobs[1 - round % 2];
        EXPECT_FALSE(HexFile_FO::RemoveJobFolder(ended.result.folder)) << round;
        EXPECT_FALSE(fs::exists(ended.result.folder)) << round;
        ASSERT_EQ(misplaced(running), "") << round;
        EXPECT_TRUE(lockHeld(running.result.folder)) << round;
        EXPECT_FALSE(HexFile_FO::RemoveJobFolder(running.result.folder)) << round;
    }
    EXPECT_TRUE(fs::is_empty(root()));
}

// The size is divided by 1024 and rounded down: 1500 bytes show as 1 and 1023 as 0, so a small
// file can read as 0 KB without being empty.
TEST(PreparationText, TotalFlashSize) {
    EXPECT_EQ(totalFlashSizeText(1500), "Total FlashSize : 1(KB)");
    EXPECT_EQ(totalFlashSizeText(1023), "Total FlashSize : 0(KB)");
    EXPECT_EQ(totalFlashSizeText(16 * 1024 * 1024), "Total FlashSize : 16384(KB)");
}

}  // namespace
