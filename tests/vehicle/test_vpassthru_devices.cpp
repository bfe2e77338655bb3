// libbrisa-vpassthru.so with several devices open at once, each on the bus
// its PassThruOpen name gives.
#include <gtest/gtest.h>

#include <barrier>
#include <thread>

#include "sim/SimHarness.h"
#include "vehicle/PassThruChannel.h"

using namespace simtest;
using namespace j2534;

namespace {

// An ECU that answers 22 F18C with `serial`.
std::unique_ptr<SimProcess> ecuWithSerial(const fs::path& dir, const std::string& serial) {
    // Named after the serial, so two ECUs can share one directory as long as their serials differ.
    const fs::path cfg = dir / (serial + ".json");
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // process below is given its path. The serial goes into the JSON unescaped and must hold no
    // quote or backslash.
    std::ofstream(cfg) << R"({"dids": [{"id": "F18C", "ascii": ")" << serial << R"("}]})";
    return std::make_unique<SimProcess>(std::vector<std::string>{"--config", cfg.string()});
}

// A device opened by name with the tool's ISO15765 channel and 7E8 -> 7E0 filter.
struct NamedDevice {
    const PassThruApi& api = PassThruApi::get();
    unsigned long device = 0, channel = 0;
    // STATUS_NOERROR only once the open, the channel and the filter have all succeeded; tests
    // check it before they trust the handles.
    long opened = -1;
    std::string openError;

    // A null name is passed on as it is, which is how a test asks for the default bus. The name is
    // used only during construction, so the caller's string need not outlive it.
    explicit NamedDevice(const char* name) {
        opened = api.Open(const_cast<char*>(name), &device);
        if (opened != STATUS_NOERROR) {
            openError = api.lastError();
            return;
        }
        // The all-ones mask makes every id bit count, so only 7E8 matches; flow control goes out
        // on 7E0.
        PASSTHRU_MSG mask = isoMessage(0xFFFFFFFF, {}), pattern = isoMessage(0x7E8, {}), fc = isoMessage(0x7E0, {});
        unsigned long filter = 0;
        if (api.Connect(device, ISO15765, 0, 500000, &channel) != STATUS_NOERROR ||
            api.StartMsgFilter(channel, FLOW_CONTROL_FILTER, &mask, &pattern, &fc, &filter) != STATUS_NOERROR)
            opened = -1;
    }
    // Zero means there is nothing to close. A test that closes the device itself must set the
    // field to 0 first, or the handle is closed a second time here.
    ~NamedDevice() {
        if (device) api.Close(device);
    }

    // The answer to 22 F18C, first-frame indications skipped; empty when none came.
    std::string serial() const {
        PASSTHRU_MSG m = isoMessage(0x7E0, {0x22, 0xF1, 0x8C});
        unsigned long n = 1;
        if (api.WriteMsgs(channel, &m, &n, 1000) != STATUS_NOERROR) return {};
        for (;;) {
            // The call overwrites n with the number of messages read, so it is set again for each
            // read.
            n = 1;
            if (api.ReadMsgs(channel, &m, &n, 1000 * BRISA_TEST_SLOWDOWN) != STATUS_NOERROR) return {};
            if (m.RxStatus & ISO15765_FIRST_FRAME) continue;
            // Data starts with the 4-byte CAN id, so the reply's 62 F1 8C sits at offsets 4 to 6
            // and the text starts at 7. "?" marks a reply that came but was not a positive answer,
            // as opposed to the empty string for none.
            if (m.DataSize < 7 || m.Data[4] != 0x62) return "?";
            return std::string(m.Data + 7, m.Data + m.DataSize);
        }
    }
};

}  // namespace

TEST(VirtualPassThruDevices, TwoBusesAtOnceFromTwoThreadsEachReachItsOwnEcu) {
    const fs::path dir = freshDir("devices");
    // Multi-frame answers, so each device's flow control runs too.
    const std::string serials[2] = {"ECU-A-000001", "ECU-B-000002"};
    std::unique_ptr<SimProcess> ecus[2] = {ecuWithSerial(dir, serials[0]), ecuWithSerial(dir, serials[1])};
    ::setenv("BRISA_VBUS", "127.0.0.1:1", 1);  // a device that ignored its name would find nothing there

    // Each thread writes only its own slot and the main thread reads them after both joins, so no
    // lock is needed.
    struct Result {
        long opened = -1;
        std::string openError;
        unsigned long device = 0, channel = 0;
        int answered = 0;
        std::string wrong;
    } results[2];
    // Used twice by each thread: once after opening, so that the requests overlap, and once after
    // the last request.
    std::barrier bothOpen(2);
    auto work = [&](int i) {
        const std::string name = ecus[i]->address();
        NamedDevice d(name.c_str());
        Result& r = results[i];
        // Copied out because d closes its device and is gone when the lambda returns.
        r.opened = d.opened;
        r.openError = d.openError;
        r.device = d.device;
        r.channel = d.channel;
        bothOpen.arrive_and_wait();
        if (d.opened != STATUS_NOERROR) return;
        for (int k = 0; k < 20; ++k) {
            const std::string got = d.serial();
            // Only the first non-empty wrong answer is kept. A missing answer shows up as a count
            // below 20.
            if (got == serials[i]) ++r.answered;
            else if (r.wrong.empty()) r.wrong = got;
        }
        bothOpen.arrive_and_wait();  // neither closes while the other still talks
    };
    std::thread a(work, 0), b(work, 1);
    a.join();
    b.join();

    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(serials[i]);
        ASSERT_EQ(results[i].opened, STATUS_NOERROR) << results[i].openError;
        EXPECT_EQ(results[i].answered, 20) << "first wrong answer: \"" << results[i].wrong << "\"";
    }
    // Both devices were open at the same time, so equal ids would mean that two live handles
    // collide.
    EXPECT_NE(results[0].device, results[1].device);
    EXPECT_NE(results[0].channel, results[1].channel);
    ::unsetenv("BRISA_VBUS");
    fs::remove_all(dir);
}

TEST(VirtualPassThruDevices, OneDevicePerBusAddressAndBadNamesAreNamed) {
    const fs::path dir = freshDir("names");
    auto first = ecuWithSerial(dir, "FIRST"), second = ecuWithSerial(dir, "SECOND");
    auto& api = PassThruApi::get();
    ::setenv("BRISA_VBUS", first->address().c_str(), 1);
    {
        // Stays open through the whole table below; that is what makes the other spellings of its
        // bus count as in use.
        NamedDevice byEnv(nullptr);
        ASSERT_EQ(byEnv.opened, STATUS_NOERROR) << byEnv.openError;
        EXPECT_EQ(byEnv.serial(), "FIRST") << "NULL opens $BRISA_VBUS";

        // Two spellings of one endpoint, so the in-use check has to compare more than the text.
        // Both are named locals because the table keeps their c_str() pointers.
        const std::string same = first->address(), sameByName = "localhost:" + std::to_string(first->port());
        struct Case {
            const char* name;
            long want;
            const char* text;  // in PassThruGetLastError
        } cases[] = {
            {same.c_str(), ERR_DEVICE_IN_USE, "already open"},
            {sameByName.c_str(), ERR_DEVICE_IN_USE, "already open"},
            {"", ERR_DEVICE_IN_USE, "already open"},
            {"nonsense", ERR_DEVICE_NOT_CONNECTED, "nonsense"},
            {"127.0.0.1:", ERR_DEVICE_NOT_CONNECTED, "127.0.0.1:"},
            {"127.0.0.1:70000", ERR_DEVICE_NOT_CONNECTED, "127.0.0.1:70000"},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string("name \"") + c.name + "\"");
            unsigned long id = 0;
            EXPECT_EQ(api.Open(const_cast<char*>(c.name), &id), c.want);
            const std::string why = api.lastError();
            EXPECT_NE(why.find(c.text), std::string::npos) << why;
            // A name that cannot be used must be quoted in the error along with the expected form;
            // 70000, for one, is above the highest port, 65535.
            if (c.want == ERR_DEVICE_NOT_CONNECTED) {
                EXPECT_NE(why.find("HOST:PORT"), std::string::npos) << why;
            }
        }

        const std::string secondName = second->address();
        // BRISA_VBUS still points at the first ECU, so a SECOND answer proves that an explicit
        // name wins over the environment.
        NamedDevice other(secondName.c_str());
        ASSERT_EQ(other.opened, STATUS_NOERROR) << other.openError;
        EXPECT_EQ(other.serial(), "SECOND");
        // Closing one device leaves the other, and its channel, alone.
        ASSERT_EQ(api.Close(byEnv.device), STATUS_NOERROR);
        EXPECT_EQ(api.Close(byEnv.device), ERR_INVALID_DEVICE_ID);
        // Keeps the destructor from closing this handle again at the end of the block, when the
        // reopened device is in use.
        byEnv.device = 0;
        EXPECT_EQ(other.serial(), "SECOND");
        NamedDevice again(first->address().c_str());
        EXPECT_EQ(again.opened, STATUS_NOERROR) << "a closed bus opens again: " << again.openError;
        EXPECT_EQ(again.serial(), "FIRST");
    }
    ::unsetenv("BRISA_VBUS");
    fs::remove_all(dir);
}

// The channel as the tool connects it, against an ECU that answers on
// 29-bit identifiers only: a bus of 29-bit identifiers reaches it, where
// 11-bit ones (the low bits of the same numbers) would talk past it.
TEST(VirtualPassThruDevices, AChannelOn29BitIdentifiersReachesAnEcuOnThem) {
    const fs::path dir = freshDir("wide");
    const fs::path cfg = dir / "wide.json";
    std::ofstream(cfg) << R"({"can": {"physical_id": "18DA10F1", "response_id": "18DAF110", "functional_id": "18DB33F1"},
                             "dids": [{"id": "F18C", "ascii": "WIDE-ECU-000001"}]})";
    SimProcess ecu({"--config", cfg.string()});
    std::ofstream(dir / "vbus.json") << R"({"NAME": "J2534", "VENDOR": "Tests", "FUNCTION_LIB": ")"
                                    << buildDir() << R"(/lib/libbrisa-vpassthru.so", "ISO15765": 1})";
    ::setenv("BRISA_PASSTHRU_PATH", dir.c_str(), 1);
    ::setenv("BRISA_VBUS", ecu.address().c_str(), 1);

    brisa::BusConfig bus;
    bus.physicalId = 0x18DA10F1;
    bus.responseId = 0x18DAF110;
    bus.functionalId = 0x18DB33F1;
    bus.idWidth = brisa::IdWidth::Extended29;
    brisa::vehicle::PassThruChannel channel;
    ASSERT_EQ(channel.connect(bus), DEVICE_SUCCESS) << channel.lastError();
    const std::uint8_t request[] = {0x22, 0xF1, 0x8C};
    ASSERT_TRUE(channel.send(request, sizeof request)) << channel.exchangeFailure();
    std::uint8_t answer[64];
    std::uint16_t length = 0;
    ASSERT_TRUE(channel.read(answer, sizeof answer, length, 2000 * BRISA_TEST_SLOWDOWN)) << channel.exchangeFailure();
    EXPECT_EQ(std::string(answer, answer + length), std::string("\x62\xF1\x8C") + "WIDE-ECU-000001");
    EXPECT_EQ(channel.disconnect(), DEVICE_SUCCESS);

    ::unsetenv("BRISA_PASSTHRU_PATH");
    ::unsetenv("BRISA_VBUS");
    fs::remove_all(dir);
}
