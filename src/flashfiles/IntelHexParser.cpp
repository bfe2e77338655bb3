// Intel HEX: ":" count(1) offset(2) type(1) data(count) checksum(1), every
// byte as two hex digits. One forward pass over the text (a large file's
// plain records are decoded in pieces on threads first, PieceDecoding.h);
// data goes to the segment file, gaps up to 64 KiB are filled with 0xFF. A
// record may step back into the image already written (patch tools append
// such records) and overwrites it there; one below the first record's
// address refuses the file. The file must end with an end-of-file record
// after its last data record: without one it may have been cut short.
//
// Every line is a record or blank (blanks only: spaces, tabs, a CR). A line
// with anything else, text after a record's checksum, a record of a type
// Intel HEX does not define or with the wrong length for its type, and a
// checksum mismatch in any record refuse the file: a damaged line that was
// passed over would leave a hole, or a wrong upper address, in the image.
#include <algorithm>
#include <array>
#include <cstdio>
#include <limits>
#include <optional>

#include "flashfiles/FlashFileUtil.h"
#include "flashfiles/ParseSupport.h"

namespace ZelvoParserLib {
namespace {

using detail::decodeHex;
using detail::ParseRun;

constexpr std::int32_t kLargestGap = 0x10000;

// Data bytes of each record type but data (00); -1 for a type Intel HEX
// does not define.
int fixedCount(unsigned type) {
    switch (type) {
    case 0x01: return 0;
    case 0x02:
    case 0x04: return 2;
    case 0x03:
    case 0x05: return 4;
    default: return -1;
    }
}

std::string recordName(unsigned type) {
    switch (type) {
    case 0x00: return "a data record";
    case 0x01: return "an end-of-file record";
    case 0x02: return "an extended segment address record";
    case 0x03: return "a start segment address record";
    case 0x04: return "an extended linear address record";
    case 0x05: return "a start linear address record";
    default: break;
    }
    char buf[32];
    std::snprintf(buf, sizeof buf, "a record of type %02X", type);
    return buf;
}
constexpr std::size_t kWindowSize = 1280;

// The part and hardware number check of "CODE" files: the record that starts
// at the part address and the data bytes of the lines from it on (1,280 in
// all) must hold both numbers.
class NumberCheck {
public:
    // partSeen: raised when a record starts at the part address.
    NumberCheck(const ZelvoBrisa::TemplateValues& values, const std::string& type, bool& partSeen)
        : partSeen_(partSeen),
          active_(values.number_checking == 1 && type == "CODE"),
          portNumber_(values.portNumber),
          hardwareNumber_(values.hardwareNumber) {
        if (!active_) return;
        // The part address is configured as a decimal number whose digits are
        // read as hex digits: 4000 selects the record at 0x4000.
        const std::string wanted = std::to_string(values.partAddress_Ptr);
        if (wanted.size() <= 8 && wanted[0] != '-') {
            const auto a = static_cast<std::uint32_t>(std::stoul(wanted, nullptr, 16));
            if (intToHexString(static_cast<std::int32_t>(a)) == wanted) target_ = a;
        }
    }

    bool active() const { return active_; }

    // 0 when the record may go on; 13 or 15 (refused through run), 11 for
    // an unreadable window line, 1 when the input could not be read.
    FileOperationError onRecord(std::uint32_t address, const char* line, std::size_t lineNo, ParseRun& run) {
        if (!target_ || address != *target_) return FILE_SUCCESS;
        partSeen_ = true;
        if (!decided_) {
            if (FileOperationError r = fillWindow(run.text().offsetOf(line), lineNo, run); r != FILE_SUCCESS) return r;
            decided_ = true;
            verdict_ = judge();
        }
        const char* what = verdict_ == FILE_PART_NUMBER_MISMATCH       ? "part"
                           : verdict_ == FILE_HARDWARE_NUMBER_MISMATCH ? "hardware"
                                                                       : nullptr;
        if (!what) return verdict_;
        const std::optional<std::string>& number = verdict_ == FILE_PART_NUMBER_MISMATCH ? portNumber_ : hardwareNumber_;
        return run.refuse(lineNo,
                          std::string(what) + " number " + (number ? "\"" + *number + "\"" : "(not set)") +
                              " not found in the " + std::to_string(kWindowSize) + " bytes from the part address",
                          verdict_);
    }

private:
    // Gathers the data bytes of the lines from the part-address record on,
    // with a reader of its own so the parse's place in the text stays put.
    FileOperationError fillWindow(std::uint64_t from, std::size_t lineNo, ParseRun& run) {
        detail::InputText text = run.textFrom(from);
        const char* q = text.end();
        while (filled_ < kWindowSize && (q = text.fill(q)) && q < text.end()) {
            const char* const end = text.end();
            if (*q == ':') {
                std::uint8_t count = 0;
                if (end - q < 3 || !decodeHex(q + 1, 1, &count))
                    return run.refuse(lineNo, detail::describeBadField(q + 1, 2, end));
                const std::size_t k = std::min<std::size_t>(count, kWindowSize - filled_);
                if (end - q < static_cast<std::ptrdiff_t>(9 + 2 * k) || !decodeHex(q + 9, k, window_.data() + filled_))
                    return run.refuse(lineNo, detail::describeBadField(q + 9, 2 * k, end));
                filled_ += k;
                q += 3;
            }
            if (!(q = text.nextLine(q))) break;
            ++lineNo;
        }
        if (!text.error().empty()) return run.inputFailed(text);
        return FILE_SUCCESS;
    }

    bool holds(const std::optional<std::string>& number) const {
        // A number the template never set cannot be confirmed.
        if (!number) return false;
        const auto* first = reinterpret_cast<const std::uint8_t*>(number->data());
        return std::search(window_.begin(), window_.end(), first, first + number->size()) != window_.end();
    }

    FileOperationError judge() const {
        // A file that ends before the window is full is not checked.
        if (filled_ < kWindowSize) return FILE_SUCCESS;
        if (!holds(portNumber_)) return FILE_PART_NUMBER_MISMATCH;
        if (!holds(hardwareNumber_)) return FILE_HARDWARE_NUMBER_MISMATCH;
        return FILE_SUCCESS;
    }

    bool& partSeen_;
    bool active_;
    std::optional<std::string> portNumber_, hardwareNumber_;
    std::optional<std::uint32_t> target_;
    bool decided_ = false;
    FileOperationError verdict_ = FILE_SUCCESS;
    std::array<std::uint8_t, kWindowSize> window_{};
    std::size_t filled_ = 0;
};

// Where the data records go in the image: the line-by-line parse and the
// parse in pieces lay them out alike.
struct Layout {
    using Step = detail::Move;

    SegmentFileWriter& out;
    std::int32_t& gapBytes;      // the gaps filled, as temp_len keeps them
    std::uint32_t upper = 0;     // from extended segment / linear address records
    std::uint32_t expected = 0;  // address the next data byte would have
    std::uint32_t start = 0;
    bool firstRecord = true;
    bool endAfterData = false;  // an end-of-file record follows the last data record
    std::uint64_t gap = 0;      // of the last step

    // Moves the write position to a data record at `address`; the caller
    // then writes its bytes and calls wrote().
    Step moveTo(std::uint32_t address) {
        gap = 0;
        if (firstRecord) {
            expected = start = address;
            firstRecord = false;
        }
        if (address == expected) return Step::Ok;
        if (address < start) return Step::Below;
        // Only what lies past the furthest byte written is a gap; a record
        // inside the image rewrites it in place.
        const std::uint64_t offset = address - start;
        const std::uint64_t written = out.written;
        if (offset > written) {
            gap = offset - written;
            if (gap > kLargestGap) return Step::GapTooLarge;
            gapBytes = static_cast<std::int32_t>(static_cast<std::uint32_t>(gapBytes) + static_cast<std::uint32_t>(gap));
            out.seek(written);
            if (!out.fill(0xFF, gap)) return Step::WriteFailed;
        } else {
            out.seek(offset);
        }
        expected = address;
        return Step::Ok;
    }
    void wrote(std::uint32_t address, unsigned count) {
        expected = address + count;
        endAfterData = false;
    }
    void endOfFile() {
        // Only resets the upper address; later records still count.
        upper = 0;
        endAfterData = true;
    }
};

// The plain records of a piece: see PieceDecoding.h.
bool decodeHexPiece(const char* p, const char* stop, const char* end, bool atEnd, detail::Piece& piece) {
    using detail::PieceRecord;
    while (p < stop) {
        const char* after = p;
        if (*p == ':') {
            std::array<std::uint8_t, 8> rec;
            unsigned sum = 0;
            if (end - p < 9 || !decodeHex(p + 1, 4, rec.data(), &sum)) return false;
            const unsigned count = rec[0];
            const unsigned recordType = rec[3];
            after = p + 9;
            const std::size_t digits = 2 * (count + 1);
            std::uint8_t checksum = 0;
            if (static_cast<std::size_t>(end - after) < digits) return false;
            if (recordType == 0x00) {
                if (!decodeHex(after, count, piece.data + piece.used, &sum)) return false;
                piece.add({static_cast<std::uint32_t>((rec[1] << 8) | rec[2]), piece.used,
                           static_cast<std::uint8_t>(count), PieceRecord::Data});
                piece.used += count;
            } else {
                if (fixedCount(recordType) != static_cast<int>(count) || !decodeHex(after, count, rec.data() + 4, &sum))
                    return false;
                if (recordType == 0x02 || recordType == 0x04) {
                    const std::uint32_t value = (rec[4] << 8) | rec[5];
                    piece.add({recordType == 0x02 ? value << 4 : value << 16, 0, 0, PieceRecord::Upper});
                } else if (recordType == 0x01) {
                    piece.add({0, 0, 0, PieceRecord::End});
                }
            }
            if (!decodeHex(after + 2 * count, 1, &checksum) || static_cast<std::uint8_t>(-sum) != checksum) return false;
            after += digits;
        }
        if (!detail::onlyBlanks(after, end, atEnd)) return false;
        if (!(p = detail::lineAfter(after, end, atEnd))) return false;
    }
    return true;
}

// Lays out a piece's records.
detail::Laid applyHexPiece(const detail::Piece& piece, Layout& layout, detail::DataRun& run) {
    using detail::PieceRecord;
    for (const PieceRecord& r : piece.all()) {
        if (r.kind == PieceRecord::Upper) {
            layout.upper = r.address;
        } else if (r.kind == PieceRecord::End) {
            layout.endOfFile();
        } else {
            const std::uint32_t address = r.address + layout.upper;
            if (layout.firstRecord || address != layout.expected) {
                if (!run.flush()) return detail::Laid::WriteFailed;
                if (const Layout::Step step = layout.moveTo(address); step != Layout::Step::Ok) return detail::laid(step);
            }
            run.add(piece.data + r.data, r.count);
            layout.wrote(address, r.count);
        }
    }
    return run.flush() ? detail::Laid::Ok : detail::Laid::WriteFailed;
}

}  // namespace

FileOperationError FlashFileUtil::processFile(const std::string& inputFileName, const std::string& outputFileNamePrefix,
                                              const std::string& type) {
    ParseRun run(inputFileName, lastErrorText, fixedTextFits);
    if (FileOperationError r = run.openInput(); r != FILE_SUCCESS) return r;
    std::string segmentPath;
    if (FileOperationError r = run.openOutput(outputFileNamePrefix, fileIndex, segmentPath); r != FILE_SUCCESS) return r;

    NumberCheck check(templates_, type, add_flag_for_num);
    SegmentFileWriter& out = run.output();
    temp_len = 0;
    const auto finish = [&](const Layout& layout) {
        if (layout.firstRecord) return run.refuse(0, "no data record in the file");
        if (!layout.endAfterData)
            return run.refuse(0, "no end-of-file record after the last data record; the file may be cut short");
        if (out.written > std::numeric_limits<std::uint32_t>::max()) return run.refuse(0, "image larger than 4 GiB");
        if (!out.flush()) return run.outputFailed();
        dataBlocksList.push_back(FileDataBlock{layout.start, segmentPath, 1, static_cast<std::uint32_t>(out.written)});
        ++fileIndex;
        run.keepOutput();
        return FILE_SUCCESS;
    };

    // The number check reads the text around the part address as it goes:
    // that parse stays line by line.
    if (!check.active()) {
        Layout layout{out, temp_len};
        detail::DataRun data(out);
        FileOperationError failure = FILE_SUCCESS;
        const auto layOut = [&](const detail::Piece& piece) { return applyHexPiece(piece, layout, data); };
        const detail::PieceResult result = run.decodeInPieces(decodeHexPiece, layOut, failure);
        if (result == detail::PieceResult::Done) return finish(layout);
        if (result == detail::PieceResult::Failed) return failure;
        temp_len = 0;  // the line-by-line parse counts the gaps again
    }

    Layout layout{out, temp_len};
    std::array<std::uint8_t, 6> rec;  // count, offset hi, offset lo, type, and two address bytes
    detail::InputText& text = run.text();
    const char* p = text.end();
    for (std::size_t line = 1; (p = text.fill(p)) && p < text.end(); ++line) {
        const char* const end = text.end();
        if (*p != ':') {
            if (!detail::onlyBlanks(p, end, text.atEnd()))
                return run.refuse(line, detail::describeNotARecord(p, end, line == 1, ':', "an Intel HEX record"));
            if (!(p = text.nextLine(p))) break;
            continue;
        }
        unsigned sum = 0;
        if (end - p < 9 || !decodeHex(p + 1, 4, rec.data(), &sum)) return run.refuseField(line, p + 1, 8);
        const unsigned count = rec[0];
        const unsigned recordType = rec[3];
        const char* after = p + 9;
        if (recordType == 0x00) {
            const std::size_t digits = 2 * (count + 1);  // data and checksum
            if (static_cast<std::size_t>(end - after) < digits) return run.refuseField(line, after, digits);
            const std::uint32_t address = ((rec[1] << 8) | rec[2]) + layout.upper;
            if (check.active())
                if (FileOperationError r = check.onRecord(address, p, line, run); r != FILE_SUCCESS) return r;
            switch (layout.moveTo(address)) {
            case Layout::Step::Below: {
                char buf[96];
                std::snprintf(buf, sizeof buf, "record at 0x%08X lies below the start address 0x%08X",
                              static_cast<unsigned>(address), static_cast<unsigned>(layout.start));
                return run.refuse(line, buf);
            }
            case Layout::Step::GapTooLarge: {
                char buf[112];
                std::snprintf(buf, sizeof buf, "gap of %llu bytes before the record at 0x%08X is over %d bytes",
                              static_cast<unsigned long long>(layout.gap), static_cast<unsigned>(address),
                              kLargestGap);
                return run.refuse(line, buf, FILE_LARGE_GAP);
            }
            case Layout::Step::WriteFailed:
                return run.outputFailed();
            case Layout::Step::Ok:
                break;
            }
            // Data bytes are decoded straight into the segment file.
            std::uint8_t* data = out.reserve(count);
            if (!data) return run.outputFailed();
            std::uint8_t checksum = 0;
            if (!decodeHex(after, count, data, &sum) || !decodeHex(after + 2 * count, 1, &checksum))
                return run.refuseField(line, after, digits);
            out.commit(count);
            if (static_cast<std::uint8_t>(-sum) != checksum) return run.refuse(line, "checksum mismatch in a data record");
            layout.wrote(address, count);
            after += digits;
        } else {
            const std::size_t digits = 2 * (count + 1);
            if (static_cast<std::size_t>(end - after) < digits) return run.refuseField(line, after, digits);
            std::uint8_t field[256];
            std::uint8_t checksum = 0;
            if (!decodeHex(after, count, field, &sum) || !decodeHex(after + 2 * count, 1, &checksum))
                return run.refuseField(line, after, digits);
            if (static_cast<std::uint8_t>(-sum) != checksum)
                return run.refuse(line, "checksum mismatch in " + recordName(recordType));
            const int fixed = fixedCount(recordType);
            if (fixed < 0) return run.refuse(line, recordName(recordType) + ": no Intel HEX record has that type");
            if (static_cast<int>(count) != fixed)
                return run.refuse(line, recordName(recordType) + " with " + std::to_string(count) +
                                            (count == 1 ? " data byte" : " data bytes") + "; it has " +
                                            std::to_string(fixed));
            if (recordType == 0x02 || recordType == 0x04) {
                const std::uint32_t value = (field[0] << 8) | field[1];
                layout.upper = recordType == 0x02 ? value << 4 : value << 16;
            } else if (recordType == 0x01) {
                layout.endOfFile();
            }
            after += digits;
        }
        if (!detail::onlyBlanks(after, end, text.atEnd()))
            return run.refuse(line, detail::describeAfterRecord(after, end));
        if (!(p = text.nextLine(after))) break;
    }
    if (!text.error().empty()) return run.inputFailed();
    return finish(layout);
}

}  // namespace ZelvoParserLib
