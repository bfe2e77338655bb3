// Descriptor discovery, library choice and identifier texts.
#include <gtest/gtest.h>

#include "FakeDevice.h"
#include "vehicle/PassThruChannel.h"
#include "vehicle/VehicleInterface.h"

namespace {

// The channel these tests connect: one for the whole program, as a front end keeps its own.
brisa::vehicle::PassThruChannel& channel() {
    static brisa::vehicle::PassThruChannel c;
    return c;
}

// Two descriptor folders: "a" holds another device, a device named J2534
// whose library does not exist and files that are passed over; "b" holds a
// J2534 device with the fake library.
struct TwoFolders {
    // The members initialise in declaration order, so root must stay above a and b, which are
    // built from it.
    fs::path root = freshTempDir("desc");
    fs::path a = root / "a";
    fs::path b = root / "b";
    TwoFolders() {
        // Written before a.json yet expected after it, so the list order has to come from the file
        // names and not from the order of creation.
        writeFile(a / "b.json", descriptor("J2534", "/nonexistent/libA.so"));
        // Protocol flags appear both as booleans and as numbers: true and 1 must both read as 1,
        // false and 0 as 0. ISO14230 is left out to show what an absent flag gives.
        writeFile(a / "a.json",
                  R"({"NAME": "Other", "VENDOR": "Acme", "FUNCTION_LIB": "/x/other.so", "CONFIG_APP": "cfg",
                      "CAN": true, "ISO15765": 1, "J1850PWM": false, "SCI_B_TRANS": 0, "ULONG_BITS": 32})");
        // The JSON breaks off after the comma, so parsing itself fails.
        writeFile(a / "bad.json", "{\"NAME\": \"J2534\", ");
        // This parses as JSON, but it is an array and has no keys to read a descriptor from.
        writeFile(a / "Z.json", "[1, 2]");
        // The content is a usable descriptor, so only the file extension can keep it out of the
        // list.
        writeFile(a / "notes.txt", descriptor("J2534", "/nonexistent/txt.so"));
        writeFile(b / "x.json", descriptor("J2534", FAKE_PT64, 64));
    }
    ~TwoFolders() { fs::remove_all(root); }
    // The order of the arguments is the search order, and the tests swap them to change which
    // J2534 descriptor is met last.
    void usePath(const fs::path& first, const fs::path& second) {
        ::setenv("BRISA_PASSTHRU_PATH", (first.string() + ":" + second.string()).c_str(), 1);
    }
};

// Compares the whole list with the files TwoFolders wrote: folder a comes first with its two
// usable descriptors, then folder b with one. The unusable JSON files must cost only themselves,
// not the rest of their folder.
TEST(Discovery, ListsDescriptorsByFolderThenByteWiseNameAndPassesOverInvalidOnes) {
    TwoFolders f;
    f.usePath(f.a, f.b);
    // Capture has to start before ListDevices, because the complaints about passed-over files go
    // to stderr during that call.
    testing::internal::CaptureStderr();
    const auto devices = ListDevices();
    const std::string err = testing::internal::GetCapturedStderr();

    // Fatal on purpose: the lines below index the list up to 2.
    ASSERT_EQ(devices.size(), 3u);
    EXPECT_EQ(devices[0].DescriptorPath, (f.a / "a.json").string());
    EXPECT_EQ(devices[1].DescriptorPath, (f.a / "b.json").string());
    EXPECT_EQ(devices[2].DescriptorPath, (f.b / "x.json").string());

    const J2534Device& other = devices[0];
    EXPECT_EQ(other.Name, "Other");
    EXPECT_EQ(other.Vendor, "Acme");
    EXPECT_EQ(other.FunctionLibrary, "/x/other.so");
    EXPECT_EQ(other.ConfigApplication, "cfg");
    EXPECT_EQ(other.CAN, 1u);
    EXPECT_EQ(other.ISO15765, 1u);
    EXPECT_EQ(other.J1850PWM, 0u);
    EXPECT_EQ(other.ISO14230, 0u);
    EXPECT_EQ(other.ULongBits, 32);
    EXPECT_EQ(devices[1].ULongBits, 64) << "absent ULONG_BITS means 64";

    // Unusable .json files are reported by name, while a file with another extension is skipped
    // without a word.
    EXPECT_NE(err.find("bad.json"), std::string::npos) << err;
    EXPECT_NE(err.find("Z.json"), std::string::npos) << err;
    EXPECT_EQ(err.find("notes.txt"), std::string::npos) << err;
}

TEST(Discovery, TheLastDeviceNamedJ2534WinsAndAnUnloadableLibraryFailsCleanly) {
    FakeDevice fake(FAKE_PT64, 64);
    TwoFolders f;

    f.usePath(f.a, f.b);
    EXPECT_EQ(channel().connect(classicBus(0x7E0, 0x7E8, 0x7DF)), DEVICE_SUCCESS);
    EXPECT_EQ(channel().disconnect(), DEVICE_SUCCESS);
    EXPECT_TRUE(fake.logExists());

    fake.clearLog();
    f.usePath(f.b, f.a);
    EXPECT_FALSE(channel().init());
    EXPECT_EQ(channel().connect(classicBus(0x7E0, 0x7E8, 0x7DF)), DEVICE_FAILED);
    EXPECT_NE(channel().lastError().find("/nonexistent/libA.so"), std::string::npos) << channel().lastError();
    EXPECT_FALSE(fake.logExists());
    EXPECT_EQ(channel().disconnect(), DEVICE_FAILED);
}

TEST(Discovery, WithoutAUsableJ2534DescriptorNothingIsOpened) {
    FakeDevice fake(FAKE_PT64, 64);
    const fs::path dir = fake.dir() / "other";
    ::setenv("BRISA_PASSTHRU_PATH", dir.c_str(), 1);
    const std::pair<const char*, std::string> cases[] = {
        {"empty folder", ""},
        {"other names only", descriptor("J2534 ", FAKE_PT64) },
        {"unsupported width", descriptor("J2534", FAKE_PT64, 16)},
        {"library without the entry points", descriptor("J2534", FAKE_NOKEY)},
    };
    for (const auto& [what, text] : cases) {
        SCOPED_TRACE(what);
        fs::remove_all(dir);
        fs::create_directories(dir);
        if (!text.empty()) writeFile(dir / "d.json", text);
        EXPECT_FALSE(channel().init());
        EXPECT_EQ(channel().connect(classicBus(0x7E0, 0x7E8, 0x7DF)), DEVICE_FAILED);
        EXPECT_FALSE(fake.logExists());
    }
}

// Registry order: sys/bench, sys/tactrix, user/J2534, user/usb, user/zz.
TEST(Discovery, ChoosingADeviceByNameOrFileStemTheLastMatchWins) {
    const fs::path root = freshTempDir("choice");
    writeFile(root / "sys" / "bench.json", descriptor("J2534", "/lib/bench.so"));
    writeFile(root / "sys" / "tactrix.json", descriptor("OpenPort", "/lib/tactrix.so"));
    // File stem and NAME disagree here, which separates the rule for an empty choice from the rule
    // for an explicit name.
    writeFile(root / "user" / "J2534.json", descriptor("Other", "/lib/stem-only.so"));
    writeFile(root / "user" / "usb.json", descriptor("OpenPort", "/lib/usb.so"));
    writeFile(root / "user" / "zz.json", descriptor("usb", "/lib/zz.so"));
    ::setenv("BRISA_PASSTHRU_PATH", ((root / "sys").string() + ":" + (root / "user").string()).c_str(), 1);
    const auto devices = ListDevices();
    ASSERT_EQ(devices.size(), 5u);

    const std::pair<const char*, const char*> cases[] = {
        {"", "/lib/bench.so"},            // the J2534 rule looks at NAME only, not at a file called J2534.json
        {"J2534", "/lib/stem-only.so"},   // an explicit name also matches file stems, and that one comes later
        {"OpenPort", "/lib/usb.so"},      // two NAMEs: the later folder wins
        {"tactrix", "/lib/tactrix.so"},   // file stem
        {"usb", "/lib/zz.so"},            // stem of usb.json, then NAME of zz.json: the later one
        {"bench.json", nullptr},          // the stem is without ".json"
        {"openport", nullptr},            // exact, case included
        {"Missing", nullptr},
    };
    // A null library in the table stands for no match at all.
    for (const auto& [name, lib] : cases) {
        SCOPED_TRACE(std::string("device \"") + name + "\"");
        // The result is an index into the list that was passed in, so it is meaningful only for
        // that same list.
        const auto chosen = ChooseDevice(devices, name);
        if (!lib) {
            EXPECT_FALSE(chosen.has_value());
            continue;
        }
        ASSERT_TRUE(chosen.has_value());
        EXPECT_EQ(devices[*chosen].FunctionLibrary, lib);
    }
    EXPECT_FALSE(ChooseDevice({}, "").has_value());
    fs::remove_all(root);
}

// Keeps three cases apart: no DEVICE_NAME gives nullopt, an empty string gives an optional holding
// an empty string, and any other text is taken as it stands. A number or null rejects the whole
// descriptor, not just the key.
TEST(Discovery, DeviceNameIsReadAsTextAndAnythingElsePassesTheDescriptorOver) {
    const fs::path dir = freshTempDir("devname");
    writeFile(dir / "a.json", descriptor("A", "/lib/a.so", 0, "Port 2"));
    writeFile(dir / "b.json", descriptor("B", "/lib/b.so"));
    writeFile(dir / "c.json", descriptor("C", "/lib/c.so", 0, ""));
    // The number 2 must not be turned into the text "2".
    writeFile(dir / "d.json", R"({"NAME": "D", "FUNCTION_LIB": "/lib/d.so", "DEVICE_NAME": 2})");
    // An explicit null is not the same as leaving the key out: b.json is listed, this file is not.
    writeFile(dir / "e.json", R"({"NAME": "E", "FUNCTION_LIB": "/lib/e.so", "DEVICE_NAME": null})");
    ::setenv("BRISA_PASSTHRU_PATH", dir.c_str(), 1);
    testing::internal::CaptureStderr();
    const auto devices = ListDevices();
    const std::string err = testing::internal::GetCapturedStderr();

    ASSERT_EQ(devices.size(), 3u);
    EXPECT_EQ(devices[0].DeviceName, std::optional<std::string>("Port 2"));
    EXPECT_EQ(devices[1].DeviceName, std::nullopt);
    EXPECT_EQ(devices[2].DeviceName, std::optional<std::string>(""));
    for (const char* file : {"d.json", "e.json"}) EXPECT_NE(err.find(file), std::string::npos) << err;
    fs::remove_all(dir);
}

TEST(Discovery, SearchPathDefaultsAndOverrideAndHomeRelativeLibrary) {
    const fs::path home = freshTempDir("home");
    ::setenv("HOME", home.c_str(), 1);
    ::unsetenv("BRISA_PASSTHRU_PATH");
    EXPECT_EQ(PassThruSearchPath(),
              (std::vector<fs::path>{"/usr/share/passthru", "/etc/passthru", home / ".passthru"}));
    ::setenv("BRISA_PASSTHRU_PATH", ":/one::/two:", 1);
    EXPECT_EQ(PassThruSearchPath(), (std::vector<fs::path>{"/one", "/two"}));
    ::setenv("BRISA_PASSTHRU_PATH", "", 1);
    EXPECT_TRUE(PassThruSearchPath().empty());

    // The user's own folder comes last, so its device wins; "~/" is expanded.
    ::unsetenv("BRISA_PASSTHRU_PATH");
    fs::create_directories(home / "lib");
    fs::create_symlink(FAKE_PT64, home / "lib" / "libpt.so");
    writeFile(home / ".passthru" / "mine.json", descriptor("J2534", "~/lib/libpt.so"));
    EXPECT_TRUE(channel().init());
    EXPECT_TRUE(channel().deinit());
    EXPECT_FALSE(channel().deinit());
    fs::remove_all(home);
}

}  // namespace
