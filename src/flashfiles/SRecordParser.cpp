// Motorola S-records: "S" type count(1) address(2-4) data checksum(1), every
// byte as two hex digits; S1/S2/S3 carry data. Every record's checksum is
// verified, the others' too, so a damaged file never flashes. Addresses
// must rise: a forward gap up to the gap limit is filled with 0xFF, a larger
// one refuses the file with 12, a record below the expected address with 11.
//
// Every line is a record or blank (blanks only: spaces, tabs, a CR); text
// after a record's checksum refuses the file. The record type is the one
// character no checksum covers (S1 read as S2 takes a data byte into the
// address), so the width of the data records only grows, and only where the
// address needs it, as srec_cat writes them: S2 from 0x10000, S3 from
// 0x1000000. A last data record alone in its wider width is what a changed
// type digit looks like, so it is refused. An end record (S7-S9) may have any
// width: srec_cat picks it by the start address, and its byte count already
// fixes its type. An S0 header (address 0000, a text) comes first
// if at all; an S5 or S6 count must equal the data records before it; after
// the last data record the file has an end record or a count record, else
// it may be cut short.
#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <string>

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

// Address bytes of each record type; 0 for S4, which is not one.
constexpr unsigned kAddressBytes[10] = {2, 2, 3, 4, 0, 2, 3, 4, 3, 2};

bool isRecordType(char c) { return c >= '0' && c <= '9' && c != '4'; }

// Where the data records go in the image, and the rules records keep in the
// file: the line-by-line parse and the parse in pieces share both.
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
    unsigned dataType = 0;  // 1 to 3 once a data record was read
    unsigned narrowType = 0;           // the width before the last widening, 0 if none
    std::uint32_t wideAddress = 0;     // of the record that widened it
    std::uint64_t wideRecords = 0;     // data records of the width since then
    unsigned endType = 0;   // 7 to 9 once an end record was read
    bool anyRecord = false;
    bool closed = false;  // an end or count record follows the last data record
    std::uint64_t dataRecords = 0;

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

    // The rules of the file's records: "" when the record keeps them, else
    // why the file is refused.
    std::string dataRecord(unsigned type, std::uint32_t address) {
        char buf[200];
        if (dataType != 0 && type < dataType) {
            std::snprintf(buf, sizeof buf,
                          "an S%u record after S%u records: the address width of a file's records only grows", type,
                          dataType);
            return buf;
        }
        if (dataType != 0 && type > dataType) {
            const bool needed = type == 2 ? address > 0xFFFF : address > 0xFFFFFF;
            if (!needed) {
                std::snprintf(buf, sizeof buf,
                              "an S%u record at 0x%08" PRIX32
                              " after S%u records: a wider address belongs only where the address needs it",
                              type, address, dataType);
                return buf;
            }
            narrowType = dataType;
            wideAddress = address;
            wideRecords = 0;
        }
        dataType = type;
        anyRecord = true;
        closed = false;
        ++dataRecords;
        ++wideRecords;
        return {};
    }
    // Why the file's data records end in a way a changed type digit makes,
    // "" when they do not.
    std::string lastRecordWidened() const {
        if (narrowType == 0 || wideRecords != 1) return {};
        char buf[200];
        std::snprintf(buf, sizeof buf,
                      "only the last data record (at 0x%08" PRIX32 ") is S%u, after S%u records: a changed type "
                      "digit looks the same; write the file with one address width",
                      wideAddress, dataType, narrowType);
        return buf;
    }
    std::string header() {
        if (anyRecord) return "an S0 header record after other records; it belongs first";
        anyRecord = true;
        return {};
    }
    std::string countRecord(unsigned type, std::uint32_t value) {
        anyRecord = true;
        // A count record holds the low 16 (S5) or 24 (S6) bits of the count.
        const std::uint64_t mask = type == 5 ? 0xFFFF : 0xFFFFFF;
        if (value != (dataRecords & mask)) {
            char buf[128];
            std::snprintf(buf, sizeof buf, "the S%u record counts %" PRIu32 " data records, the file has %" PRIu64
                          " before it", type, value, dataRecords);
            return buf;
        }
        closed = true;
        return {};
    }
    std::string endRecord(unsigned type) {
        anyRecord = true;
        endType = type;
        closed = true;
        return {};
    }
};

// Why an S0 header is refused, "" when it is none. Its address is 0000 and
// its data a text (module name, version): so that a first data record whose
// type digit turned into a 0 is not taken for a header and lost.
std::string headerFault(std::uint32_t address, const std::uint8_t* text, unsigned n) {
    if (address != 0) {
        char buf[96];
        std::snprintf(buf, sizeof buf, "an S0 header record with the address %04" PRIX32 "; a header's is 0000", address);
        return buf;
    }
    for (unsigned i = 0; i < n; ++i)
        if ((text[i] < 0x20 && text[i] != '\t') || text[i] > 0x7E) {
            char buf[96];
            std::snprintf(buf, sizeof buf, "an S0 header record holding the byte 0x%02X; a header holds text", text[i]);
            return buf;
        }
    return {};
}

// What a record other than data must hold: only its address (or count)
// field, so its byte count is fixed; 0 for S0, whose text may be any length.
unsigned fixedCount(unsigned type) { return type == 0 ? 0 : kAddressBytes[type] + 1; }

// The plain S-records of a piece: see PieceDecoding.h.
bool decodeSRecordPiece(const char* p, const char* stop, const char* end, bool atEnd, detail::Piece& piece) {
    using detail::PieceRecord;
    while (p < stop) {
        const char* after = p;
        if (*p == 'S') {
            if (end - p < 4 || !isRecordType(p[1])) return false;
            const unsigned recordType = static_cast<unsigned>(p[1] - '0');
            const unsigned addressBytes = kAddressBytes[recordType];
            std::uint8_t count = 0;
            if (!decodeHex(p + 2, 1, &count) || count < addressBytes + 1) return false;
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
                piece.add({address, piece.used, static_cast<std::uint8_t>(n), PieceRecord::Data,
                           static_cast<std::uint8_t>(recordType)});
                piece.used += n;
            } else {
                if (recordType != 0 && count != fixedCount(recordType)) return false;
                std::uint8_t rest[255];
                if (!decodeHex(fields, count - 1u, rest, &sum)) return false;
                std::uint32_t value = 0;
                for (unsigned i = 0; i < addressBytes; ++i) value = (value << 8) | rest[i];
                if (recordType == 0 && !headerFault(value, rest + 2, count - 3u).empty()) return false;
                const PieceRecord::Kind kind = recordType == 0   ? PieceRecord::Header
                                               : recordType <= 6 ? PieceRecord::Count
                                                                 : PieceRecord::End;
                piece.add({value, 0, 0, kind, static_cast<std::uint8_t>(recordType)});
            }
            if (!decodeHex(fields + 2 * (count - 1), 1, &checksum) || static_cast<std::uint8_t>(~sum) != checksum)
                return false;
            after = fields + 2 * count;
        }
        if (!detail::onlyBlanks(after, end, atEnd)) return false;
        if (!(p = detail::lineAfter(after, end, atEnd))) return false;
    }
    return true;
}

// Lays out a piece's records.
detail::Laid applySRecordPiece(const detail::Piece& piece, Layout& layout, detail::DataRun& run) {
    using detail::PieceRecord;
    for (const PieceRecord& r : piece.all()) {
        if (r.kind != PieceRecord::Data) {
            const std::string broken = r.kind == PieceRecord::Header  ? layout.header()
                                       : r.kind == PieceRecord::Count ? layout.countRecord(r.type, r.address)
                                                                      : layout.endRecord(r.type);
            if (!broken.empty()) return detail::Laid::LineByLine;
            continue;
        }
        // The common case first: one more record of the file's own type.
        if (r.type == layout.dataType && layout.endType == 0) {
            layout.closed = false;
            ++layout.dataRecords;
            ++layout.wideRecords;
        } else if (!layout.dataRecord(r.type, r.address).empty()) {
            return detail::Laid::LineByLine;
        }
        if (layout.firstRecord || r.address != layout.expected) {
            if (!run.flush()) return detail::Laid::WriteFailed;
            if (const Layout::Step step = layout.moveTo(r.address); step != Layout::Step::Ok) return detail::laid(step);
        }
        run.add(piece.data + r.data, r.count);
        layout.wrote(r.count);
    }
    return run.flush() ? detail::Laid::Ok : detail::Laid::WriteFailed;
}

// Why a line that begins like no record is refused.
std::string notARecord(const char* p, const char* end, std::size_t line) {
    if (*p != 'S' || end - p < 2) return detail::describeNotARecord(p, end, line == 1, 'S', "an S-record");
    const unsigned char c = static_cast<unsigned char>(p[1]);
    char buf[96];
    if (c == '4')
        std::snprintf(buf, sizeof buf, "S4 is not an S-record type (S0-S3, S5-S9)");
    else if (std::isprint(c))
        std::snprintf(buf, sizeof buf, "S-record type '%c' is not one of S0-S3, S5-S9", c);
    else
        std::snprintf(buf, sizeof buf, "S-record type 0x%02X is not one of S0-S3, S5-S9", c);
    return buf;
}

}  // namespace

FileOperationError FlashFileUtil::processFile_S19(const std::string& inputFileName,
                                                  const std::string& outputFileNamePrefix, const std::string&) {
    detail::ParseRun run(inputFileName, lastErrorText, fixedTextFits);
    if (FileOperationError r = run.openInput(); r != FILE_SUCCESS) return r;
    std::string segmentPath;
    if (FileOperationError r = run.openOutput(outputFileNamePrefix, fileIndex, segmentPath); r != FILE_SUCCESS) return r;

    SegmentFileWriter& out = run.output();
    const std::uint64_t gapLimit = sRecordGapLimit();
    temp_len_s19 = 0;
    const auto finish = [&](const Layout& layout) {
        if (layout.firstRecord) return run.refuse(0, "no data record in the file");
        if (const std::string widened = layout.lastRecordWidened(); !widened.empty()) return run.refuse(0, widened);
        if (!layout.closed)
            return run.refuse(0, "no end record (S7, S8, S9) or record count (S5, S6) after the last data record; "
                                 "the file may be cut short");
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
        if (end - p < 2 || p[0] != 'S' || !isRecordType(p[1])) {
            if (!detail::onlyBlanks(p, end, text.atEnd())) return run.refuse(line, notARecord(p, end, line));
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
            if (const std::string broken = layout.dataRecord(recordType, address); !broken.empty())
                return run.refuse(line, broken);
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
            if (static_cast<std::uint8_t>(~sum) != checksum)
                return run.refuse(line, "checksum mismatch in an S" + std::to_string(recordType) + " record");
            if (recordType != 0 && count != fixedCount(recordType))
                return run.refuse(line, "an S" + std::to_string(recordType) + " record with the byte count " +
                                            std::to_string(count) + "; it has " +
                                            std::to_string(fixedCount(recordType)));
            std::uint32_t value = 0;
            for (unsigned i = 0; i < addressBytes; ++i) value = (value << 8) | rest[i];
            if (recordType == 0)
                if (const std::string fault = headerFault(value, rest + 2, count - 3u); !fault.empty())
                    return run.refuse(line, fault);
            const std::string broken = recordType == 0   ? layout.header()
                                       : recordType <= 6 ? layout.countRecord(recordType, value)
                                                         : layout.endRecord(recordType);
            if (!broken.empty()) return run.refuse(line, broken);
        }
        if (static_cast<std::uint8_t>(~sum) != checksum)
            return run.refuse(line, "checksum mismatch in an S" + std::to_string(recordType) + " record");
        const char* const after = fields + 2 * count;
        if (!detail::onlyBlanks(after, end, text.atEnd()))
            return run.refuse(line, detail::describeAfterRecord(after, end));
        if (!(p = text.nextLine(after))) break;
    }
    if (!text.error().empty()) return run.inputFailed();
    return finish(layout);
}

}  // namespace ZelvoParserLib
