// The parsers never read past the text: the loader's reader ends the last
// of the text right before an inaccessible page, and the flash files here end
// in the middle of a record. A read past the end faults and fails the suite.
#include <gtest/gtest.h>

#include <unistd.h>

#include <random>

#include "flashfiles/FlashFileTestSupport.h"

using namespace fftest;
using namespace ZelvoParserLib;

namespace {

class Bounds : public FlashFileTest {
protected:
    // Writes `tail` at the very end of a file of whole pages.
    FileOperationError loadPageAligned(const std::string& name, const std::string& head, const std::string& tail,
                                       const std::string& type = "") {
        std::string text = head;
        const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
        const std::size_t size = (text.size() + tail.size() + page) / page * page;
        text.append(size - text.size() - tail.size(), '\n');
        text += tail;
        fs::create_directories(dir / "out");
        FlashFileUtil util(nullptr);
        ::testing::internal::CaptureStderr();
        const auto code = util.Load(put(name, text), (dir / "out").string(), type);
        ::testing::internal::GetCapturedStderr();
        return code;
    }
};

TEST_F(Bounds, RecordsCutAtTheEndOfTheMapping) {
    const std::string good = ihex(0, 0, counting(32));
    struct Case {
        const char* name;
        std::string tail;
        FileOperationError code = FILE_PARSE_FAILED;
    };
    const Case cases[] = {
        {"header.hex", ":2000"},
        {"data.hex", ":20002000" + std::string(40, 'A')},
        {"checksum.hex", ihex(0, 0x20, counting(32)).substr(0, 9 + 64)},
        {"extended.hex", ":0200000400"},
        {"count.s37", "S3"},
        {"type.s37", "S"},  // no type digit: not a record
        {"data.s37", "S32500000020" + std::string(30, 'B')},
        {"checksum.s19", srec(1, 0x20, counting(16)).substr(0, 8 + 32)},
    };
    for (const Case& c : cases) {
        const std::string head = std::string(c.name).ends_with(".hex") ? good : srec(3, 0, counting(32));
        EXPECT_EQ(loadPageAligned(c.name, head, c.tail), c.code) << c.name;
    }
}

TEST_F(Bounds, NumberCheckWindowCutAtTheEndOfTheMapping) {
    ZelvoBrisa::XMLFileOperation::number_checking = 1;
    ZelvoBrisa::XMLFileOperation::partAddress_Ptr = 4000;
    ZelvoBrisa::XMLFileOperation::portNumber = "PN";
    ZelvoBrisa::XMLFileOperation::hardwareNumber = "HW";
    EXPECT_EQ(loadPageAligned("window.hex", ihex(0, 0x4000, counting(16)), ":10401000" + std::string(20, 'C'), "CODE"),
              FILE_PARSE_FAILED);
}

TEST_F(Bounds, DamagedFilesNeverReadPastTheEnd) {
    // Random damage to valid files; whatever the verdict, no read may fault.
    std::mt19937 gen(1234);
    std::string hexText = ihex(4, 0, {0, 1});
    std::string srecText;
    for (unsigned i = 0; i < 12; ++i) {
        hexText += ihex(0, 16 * i, counting(16, i));
        srecText += srec(1 + static_cast<int>(i % 3), 0x100 + 16 * i, counting(16, i));
    }
    const std::string alphabet = "0123456789ABCDEFabcdefgS:\r\n ";
    for (int round = 0; round < 400; ++round) {
        const bool hex = round % 2 == 0;
        std::string text = hex ? hexText : srecText;
        for (int k = 0; k < 3; ++k) {
            const std::size_t at = gen() % text.size();
            switch (gen() % 3) {
            case 0: text[at] = alphabet[gen() % alphabet.size()]; break;
            case 1: text.erase(at, 1 + gen() % 20); break;
            default: text.insert(at, std::string(1 + gen() % 5, alphabet[gen() % alphabet.size()])); break;
            }
            if (text.empty()) text = ":";
        }
        text.resize(1 + gen() % text.size());
        const auto code = loadPageAligned(hex ? "fuzz.hex" : "fuzz.s37", "", text);
        EXPECT_TRUE(code == FILE_SUCCESS || code == FILE_PARSE_FAILED || code == FILE_LARGE_GAP) << code;
    }
}

}  // namespace
