// DoIP on addresses other than loopback's own.
#include <gtest/gtest.h>

#include "DoipSim.h"
#include "vehicle/doip/DoipClient.h"

using namespace brisa::vehicle::doip;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Without namespaces: on another loopback address the entity serves that
// address alone, TCP and UDP, and its first line names it.
TEST(DoipEntityAddress, TheEntityServesTheAddressItIsGivenAndNoOther) {
    struct OnAddress : e2e::Ecu {
        explicit OnAddress(const fs::path& dir)
            : Ecu(dir, nullptr, {"--doip-address", "127.0.0.2"}, {"--doip", "0"}, "listening on doip 127.0.0.2:") {}
    };
    e2e::TempDir dir;
    OnAddress sim(dir.path());
    std::string why;
    EXPECT_EQ(discover("127.0.0.2", "", sim.port(), 300ms * BRISA_TEST_SLOWDOWN, why).size(), 1u) << why;
    EXPECT_TRUE(discover("127.0.0.1", "", sim.port(), 300ms, why).empty());
    DoipSettings s;
    s.port = sim.port();
    DoipClient c;
    s.address = "127.0.0.1";
    EXPECT_FALSE(c.connect(s, why));
    EXPECT_NE(why.find("cannot connect to 127.0.0.1:" + std::to_string(sim.port())), std::string::npos) << why;
    s.address = "127.0.0.2";
    EXPECT_TRUE(c.connect(s, why)) << why;
    c.disconnect();
}
