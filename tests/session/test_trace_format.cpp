#include <gtest/gtest.h>

#include "session/TraceFormat.h"

namespace {

using ZelvoBrisa::makeTraceRow;
using ZelvoBrisa::traceLogLine;
using ZelvoBrisa::TraceRow;

const brisa::platform::LocalTime kNoon{2026, 3, 4, 12, 5, 9, 7};

TEST(TraceFormat, TimestampIsZeroPaddedWithMilliseconds) {
    EXPECT_EQ(ZelvoBrisa::traceTimestamp(kNoon), "12:05:09.007");
    EXPECT_EQ(ZelvoBrisa::traceTimestamp({2026, 12, 31, 23, 59, 59, 999}), "23:59:59.999");
}

TEST(TraceFormat, TxNamesThePhysicalAndRxTheResponseIdentifier) {
    const TraceRow tx = makeTraceRow("TX", 2, {0x10, 0x02}, "7E0", "7E8", kNoon);
    EXPECT_EQ(tx, (TraceRow{"12:05:09.007", "TX", "7E0", "2", "10 02 "}));
    const TraceRow rx = makeTraceRow("RX", 3, {0x7F, 0x22, 0x31}, "7E0", "7E8", kNoon);
    EXPECT_EQ(rx, (TraceRow{"12:05:09.007", "RX", "7E8", "3", "7F 22 31 "}));
}

TEST(TraceFormat, BytesAreUpperCaseAndCutAtTheLength) {
    EXPECT_EQ(makeTraceRow("RX", 2, {0xab, 0x0c, 0xff}, "1", "2", kNoon).DataBytes, "AB 0C ");
    // A length past the bytes shows the bytes there are, the DLC as given.
    const TraceRow longer = makeTraceRow("TX", 4, {0x3E}, "1", "2", kNoon);
    EXPECT_EQ(longer.DataBytes, "3E ");
    EXPECT_EQ(longer.DLC, "4");
    // A DoIP block is longer than 16 bits can count.
    EXPECT_EQ(makeTraceRow("TX", 70000, {0x36}, "1010", "0E00", kNoon).DLC, "70000");
}

TEST(TraceFormat, OtherKindsHaveNoIdentifierAndNoBytes) {
    const TraceRow row = makeTraceRow("Error", 5, {1, 2, 3, 4, 5}, "7E0", "7E8", kNoon);
    EXPECT_EQ(row, (TraceRow{"12:05:09.007", "Error", "", "5", ""}));
}

TEST(TraceFormat, LogLineJoinsTheNonEmptyCellsEachWithASpace) {
    // Two spaces end the line: one closes the last byte 31 inside its cell, the other is added
    // after the cell itself.
    EXPECT_EQ(traceLogLine(makeTraceRow("RX", 3, {0x7F, 0x22, 0x31}, "7E0", "7E8", kNoon)),
              "12:05:09.007 RX 7E8 3 7F 22 31  ");
    // The empty identifier and byte cells add no space of their own, so three cells remain, each
    // with its space.
    EXPECT_EQ(traceLogLine(makeTraceRow("Error", 0, {}, "7E0", "7E8", kNoon)), "12:05:09.007 Error 0 ");
    EXPECT_EQ(traceLogLine(TraceRow{}), "");
}

}  // namespace
