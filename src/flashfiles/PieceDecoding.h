#pragma once
// Large flash files are decoded in pieces on several threads at once; the
// parse then lays the decoded records into the image in file order, one
// piece after the other. Hex decoding is most of a parse's time, and one
// core decodes about as fast as the page cache hands out text.
//
// A piece's decoder only takes the plain case: lines that are well-formed
// records with good checksums, or lines a parser skips. Anything else (a
// bad digit, a checksum mismatch, a NUL, a read error) makes the piece
// irregular, and so does anything the parse would refuse while laying the
// records out; the caller then parses the whole file again line by line,
// which finds the fault and names its line exactly as it always has.
// Internal to brisa_flashfiles.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <span>

#include "flashfiles/SegmentWriter.h"

namespace ZelvoParserLib::detail {

struct PieceRecord {
    enum Kind : std::uint8_t { Data, Upper, End, Header, Count };
    // Data: the record's address field (S-records) or offset (Intel HEX).
    // Upper: the upper address an Intel HEX 02 or 04 record sets.
    // Count: the number of data records an S5 or S6 record gives.
    std::uint32_t address;
    std::uint32_t data;  // where its data bytes start in the piece's data
    std::uint8_t count;  // data bytes
    Kind kind;
    std::uint8_t type = 0;  // S-records: the record's type digit
};

// Its arrays have room for all a piece can hold; they live in pages of their
// own, which go back to the system when the decoding ends.
struct Piece {
    PieceRecord* records = nullptr;
    std::size_t count = 0;
    std::uint8_t* data = nullptr;  // the data bytes of the records, one after the other
    std::uint32_t used = 0;

    void add(const PieceRecord& r) { records[count++] = r; }
    std::span<const PieceRecord> all() const { return {records, count}; }
};

// Decodes the lines that start in [p, stop) into `piece`; the text read
// ends at `end`, which is the end of the file when `atEnd`. False when any
// of those lines is not plain.
using PieceDecoder = bool (*)(const char* p, const char* stop, const char* end, bool atEnd, Piece& piece);

enum class PieceResult {
    Done,       // every piece was plain and applied
    Declined,   // not worth threads (a small file or few cores); nothing applied
    Irregular,  // a piece was not plain or apply refused one; stopped there
    Failed,     // (ParseRun) a write failed: the parse ends
};

// How laying out a piece's records went.
enum class Laid {
    Ok,
    WriteFailed,
    LineByLine,  // a record the line-by-line parse has to see (it refuses the file there)
};

// How a parser's layout moved to a data record's address.
enum class Move { Ok, Below, GapTooLarge, WriteFailed };

inline Laid laid(Move step) {
    return step == Move::Ok ? Laid::Ok : step == Move::WriteFailed ? Laid::WriteFailed : Laid::LineByLine;
}

// Cuts the first `size` bytes of fd into pieces, decodes them on threads
// and hands each to `apply` in file order; apply returns false to stop.
PieceResult decodeInPieces(int fd, std::uint64_t size, PieceDecoder decode,
                           const std::function<bool(const Piece&)>& apply);

// Where the line holding `after` ends, as the line-by-line parse moves on:
// the next line's start, `end` for the file's last line, nullptr when the
// line holds a NUL or runs past the text read.
inline const char* lineAfter(const char* after, const char* end, bool atEnd) {
    if (after < end) {
        if (*after == '\n') return after + 1;
        if (*after == '\r' && after + 1 < end && after[1] == '\n') return after + 2;
    }
    const void* nl = std::memchr(after, '\n', static_cast<std::size_t>(end - after));
    const char* stop = nl ? static_cast<const char*>(nl) : end;
    if (std::memchr(after, '\0', static_cast<std::size_t>(stop - after))) return nullptr;
    if (nl) return stop + 1;
    return atEnd ? end : nullptr;
}

// Consecutive records' data, which lie one after the other in a piece,
// gathered into one write.
class DataRun {
public:
    explicit DataRun(SegmentFileWriter& out) : out_(out) {}
    // n bytes at `from`, right after the run's last byte unless the run is
    // empty (the caller flushes it before anything else moves the writer).
    void add(const std::uint8_t* from, std::size_t n) {
        if (!size_) from_ = from;
        size_ += n;
    }
    bool flush();

private:
    SegmentFileWriter& out_;
    const std::uint8_t* from_ = nullptr;
    std::size_t size_ = 0;
};

}  // namespace ZelvoParserLib::detail
