// Security access: seed request, key from the library or the fallback mask, key request.
#include "tests/engine/EngineFixture.h"

namespace enginetest {
namespace {

using Security = EngineTest;

// The extra text lands inside Request, after SecurityLevel, so a caller can add request elements
// such as SuppressPositiveResponse but no Response part. Left empty, it adds nothing.
std::string securityAccess(const std::string& level, const std::string& extra = "") {
    return service(
        "27H",
        "<Request><Requesting>Seed</Requesting><SecurityLevel>" + level + "</SecurityLevel>" + extra + "</Request>",
        "Unlock");
}

// The expected keys are each seed byte plus one: 11 22 33 44 becomes 12 23 34 45. The sub-function
// of the key request is one above that of the seed request, so level ONE uses 01 and 02 and level
// THREE uses 03 and 04.
TEST_F(Security, LibraryKeyIsAsLongAsTheSeed) {
    nav.job.dll_FilePath = "/opt/keys/libkeys.so";
    struct Case {
        std::string level;
        Bytes seedAnswer;
        Bytes keyRequest;
        std::uint32_t libraryLevel;
    } cases[] = {
        {"ONE", {0x67, 0x01, 0x11, 0x22, 0x33, 0x44}, {0x27, 0x02, 0x12, 0x23, 0x34, 0x45}, 1},
        {"THREE", {0x67, 0x03, 0x11, 0x22, 0x33, 0x44}, {0x27, 0x04, 0x12, 0x23, 0x34, 0x45}, 3},
        // Eight seed bytes: a ten-byte key request, whatever length the library reports.
        {"ONE", {0x67, 0x01, 1, 2, 3, 4, 5, 6, 7, 8}, {0x27, 0x02, 2, 3, 4, 5, 6, 7, 8, 9}, 1},
    };
    for (const auto& c : cases) {
        link.then({{5, c.seedAnswer}});
        link.then({{5, {0x67, c.keyRequest[1]}}});
        // The link keeps the frames of earlier cases, so each case looks only at what was added
        // after this count. The ASSERT below guards the two index accesses.
        const std::size_t before = link.sentFrames().size();
        EXPECT_EQ(SERVICE_27(doc(securityAccess(c.level)), nav), UDS_POSITIVE_RESPONSE);
        const auto frames = link.sentFrames();
        ASSERT_EQ(frames.size() - before, 2u);
        EXPECT_EQ(frames[before], (Bytes{0x27, static_cast<std::uint8_t>(c.keyRequest[1] - 1)}));
        EXPECT_EQ(frames[before + 1], c.keyRequest);
        const auto call = link.keyCalls().back();
        // The library gets the seed without the two leading answer bytes, the 67 and the
        // sub-function.
        EXPECT_EQ(call.seed, Bytes(c.seedAnswer.begin() + 2, c.seedAnswer.end()));
        EXPECT_EQ(call.level, c.libraryLevel);
        EXPECT_EQ(call.maxKeySize, 98u);
    }
    // One load per case: the library is loaded again for each service run, although the path stays
    // the same.
    EXPECT_EQ(link.loads(), std::vector<std::string>(3, "/opt/keys/libkeys.so"));
}

TEST_F(Security, TheKeyComesFromTheEnginesKeyProviderNotItsLink) {
    ScriptedLink keys;
    UDSNavigator keyed{link, keys, clock};
    keyed.job.dll_FilePath = "/opt/keys/libkeys.so";
    link.then({{5, {0x67, 0x01, 0x11, 0x22}}});
    link.then({{5, {0x67, 0x02}}});
    EXPECT_EQ(SERVICE_27(doc(securityAccess("ONE")), keyed), UDS_POSITIVE_RESPONSE);
    EXPECT_EQ(link.sentFrames().back(), (Bytes{0x27, 0x02, 0x12, 0x23}));
    EXPECT_EQ(keys.loads(), std::vector<std::string>{"/opt/keys/libkeys.so"});
    EXPECT_EQ(keys.keyCalls().size(), 1u);
    EXPECT_TRUE(link.loads().empty());
    EXPECT_TRUE(link.keyCalls().empty());
}

TEST_F(Security, FallbackMasksTheFirstFourSeedBytes) {
    const Bytes seed = {0x67, 0x01, 0x10, 0x20, 0x30, 0x40, 0x50, 0x60};
    // Six seed bytes follow the two header bytes, but the key has only four. With the default mask
    // 5A, 10 20 30 40 becomes 4A 7A 6A 1A, and 50 60 is left out.
    struct Case {
        const char* mask;
        std::uint8_t value;
    } cases[] = {{nullptr, 0x5A}, {"0x33", 0x33}, {"C3", 0xC3}, {"nonsense", 0x5A}};
    for (const auto& c : cases) {
        // The null case has to come first: once set, the variable stays set through the loop, and
        // a later null case would see the previous mask. The same engine serves all four cases, so
        // the mask must be read anew for each run.
        if (c.mask) ::setenv("BRISA_SEEDKEY_MASK", c.mask, 1);
        link.then({{5, seed}});
        link.then({{5, {0x67, 0x02}}});
        EXPECT_EQ(SERVICE_27(doc(securityAccess("ONE")), nav), UDS_POSITIVE_RESPONSE);
        const Bytes expected = {0x27,
                                0x02,
                                static_cast<std::uint8_t>(0x10 ^ c.value),
                                static_cast<std::uint8_t>(0x20 ^ c.value),
                                static_cast<std::uint8_t>(0x30 ^ c.value),
                                static_cast<std::uint8_t>(0x40 ^ c.value)};
        EXPECT_EQ(link.sentFrames().back(), expected) << (c.mask ? c.mask : "default");
    }
    // With no library path in the job, the key provider must not be touched at all.
    EXPECT_TRUE(link.keyCalls().empty());
    EXPECT_TRUE(link.loads().empty());
}

TEST_F(Security, OptionalBytesGoIntoBothRequestsAndAreCheckedInBothAnswers) {
    const std::string element =
        service("27H", "<Request><Requesting/><SecurityLevel>ONE</SecurityLevel>" + optionalBytes({{6, "EE"}}) +
                           "</Request><Response>" + optionalBytes({{0, "67"}}) + "</Response>");
    link.then({{5, {0x67, 0x01, 1, 2, 3, 4}}});
    link.then({{5, {0x67, 0x02}}});
    EXPECT_EQ(SERVICE_27(doc(element), nav), UDS_POSITIVE_RESPONSE);
    const auto frames = link.sentFrames();
    // One optional byte makes each request one byte longer. Index 6 lies beyond the three bytes of
    // the seed request, so the added byte stays 00; in the seven-byte key request the same index
    // is the last position and holds EE.
    EXPECT_EQ(frames[0], (Bytes{0x27, 0x01, 0x00}));
    EXPECT_EQ(frames[1], (Bytes{0x27, 0x02, 1 ^ 0x5A, 2 ^ 0x5A, 3 ^ 0x5A, 4 ^ 0x5A, 0xEE}));

    link.then({{5, {0x67, 0x01, 1, 2, 3, 4}}});
    // The seed answer still starts with the expected 67, so only the check on the key answer can
    // fail here.
    link.then({{5, {0x68, 0x02}}});
    EXPECT_EQ(SERVICE_27(doc(element), nav), UDS_NEGATIVE_RESPONSE);
    // One start line from each of the two runs; the mismatch adds no error line.
    EXPECT_EQ(lineTexts(), (std::vector<std::string>{"Step", "Step"}));
}

TEST_F(Security, SuppressedServiceStopsAfterTheSeed) {
    link.then({{5, {0x67, 0x01, 1, 2, 3, 4}}});
    EXPECT_EQ(SERVICE_27(doc(securityAccess("ONE", "<SuppressPositiveResponse>true</SuppressPositiveResponse>")), nav),
              UDS_POSITIVE_RESPONSE);
    EXPECT_EQ(link.sentFrames(), (std::vector<Bytes>{{0x27, 0x01}}));
}

TEST_F(Security, InvalidKeyFailsWithoutRetry) {
    link.then({{5, {0x67, 0x01, 1, 2, 3, 4}}});
    link.then({{5, {0x7F, 0x27, 0x35}}});
    EXPECT_EQ(SERVICE_27(doc(securityAccess("ONE")), nav), UDS_NEGATIVE_RESPONSE);
    // One seed request and one key request; a repeated attempt would raise the count.
    EXPECT_EQ(link.sentFrames().size(), 2u);
    EXPECT_EQ(lines.back(), (Line{"Unlock(Invalid key)", LINE_ERROR}));
}

TEST_F(Security, PendingSeedLengthensTheFirstWaitForTheKeyAnswer) {
    link.then({{5, {0x7F, 0x27, 0x78}}, {100, {0x67, 0x01, 1, 2, 3, 4}}});
    // Later than 50 ms, and preceded by a pending answer that is not traced.
    link.then({{5, {0x7F, 0x27, 0x78}}, {3000, {0x67, 0x02}}});
    EXPECT_EQ(SERVICE_27(doc(securityAccess("ONE")), nav), UDS_POSITIVE_RESPONSE);
    // The first two RX entries are the pending answer and the seed. The key request also gets two
    // answers, but only the final one leaves an entry.
    EXPECT_EQ(traceTags(), (std::vector<std::string>{"TX", "RX", "RX", "TX", "RX"}));

    // Without a pending seed answer the same late key answer is missed.
    traces.clear();
    link.then({{5, {0x67, 0x01, 1, 2, 3, 4}}});
    link.then({{3000, {0x67, 0x02}}});
    EXPECT_EQ(SERVICE_27(doc(securityAccess("ONE")), nav), UDS_NEGATIVE_RESPONSE);
    EXPECT_EQ(lines.back(), (Line{"NO RESPONSE", LINE_ERROR}));
}

TEST_F(Security, UnusableLibraryStopsBeforeAnythingIsSent) {
    nav.job.dll_FilePath = "/opt/keys/missing.so";
    link.libraryLoads = false;
    // The library is loaded before the seed request, so a failed load ends the procedure with no
    // frame on the link, and the error line names the path.
    EXPECT_EQ(procedure(securityAccess("ONE")), PROGRAMMING_FAILED);
    EXPECT_TRUE(link.sentFrames().empty());
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().status, LINE_ERROR);
    EXPECT_NE(lines.back().text.find("/opt/keys/missing.so"), std::string::npos);
}

// A key the library refused to compute would only burn one of the ECU's attempts.
TEST_F(Security, ALibraryStatusOtherThanZeroStopsBeforeTheKeyIsSent) {
    nav.job.dll_FilePath = "/opt/keys/libkeys.so";
    for (const std::int32_t status : {1, -1, 0x55}) {
        SCOPED_TRACE(status);
        link.keyStatus = status;
        const std::size_t sent = link.sentFrames().size();
        link.then({{5, {0x67, 0x01, 0x11, 0x22, 0x33, 0x44}}});
        EXPECT_EQ(procedure(securityAccess("ONE")), PROGRAMMING_FAILED);
        const auto frames = link.sentFrames();
        ASSERT_EQ(frames.size(), sent + 1) << "only the seed request goes out";
        EXPECT_EQ(frames.back(), (Bytes{0x27, 0x01}));
        EXPECT_EQ(lines.back(), (Line{"seed-key library returned " + std::to_string(status), LINE_ERROR}));
    }
}

TEST_F(Security, WithoutSecurityLevelTheProcedureFailsWithTheErrorBox) {
    EXPECT_EQ(procedure(service("27H", "<Request><Requesting/></Request>")), PROGRAMMING_FAILED);
    EXPECT_EQ(notes.texts(), (std::vector<std::string>{"Error: SecurityLevel is missing"}));
    EXPECT_TRUE(link.sentFrames().empty());
}

}  // namespace
}  // namespace enginetest
