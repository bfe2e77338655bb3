// Motorola S-records: "S" type count(1) address(2-4) data checksum(1), every
// byte as two hex digits; S1/S2/S3 carry data. Every record's checksum is
// verified, the others' too, so a damaged file never flashes. Addresses
// must rise: a forward gap up to the gap limit is filled with 0xFF, a larger
// one refuses the file with 12, a record below the expected address with 11.
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>

#include "flashfiles/FlashFileUtil.h"
#include "flashfiles/ParseSupport.h"
#include "platform/Diagnostics.h"

namespace ZelvoParserLib {

using detail::decodeHex;

std::uint64_t sRecordGapLimit() {
    const char* text = std::getenv("BRISA_MAX_GAP");
    if (!text || !*text) return kDefaultSRecordGapLimit;
    const bool hex = text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const char* digits = hex ? text + 2 : text;
    char* stop = nullptr;
    errno = 0;
    const unsigned long long value = std::strtoull(digits, &stop, hex ? 16 : 10);
    // strtoull takes signs and blanks; a byte count has neither.
    if (*digits < '0' || (!hex && *digits > '9') || errno != 0 || *stop != '\0') {
        brisa::platform::diag(std::string("BRISA_MAX_GAP: \"") + text +
                              "\" is not a number of bytes (decimal or 0x hex); using " +
                              std::to_string(kDefaultSRecordGapLimit));
        return kDefaultSRecordGapLimit;
    }
    return value;
}

namespace {

// Address bytes of each record type; 0 for S4, which has no layout.
constexpr unsigned kAddressBytes[10] = {2, 2, 3, 4, 0, 2, 3, 4, 3, 2};

// Where the data records go in the image: the line-by-line parse and the
// parse in pieces lay them out alike.
struct Layout {
    using Step = detail::Move;

    SegmentFileWriter& out;
    std::uint64_t gapLimit;
    std::int32_t& gapBytes;  // the gaps filled, as temp_len_s19 keeps them
    // 64-bit so that a record ending at the top of the address space cannot
    // wrap the expected address back to 0.
    std::uint64_t expected = 0;
    std::uint32_t start = 0;
    std::uint64_t dataBytes = 0;
    std::int64_t gapSum = 0;
    bool firstRecord = true;
    std::uint64_t gap = 0;  // of the last step

    // Moves the write position to a data record at `address`, filling a
    // gap before it; the caller then writes its n bytes and calls wrote(n).
    Step moveTo(std::uint32_t address) {
        gap = 0;
        if (firstRecord) {
            expected = start = address;
            firstRecord = false;
        }
        if (address < expected) return Step::Below;
        if ((gap = address - expected) != 0) {
            if (gap > gapLimit) return Step::GapTooLarge;
            gapSum += static_cast<std::int64_t>(gap);
            gapBytes = static_cast<std::int32_t>(static_cast<std::uint32_t>(gapBytes) + static_cast<std::uint32_t>(gap));
            if (!out.fill(0xFF, gap)) return Step::WriteFailed;
            expected = address;
        }
        return Step::Ok;
    }
    void wrote(std::uint32_t n) {
        dataBytes += n;
        expected += n;
    }
};

// The plain S-records of a piece: see PieceDecoding.h.
bool decodeSRecordPiece(const char* p, const char* stop, const char* end, bool atEnd, detail::Piece& piece) {
    while (p < stop) {
        const char* after = p;
        if (end - p >= 2 && p[0] == 'S' && p[1] >= '0' && p[1] <= '9') {
            const unsigned recordType = static_cast<unsigned>(p[1] - '0');
            const unsigned addressBytes = kAddressBytes[recordType];
            std::uint8_t count = 0;
            if (end - p < 4 || !decodeHex(p + 2, 1, &count) || count < addressBytes + 1) return false;
            const char* fields = p + 4;
            if (end - fields < 2 * count) return false;
            unsigned sum = count;
            std::uint8_t checksum = 0;
            if (recordType >= 1 && recordType <= 3) {
                std::uint8_t addressField[8];
                if (!decodeHex(fields, addressBytes, addressField, &sum)) return false;
                std::uint32_t address = 0;
                for (unsigned i = 0; i < addressBytes; ++i) address = (address << 8) | addressField[i];
                const unsigned n = count - addressBytes - 1;
                if (!decodeHex(fields + 2 * addressBytes, n, piece.data + piece.used, &sum)) return false;
                piece.add(
                    {address, piece.used, static_cast<std::uint8_t>(n), detail::PieceRecord::Data});
                piece.used += n;
            } else {
                std::uint8_t rest[255];
                if (!decodeHex(fields, count - 1u, rest, &sum)) return false;
            }
            if (!decodeHex(fields + 2 * (count - 1), 1, &checksum) || static_cast<std::uint8_t>(~sum) != checksum)
                return false;
            after = fields + 2 * count;
        }
        if (!(p = detail::lineAfter(after, end, atEnd))) return false;
    }
    return true;
}

// Lays out a piece's records.
detail::Laid applySRecordPiece(const detail::Piece& piece, Layout& layout, detail::DataRun& run) {
    for (const detail::PieceRecord& r : piece.all()) {
        if (layout.firstRecord || r.address != layout.expected) {
            if (!run.flush()) return detail::Laid::WriteFailed;
            if (const Layout::Step step = layout.moveTo(r.address); step != Layout::Step::Ok) return detail::laid(step);
        }
        run.add(piece.data + r.data, r.count);
        layout.wrote(r.count);
    }
    return run.flush() ? detail::Laid::Ok : detail::Laid::WriteFailed;
}

}  // namespace

FileOperationError FlashFileUtil::processFile_S19(const std::string& inputFileName,
                                                  const std::string& outputFileNamePrefix, const std::string&) {
    detail::ParseRun run(inputFileName, lastErrorText);
    if (FileOperationError r = run.openInput(); r != FILE_SUCCESS) return r;
    std::string segmentPath;
    if (FileOperationError r = run.openOutput(outputFileNamePrefix, fileIndex, segmentPath); r != FILE_SUCCESS) return r;

    SegmentFileWriter& out = run.output();
    const std::uint64_t gapLimit = sRecordGapLimit();
    temp_len_s19 = 0;
    const auto finish = [&](const Layout& layout) {
        if (layout.firstRecord) return run.refuse(0, "no data record in the file");
        std::uint32_t total = 0;
        if (!detail::imageLength(layout.gapSum, layout.dataBytes, total))
            return run.refuse(0, "image larger than 4 GiB");
        if (!out.flush()) return run.outputFailed();
        dataBlocksList.push_back(FileDataBlock{layout.start, segmentPath, 1, total});
        ++fileIndex;
        run.keepOutput();
        return FILE_SUCCESS;
    };

    {
        Layout layout{out, gapLimit, temp_len_s19};
        detail::DataRun data(out);
        FileOperationError failure = FILE_SUCCESS;
        const auto layOut = [&](const detail::Piece& piece) { return applySRecordPiece(piece, layout, data); };
        const detail::PieceResult result = run.decodeInPieces(decodeSRecordPiece, layOut, failure);
        if (result == detail::PieceResult::Done) return finish(layout);
        if (result == detail::PieceResult::Failed) return failure;
        temp_len_s19 = 0;  // the line-by-line parse counts the gaps again
    }

    Layout layout{out, gapLimit, temp_len_s19};
    detail::InputText& text = run.text();
    const char* p = text.end();
    for (std::size_t line = 1; (p = text.fill(p)) && p < text.end(); ++line) {
        const char* const end = text.end();
        if (end - p < 2 || p[0] != 'S' || p[1] < '0' || p[1] > '9') {
            if (!(p = text.nextLine(p))) break;
            continue;
        }
        const unsigned recordType = static_cast<unsigned>(p[1] - '0');
        const unsigned addressBytes = kAddressBytes[recordType];
        std::uint8_t count = 0;
        if (end - p < 4 || !decodeHex(p + 2, 1, &count)) return run.refuseField(line, p + 2, 2);
        if (count < addressBytes + 1) return run.refuse(line, "byte count too small for the record's address");
        const char* fields = p + 4;
        if (end - fields < 2 * count) return run.refuseField(line, fields, 2u * count);
        unsigned sum = count;
        std::uint8_t checksum = 0;
        if (recordType >= 1 && recordType <= 3) {
            std::uint8_t addressField[8];  // room for one wide step of decodeHex
            if (!decodeHex(fields, addressBytes, addressField, &sum)) return run.refuseField(line, fields, 2u * count);
            std::uint32_t address = 0;
            for (unsigned i = 0; i < addressBytes; ++i) address = (address << 8) | addressField[i];
            const unsigned n = count - addressBytes - 1;
            switch (layout.moveTo(address)) {
            case Layout::Step::Below: {
                char buf[96];
                std::snprintf(buf, sizeof buf,
                              "record at 0x%08" PRIX32 " lies below the next expected address 0x%08" PRIX64, address,
                              layout.expected);
                return run.refuse(line, buf);
            }
            case Layout::Step::GapTooLarge: {
                char buf[160];
                std::snprintf(buf, sizeof buf,
                              "gap of %" PRIu64 " bytes before the record at 0x%08" PRIX32
                              " is over %" PRIu64 " bytes (BRISA_MAX_GAP sets the limit)",
                              layout.gap, address, gapLimit);
                return run.refuse(line, buf, FILE_LARGE_GAP);
            }
            case Layout::Step::WriteFailed:
                return run.outputFailed();
            case Layout::Step::Ok:
                break;
            }
            // Data bytes are decoded straight into the segment file.
            std::uint8_t* data = out.reserve(n);
            if (!data) return run.outputFailed();
            if (!decodeHex(fields + 2 * addressBytes, n, data, &sum) ||
                !decodeHex(fields + 2 * (count - 1), 1, &checksum))
                return run.refuseField(line, fields, 2u * count);
            out.commit(n);
            layout.wrote(n);
        } else {
            std::uint8_t rest[255];
            if (!decodeHex(fields, count - 1u, rest, &sum) || !decodeHex(fields + 2 * (count - 1), 1, &checksum))
                return run.refuseField(line, fields, 2u * count);
        }
        if (static_cast<std::uint8_t>(~sum) != checksum)
            return run.refuse(line, "checksum mismatch in an S" + std::to_string(recordType) + " record");
        if (!(p = text.nextLine(fields + 2 * count))) break;
    }
    if (!text.error().empty()) return run.inputFailed();
    return finish(layout);
}

}  // namespace ZelvoParserLib
