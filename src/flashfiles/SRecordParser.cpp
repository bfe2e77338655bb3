// Motorola S-records: "S" type count(1) address(2-4) data checksum(1), every
// byte as two hex digits; S1/S2/S3 carry data, everything else is passed
// over. Checksums are not verified. Addresses must rise: any forward gap is
// filled with 0xFF, a record below the expected address refuses the file.
#include <cinttypes>
#include <cstdio>

#include "flashfiles/FlashFileUtil.h"
#include "flashfiles/ParseSupport.h"

namespace ZelvoParserLib {

using detail::decodeHex;
using detail::nextLine;

FileOperationError FlashFileUtil::processFile_S19(const std::string& inputFileName,
                                                  const std::string& outputFileNamePrefix, const std::string&) {
    detail::ParseRun run(inputFileName);
    if (!run.openInput()) return FILE_ERROR;
    detail::OutputCloser closer;
    std::string segmentPath;
    if (!run.openOutput(outputFileNamePrefix, segmentPath)) return FILE_ERROR;

    // 64-bit so that a record ending at the top of the address space cannot
    // wrap the expected address back to 0.
    std::uint64_t expected = 0;
    std::uint32_t start = 0;
    std::uint64_t dataBytes = 0;
    std::int64_t gapSum = 0;
    bool firstRecord = true;
    temp_len_s19 = 0;

    const char* const end = run.end();
    const char* p = run.begin();
    for (std::size_t line = 1; p && p < end; ++line) {
        run.consumed(p);
        if (end - p < 2 || p[0] != 'S' || p[1] < '1' || p[1] > '3') {
            p = nextLine(p, end);
            continue;
        }
        const unsigned addressBytes = static_cast<unsigned>(p[1] - '0') + 1;
        std::uint8_t count = 0;
        if (end - p < 4 || !decodeHex(p + 2, 1, &count)) return run.refuseField(line, p + 2, 2);
        if (count < addressBytes + 1) return run.refuse(line, "byte count too small for the record's address");
        const char* fields = p + 4;
        if (end - fields < 2 * count) return run.refuseField(line, fields, 2u * count);
        std::uint8_t addressField[4];
        if (!decodeHex(fields, addressBytes, addressField)) return run.refuseField(line, fields, 2u * count);
        std::uint32_t address = 0;
        for (unsigned i = 0; i < addressBytes; ++i) address = (address << 8) | addressField[i];
        const unsigned n = count - addressBytes - 1;
        if (firstRecord) {
            expected = start = address;
            firstRecord = false;
        }
        if (address < expected) {
            char buf[96];
            std::snprintf(buf, sizeof buf, "record at 0x%08" PRIX32 " lies below the next expected address 0x%08" PRIX64,
                          address, expected);
            return run.refuse(line, buf);
        }
        if (const std::uint64_t gap = address - expected; gap != 0) {
            gapSum += static_cast<std::int64_t>(gap);
            temp_len_s19 = static_cast<std::int32_t>(static_cast<std::uint32_t>(temp_len_s19) + static_cast<std::uint32_t>(gap));
            if (!fillMappedOutput(0xFF, gap)) return FILE_ERROR;
            expected = address;
        }
        // Data bytes are decoded straight into the segment file; the checksum
        // is not verified, only read.
        std::uint8_t* data = reserveMappedOutput(n);
        if (!data) return FILE_ERROR;
        std::uint8_t checksum = 0;
        if (!decodeHex(fields + 2 * addressBytes, n, data) || !decodeHex(fields + 2 * (count - 1), 1, &checksum))
            return run.refuseField(line, fields, 2u * count);
        commitMappedOutput(n);
        dataBytes += n;
        expected = address + n;
        p = nextLine(fields + 2 * count, end);
    }

    std::uint32_t total = 0;
    if (!detail::imageLength(gapSum, dataBytes, total)) return run.refuse(0, "image larger than 4 GiB");
    dataBlocksList.push_back(FileDataBlock{start, segmentPath, 1, total});
    ++fileIndex;
    return FILE_SUCCESS;
}

}  // namespace ZelvoParserLib
