// The seed-key layer against a library exporting GenerateKeyEx and one without it.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "FakeSeedKey.h"
#include "platform/LibraryTrust.h"
#include "vehicle/SeedKeyLibrary.h"
#include "vehicle/VehicleInterface.h"

namespace {

// The binding these tests load into: the default one, which judges by the
// process's run trust as the tests' trustForThisRun fills it.
brisa::vehicle::SeedKeyLibrary& keys() { return brisa::vehicle::defaultSeedKeyLibrary(); }

// The fakes are this test's own choice, as a library given with --seedkey is.
class TrustTheFakes : public ::testing::Environment {
    // Runs once before the first test. Load_security_dll refuses a library that has not been
    // approved, so without this the tests would fail before reaching the key function.
    void SetUp() override {
        ASSERT_TRUE(brisa::platform::trustForThisRun(FAKE_SEEDKEY));
        ASSERT_TRUE(brisa::platform::trustForThisRun(FAKE_NOKEY));
    }
};
// Initialised before main, so the environment is registered by the time the tests run. GoogleTest
// takes ownership of the object, so it is not deleted here.
const auto* const trustTheFakes = ::testing::AddGlobalTestEnvironment(new TrustTheFakes);

// A trusted library is loaded from a sealed copy of its bytes, under the name
// /proc/self/fd/N of that copy (a memory file named after the library).
std::string loadedName(const char* path) {
    const std::string copy = "/memfd:" + std::filesystem::path(path).filename().string() + " (deleted)";
    std::error_code ec;
    for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd", ec))
        if (std::filesystem::read_symlink(fd.path(), ec).string() == copy) return fd.path().string();
    return {};
}

// The fake seed-key library is loaded for good once Load_security_dll has
// used it, so opening its copy again reaches the same instance.
struct SeedKeyProbe {
    void* handle = open(loadedName(FAKE_SEEDKEY));
    ~SeedKeyProbe() {
        if (handle) ::dlclose(handle);
    }
    static void* open(const std::string& name) {
        return name.empty() ? nullptr : ::dlopen(name.c_str(), RTLD_NOW | RTLD_NOLOAD);
    }
    int calls() const { return reinterpret_cast<int (*)()>(::dlsym(handle, "fake_seedkey_calls"))(); }
    const FakeSeedKeyCall& last() const {
        return *reinterpret_cast<const FakeSeedKeyCall* (*)()>(::dlsym(handle, "fake_seedkey_last"))();
    }
};

bool isLoaded(const char* path) {
    void* h = SeedKeyProbe::open(loadedName(path));
    if (h) ::dlclose(h);
    return h != nullptr;
}

TEST(SeedKey, GenerateKeyExGetsTheArgumentsUnchanged) {
    ASSERT_TRUE(keys().load(FAKE_SEEDKEY));
    ASSERT_TRUE(keys().available());
    SeedKeyProbe probe;
    ASSERT_NE(probe.handle, nullptr);

    const std::uint8_t seed[4] = {0x10, 0x20, 0x30, 0x40};
    const char variant[] = "V1";
    std::uint8_t key[8] = {};
    std::uint32_t actual = 0;
    EXPECT_TRUE(keys().computeKey(seed, 4, 0x03, variant, key, sizeof key, actual).has_value());

    const FakeSeedKeyCall& c = probe.last();
    EXPECT_EQ(c.seed, seed);
    EXPECT_EQ(c.seedSize, 4u);
    EXPECT_EQ(c.level, 3u);
    EXPECT_EQ(c.variant, variant);
    EXPECT_EQ(c.key, key);
    EXPECT_EQ(c.maxKeySize, sizeof key);
    EXPECT_EQ(c.actualKeySize, &actual);
    EXPECT_EQ(actual, 4u);
    EXPECT_EQ(std::vector<std::uint8_t>(key, key + 4), (std::vector<std::uint8_t>{0x13, 0x23, 0x33, 0x43}));

    // The library's status (0x55) is not the result; a missing variant passes as null.
    EXPECT_TRUE(keys().computeKey(seed, 4, 0x01, nullptr, key, sizeof key, actual).has_value());
    EXPECT_EQ(probe.last().variant, nullptr);
}

TEST(SeedKey, ALibraryWithoutGenerateKeyExLeavesNoKeyFunctionAndIsReleased) {
    ASSERT_TRUE(keys().load(FAKE_SEEDKEY));
    SeedKeyProbe probe;
    const int before = probe.calls();

    EXPECT_FALSE(keys().load(FAKE_NOKEY));
    EXPECT_FALSE(keys().available());
    EXPECT_FALSE(isLoaded(FAKE_NOKEY));
    EXPECT_TRUE(isLoaded(FAKE_SEEDKEY)) << "a resolved library is never released";

    const std::uint8_t seed[2] = {1, 2};
    std::uint8_t key[2] = {};
    std::uint32_t actual = 0;
    EXPECT_FALSE(keys().computeKey(seed, 2, 1, nullptr, key, 2, actual).has_value());
    EXPECT_EQ(probe.calls(), before);
}

TEST(SeedKey, ALibraryThatCannotBeLoadedKeepsTheEarlierKeyFunction) {
    ASSERT_TRUE(keys().load(FAKE_SEEDKEY));
    SeedKeyProbe probe;
    const int before = probe.calls();

    EXPECT_FALSE(keys().load("/nonexistent/libseedkey.so"));
    EXPECT_TRUE(keys().available());
    const std::uint8_t seed[2] = {1, 2};
    std::uint8_t key[2] = {};
    std::uint32_t actual = 0;
    EXPECT_TRUE(keys().computeKey(seed, 2, 1, nullptr, key, 2, actual).has_value());
    EXPECT_EQ(probe.calls(), before + 1);
}

// The security service judges the status; the binding hands it back untouched.
TEST(SeedKey, TheLibrarysStatusComesBackFromTheBinding) {
    brisa::vehicle::SeedKeyLibrary library;
    const std::uint8_t seed[2] = {1, 2};
    std::uint8_t key[2] = {};
    std::uint32_t actual = 0;
    EXPECT_EQ(library.computeKey(seed, 2, 1, nullptr, key, 2, actual), std::nullopt) << "nothing loaded yet";
    ASSERT_TRUE(library.runTrust().trust(FAKE_SEEDKEY));
    ASSERT_TRUE(library.load(FAKE_SEEDKEY)) << library.problem();
    EXPECT_EQ(library.computeKey(seed, 2, 1, nullptr, key, 2, actual), std::optional<std::int32_t>(0x55));
    EXPECT_EQ(std::vector<std::uint8_t>(key, key + 2), (std::vector<std::uint8_t>{0, 3}));
}

}  // namespace
