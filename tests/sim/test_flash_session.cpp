// A scripted tester flashes the spawned simulator through the PassThru
// library and the TCP bus, as the tool's programming sequence would.
#include <gtest/gtest.h>

#include "SimHarness.h"
#include "flashfiles/Checksums.h"

using namespace simtest;

namespace {

using GenerateKeyEx = std::int32_t (*)(const std::uint8_t*, std::uint32_t, const std::uint32_t, const char*,
                                       std::uint8_t*, std::uint32_t, std::uint32_t&);

// Opens the library on the first call and keeps the handle for the rest of the process. A missing
// library or symbol gives a null pointer, which unlock() turns into nullopt.
GenerateKeyEx demoKeyFunction() {
    static void* lib = ::dlopen((buildDir() + "/lib/libbrisa-demo-seedkey.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    return lib ? reinterpret_cast<GenerateKeyEx>(::dlsym(lib, "GenerateKeyEx")) : nullptr;
}

// Most significant byte first, the order the address, size and CRC fields use on the wire:
// 0x00010000 becomes 00 01 00 00.
Bytes be32(std::uint32_t v) {
    return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 8),
            static_cast<std::uint8_t>(v)};
}

// Takes the first operand by value, so the caller's bytes stay as they are and calls can be nested
// to build a request.
Bytes cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Seed request and key answer with the demo library; the key answer.
std::optional<Bytes> unlock(Tester& t, bool wrongKey = false) {
    auto seed = t.request({0x27, 0x01});
    // A good answer is 67 01 plus a four-byte seed, six bytes in all. Anything else goes back
    // unchanged, so the caller's comparison shows what the ECU really said.
    if (!seed || seed->size() != 6 || (*seed)[0] != 0x67) return seed;
    Bytes key(98);
    std::uint32_t size = 0;
    auto generate = demoKeyFunction();
    // The seed starts behind the two header bytes. The function writes into the 98-byte buffer and
    // reports the real key length in size, to which the key is cut before sending.
    if (!generate || generate(seed->data() + 2, 4, 1, nullptr, key.data(), 98, size) != 0) return std::nullopt;
    key.resize(size);
    // Inverting all bits of one byte makes sure the key differs from the right one while its
    // length stays valid.
    if (wrongKey) key[0] ^= 0xFF;
    return t.request(cat({0x27, 0x02}, key));
}

}  // namespace

TEST(FlashSession, DownloadOverTheBusLandsInTheEcuMemory) {
    const auto out = freshDir("flash");
    SimProcess sim({"--out", out.string()});
    Tester t(sim);
    // 0x80 asks the ECU to suppress its positive response, so this sends without waiting for an
    // answer. The three calls in this test are counted in the report below.
    auto testerPresent = [&t] { ASSERT_EQ(t.send({0x3E, 0x80}, 0x7DF), 0); };

    // The session answer ends with the timing values: 0x0032 is 50 ms, and 0x01F4 is 500 units of
    // 10 ms, so 5 s.
    EXPECT_EQ(t.request({0x10, 0x03}), hexBytes("50 03 00 32 01 F4"));
    testerPresent();
    EXPECT_EQ(t.request({0x10, 0x02}), hexBytes("50 02 00 32 01 F4"));
    EXPECT_EQ(unlock(t), hexBytes("67 02"));
    testerPresent();

    const std::uint32_t address = 0x00010000, size = 10 * 1024;
    Bytes image(size);
    // i * 131 alone repeats every 256 bytes; mixing in i >> 7 makes the 256-byte pages differ, so
    // a block stored at the wrong page offset shows up in the comparison.
    for (std::uint32_t i = 0; i < size; ++i) image[i] = static_cast<std::uint8_t>((i * 131) ^ (i >> 7));

    unsigned pending = 0;
    EXPECT_EQ(t.request(cat(cat({0x31, 0x01, 0xFF, 0x00}, be32(address)), be32(size)), &pending),
              hexBytes("71 01 FF 00 00"));
    EXPECT_GE(pending, 1u) << "erase answers response pending first";

    // 0x44 announces four address bytes and four size bytes. In the answer, 0x20 says that the
    // block length takes two bytes, here 0x0FFF.
    auto download = t.request(cat(cat({0x34, 0x00, 0x44}, be32(address)), be32(size)));
    ASSERT_EQ(download, hexBytes("74 20 0F FF"));
    // The announced 4095 bytes include the service byte and the block counter, which leaves 4093
    // for data.
    const std::size_t payload = (((*download)[2] << 8) | (*download)[3]) - 2;
    ASSERT_EQ(payload, 4093u);
    std::uint8_t counter = 1;
    std::vector<std::size_t> blockSizes;
    // The offsets are 0, 4093 and 8186; the last block carries the remaining 10240 - 8186 = 2054
    // bytes. The counter starts at 1 and must be echoed in the answer.
    for (std::size_t off = 0; off < size; off += payload, ++counter) {
        const std::size_t n = std::min<std::size_t>(payload, size - off);
        Bytes block{0x36, counter};
        block.insert(block.end(), image.begin() + static_cast<std::ptrdiff_t>(off),
                     image.begin() + static_cast<std::ptrdiff_t>(off + n));
        ASSERT_EQ(t.request(block, nullptr, 5000), (Bytes{0x76, counter})) << "block " << int(counter);
        blockSizes.push_back(n);
    }
    EXPECT_EQ(blockSizes, (std::vector<std::size_t>{4093, 4093, 2054}));
    EXPECT_EQ(t.request({0x37}), hexBytes("77"));
    testerPresent();

    // Computed here over the source image, so the ECU's check passes only if its own memory gives
    // the same CRC.
    const std::uint32_t crc = ZelvoParserLib::CRCUtil::CalCrc32(size, image.data());
    EXPECT_EQ(t.request(cat({0x31, 0x01, 0x02, 0x02}, be32(crc))), hexBytes("71 01 02 02 00"));
    EXPECT_EQ(t.request({0x11, 0x01}), hexBytes("51 01"));

    auto report = waitForReport(out, "reset");
    ASSERT_TRUE(report) << "no report after the reset";
    const Bytes mem = readFile(out / "region_00010000.bin");
    // The size is asserted first because the iterator arithmetic below needs at least 10240 bytes
    // in mem.
    ASSERT_EQ(mem.size(), 0x70000u);
    EXPECT_TRUE(std::equal(image.begin(), image.end(), mem.begin())) << "memory differs from the image";
    // Erased memory reads 0xFF, so behind the image nothing may have been written; the second
    // region must be untouched from end to end.
    EXPECT_TRUE(std::all_of(mem.begin() + size, mem.end(), [](auto b) { return b == 0xFF; }));
    EXPECT_EQ(readFile(out / "region_00090000.bin"), Bytes(0x10000, 0xFF));

    const auto& r = *report;
    ASSERT_EQ(r["downloads"].size(), 1u);
    EXPECT_EQ(r["downloads"][0]["address"], "00010000");
    EXPECT_EQ(r["downloads"][0]["size"], size);
    EXPECT_EQ(r["downloads"][0]["received"], size);
    EXPECT_EQ(r["downloads"][0]["complete"], true);
    char crcText[9];
    // Eight digits plus the terminator fill the buffer exactly; %08X keeps leading zeros so that
    // the text can match the report.
    std::snprintf(crcText, sizeof crcText, "%08X", crc);
    EXPECT_EQ(r["downloads"][0]["crc32"], crcText);
    EXPECT_EQ(r["checks"][0]["matched"], true);
    EXPECT_EQ(r["erases"][0]["size"], size);
    EXPECT_EQ(r["tester_present_count"], 3);
    EXPECT_EQ(r["resets"], 1);
    // The reset has dropped the programming session again.
    EXPECT_EQ(r["session"], "default");
    EXPECT_EQ(r["service_counts"]["36"], 3);

    EXPECT_EQ(sim.stop(), 0);
    auto final = waitForReport(out, "exit", std::chrono::milliseconds(500));
    ASSERT_TRUE(final) << "no report at exit";
    // Stopping the simulator must not lose or add logged requests compared with the report written
    // at the reset.
    EXPECT_EQ((*final)["requests"].size(), r["requests"].size());
    fs::remove_all(out);
}

TEST(FlashSession, StrictAnswersOverTheBus) {
    SimProcess sim;
    Tester t(sim);
    // Address 0x00010000 and size 0x20, which is 32 bytes or two blocks of 16.
    const Bytes download = hexBytes("34 00 44 00 01 00 00 00 00 00 20");
    // A missing answer becomes an empty vector, and at(0) then throws, which fails the test
    // instead of reading out of bounds.
    ASSERT_EQ(t.request({0x10, 0x03}).value_or(Bytes{}).at(0), 0x50);
    EXPECT_EQ(t.request(download), hexBytes("7F 34 7F")) << "not in the programming session";
    ASSERT_EQ(t.request({0x10, 0x02}).value_or(Bytes{}).at(0), 0x50);
    EXPECT_EQ(t.request(download), hexBytes("7F 34 33")) << "download without security";
    EXPECT_EQ(unlock(t, /*wrongKey=*/true), hexBytes("7F 27 35"));
    // unlock() asks for a new seed, so one wrong key must not block the next attempt.
    EXPECT_EQ(unlock(t), hexBytes("67 02"));
    EXPECT_EQ(t.request(download), hexBytes("74 20 0F FF"));
    EXPECT_EQ(t.request(cat({0x36, 0x01}, Bytes(16, 0xAB))), hexBytes("76 01"));
    // Counter 3 arrives where 2 is due and gets code 73. The refused block must not advance the
    // expected counter, or the correct block 2 below would fail too.
    EXPECT_EQ(t.request(cat({0x36, 0x03}, Bytes(16, 0xAB))), hexBytes("7F 36 73"));
    EXPECT_EQ(t.request(cat({0x36, 0x02}, Bytes(16, 0xAB))), hexBytes("76 02"));
    EXPECT_EQ(t.request({0x37}), hexBytes("77"));
}

TEST(FlashSession, FaultsFromTheConfigurationFile) {
    const auto dir = freshDir("faults");
    {
        // The inner scope closes the stream, so the file is fully written before the simulator
        // starts and reads it.
        std::ofstream cfg(dir / "ecu.json");
        cfg << R"({"faults": [{"request": "36", "from": 2, "times": 1, "wrong_counter": true},
                              {"request": "10 02", "pending": 2, "interval_ms": 20},
                              {"request": "22 F1 87", "from": 2, "silent": true}]})";
    }
    SimProcess sim({"--config", (dir / "ecu.json").string()});
    Tester t(sim);
    // 62 F1 87 and ten bytes of data. This first request is answered normally because the silent
    // fault starts with the second.
    EXPECT_EQ(t.request({0x22, 0xF1, 0x87}).value_or(Bytes{}).size(), 13u);
    EXPECT_EQ(t.request({0x22, 0xF1, 0x87}, nullptr, 200), std::nullopt);
    ASSERT_EQ(t.request({0x10, 0x03}).value_or(Bytes{}).at(0), 0x50);
    unsigned pending = 0;
    EXPECT_EQ(t.request({0x10, 0x02}, &pending), hexBytes("50 02 00 32 01 F4"));
    // Both pending answers are counted, and the final positive answer still comes through as the
    // result.
    EXPECT_EQ(pending, 2u);
    ASSERT_EQ(unlock(t), hexBytes("67 02"));
    // 0x30 bytes leave room for three blocks of 16; the two sent below stay within the announced
    // size.
    ASSERT_EQ(t.request(hexBytes("34 00 44 00 01 00 00 00 00 00 30")), hexBytes("74 20 0F FF"));
    EXPECT_EQ(t.request(cat({0x36, 0x01}, Bytes(16, 1))), hexBytes("76 01"));
    // The fault starts at the second transfer and applies once: block 1 is echoed correctly, block
    // 2 comes back as 3.
    EXPECT_EQ(t.request(cat({0x36, 0x02}, Bytes(16, 2))), hexBytes("76 03")) << "wrong counter echo";
    fs::remove_all(dir);
}
