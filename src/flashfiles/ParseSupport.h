#pragma once
// What the two flash file parsers share: hex decoding, reading the text line
// by line, opening input and segment file, and the failure diagnostics.
// Internal to brisa_flashfiles.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "flashfiles/FlashFileUtil.h"
#include "flashfiles/PieceDecoding.h"
#include "platform/Diagnostics.h"

namespace ZelvoParserLib::detail {

// Nibble value of a hex digit; 0x10 marks any other character, so one OR
// over a whole record tells whether every digit was valid.
inline constexpr std::array<std::uint8_t, 256> kNibble = [] {
    std::array<std::uint8_t, 256> t{};
    for (auto& v : t) v = 0x10;
    for (int c = '0'; c <= '9'; ++c) t[c] = static_cast<std::uint8_t>(c - '0');
    for (int c = 'a'; c <= 'f'; ++c) t[c] = static_cast<std::uint8_t>(c - 'a' + 10);
    for (int c = 'A'; c <= 'F'; ++c) t[c] = static_cast<std::uint8_t>(c - 'A' + 10);
    return t;
}();

inline bool isHexDigit(char c) { return kNibble[static_cast<unsigned char>(c)] < 0x10; }

// Decodes n bytes from the 2n characters at s and adds them to *sum (when
// given); false if any character is not a hex digit. The caller has made sure
// the 2n characters lie inside the text.
inline bool decodeHex(const char* s, std::size_t n, std::uint8_t* out, unsigned* sum = nullptr) {
    unsigned bad = 0;
    unsigned total = 0;
    std::size_t i = 0;
#if defined(__SSE2__)
    // 16 characters at a time: classify digits and letters (either case),
    // turn them into nibbles and make each pair of digits a 16-bit lane
    // holding first << 4 | second.
    const __m128i zero = _mm_setzero_si128();
    __m128i invalid = zero;
    __m128i sums = zero;
    const auto pairs = [&](const char* at) {
        const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
        const __m128i d = _mm_sub_epi8(c, _mm_set1_epi8('0'));
        const __m128i isDigit = _mm_cmpeq_epi8(_mm_subs_epu8(d, _mm_set1_epi8(9)), zero);
        const __m128i l = _mm_sub_epi8(_mm_or_si128(c, _mm_set1_epi8(0x20)), _mm_set1_epi8('a'));
        const __m128i isLetter = _mm_cmpeq_epi8(_mm_subs_epu8(l, _mm_set1_epi8(5)), zero);
        const __m128i nib = _mm_or_si128(_mm_and_si128(d, isDigit),
                                         _mm_and_si128(_mm_add_epi8(l, _mm_set1_epi8(10)), isLetter));
        invalid = _mm_or_si128(invalid, _mm_cmpeq_epi8(_mm_or_si128(isDigit, isLetter), zero));
        const __m128i hi = _mm_slli_epi16(_mm_and_si128(nib, _mm_set1_epi16(0x00FF)), 4);
        return _mm_or_si128(hi, _mm_srli_epi16(nib, 8));
    };
    for (; i + 16 <= n; i += 16) {
        const __m128i bytes = _mm_packus_epi16(pairs(s + 2 * i), pairs(s + 2 * i + 16));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), bytes);
        sums = _mm_add_epi64(sums, _mm_sad_epu8(bytes, zero));
    }
    for (; i + 8 <= n; i += 8) {
        const __m128i bytes = _mm_packus_epi16(pairs(s + 2 * i), zero);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out + i), bytes);
        sums = _mm_add_epi64(sums, _mm_sad_epu8(bytes, zero));
    }
    bad = static_cast<unsigned>(_mm_movemask_epi8(invalid)) ? 0x10u : 0u;
    total = static_cast<unsigned>(_mm_cvtsi128_si32(_mm_add_epi64(sums, _mm_srli_si128(sums, 8))));
#endif
    for (; i < n; ++i) {
        const unsigned hi = kNibble[static_cast<unsigned char>(s[2 * i])];
        const unsigned lo = kNibble[static_cast<unsigned char>(s[2 * i + 1])];
        bad |= hi | lo;
        const auto b = static_cast<std::uint8_t>((hi << 4) | lo);
        out[i] = b;
        total += b;
    }
    if (sum) *sum += total;
    return (bad & 0x10u) == 0;
}

// Blanks a line may hold around a record (and all a blank line holds); a
// carriage return is one, so CRLF line ends read like LF ones.
inline bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }
inline const char* skipBlanks(const char* p, const char* end) {
    while (p < end && isBlank(*p)) ++p;
    return p;
}
// Whether the line from p on holds nothing but blanks: its end, a NUL (which
// ends the text) or the end of the text follows them. `wholeText`: `end` is
// the end of the file; otherwise blanks up to `end` prove nothing.
inline bool onlyBlanks(const char* p, const char* end, bool wholeText) {
    p = skipBlanks(p, end);
    return p < end ? *p == '\n' || *p == '\0' : wholeText;
}

// Why a line that is neither blank nor a record of the format (whose records
// start with `lead`) is refused.
std::string describeNotARecord(const char* p, const char* end, bool firstLine, char lead, const char* format);

// Why the text after a record's last field (at `after`) is refused: only
// blanks may follow it on its line.
std::string describeAfterRecord(const char* after, const char* end);

// The flash file's text, read forward in chunks with pread(2) from a
// regular file whose size was taken at open. Reading rather than mapping:
// a file cut short under the loader is then a short read, reported as an
// error, where a mapping would raise SIGBUS.
//
// Pointers into the text stay valid until the next fill() or nextLine().
// The last of the text ends right before an inaccessible page, so a read
// past the end faults instead of seeing stale bytes.
class InputText {
public:
    static constexpr std::size_t kChunk = 256 << 10;
    // More than the longest record (Intel HEX: 521 characters, S-record:
    // 514) with its line end: from a line start handed out by fill(), a
    // parser sees the whole record, unless the text ends first.
    static constexpr std::size_t kLookahead = 1024;

    // Reads the file behind fd (not owned) from byte `from` up to `size`.
    InputText(int fd, std::uint64_t size, std::uint64_t from = 0);

    // p (a line start inside the text, or end()) moved to where it now
    // lies, with at least kLookahead bytes behind it or the rest of the
    // file; nullptr when reading failed.
    const char* fill(const char* p) {
        if (static_cast<std::size_t>(end_ - p) >= kLookahead || offset_ == size_) return p;
        return refill(p);
    }
    const char* end() const { return end_; }
    // Whether end() is the end of the file.
    bool atEnd() const { return offset_ == size_; }

    // Start of the line after the one that holds p, or nullptr when the
    // text ends first (end of the file, a NUL, which ends the text, or a
    // read error).
    const char* nextLine(const char* p) {
        if (p < end_) {
            if (*p == '\n') return p + 1;
            if (*p == '\r' && p + 1 < end_ && p[1] == '\n') return p + 2;
        }
        for (;;) {
            const void* nl = std::memchr(p, '\n', static_cast<std::size_t>(end_ - p));
            const char* stop = nl ? static_cast<const char*>(nl) : end_;
            if (std::memchr(p, '\0', static_cast<std::size_t>(stop - p))) return nullptr;
            if (nl) return stop + 1;
            // A long line: what has been looked at is not needed again.
            if (offset_ == size_ || !(p = refill(end_))) return nullptr;
        }
    }

    // Offset in the file of the byte at p.
    std::uint64_t offsetOf(const char* p) const { return offset_ - static_cast<std::uint64_t>(end_ - p); }
    // Why reading failed; empty while it has not.
    const std::string& error() const { return error_; }

private:
    const char* refill(const char* p);

    struct Unmap {
        std::size_t length;
        void operator()(char* p) const;
    };

    int fd_;
    std::uint64_t size_;
    std::uint64_t offset_;  // file offset of end_
    std::unique_ptr<char, Unmap> buffer_;  // kChunk bytes, then the guard page
    const char* end_;
    std::string error_;
};

// Why the `len` characters of a field starting at `from` could not be read.
std::string describeBadField(const char* from, std::size_t len, const char* end);

// Called with the input's name once it is open and before anything is read;
// tests change the file there to see how the parsers take it.
inline void (*inputOpenedHook)(const std::string& file) = nullptr;

// One parse of one file: the open input, its own segment file writer, and
// the refusals with their diagnostics and their reason for the caller.
class ParseRun {
public:
    // `reason` receives "FILE: reason" (or "FILE:LINE: reason") of the first
    // refusal; `recordsJudged` turns false when the file could not be read
    // or its segment file not written, so the refusal is not about records.
    ParseRun(const std::string& file, std::string& reason, bool& recordsJudged)
        : file_(file), reason_(reason), recordsJudged_(recordsJudged) {}
    ~ParseRun();
    ParseRun(const ParseRun&) = delete;
    ParseRun& operator=(const ParseRun&) = delete;

    // Opens the input: FILE_SUCCESS, FILE_PARSE_FAILED when it is missing,
    // empty or unreadable, FILE_ERROR when it is no regular file.
    FileOperationError openInput();
    // Opens segment file number `index` in `folder`, empty (it grows with
    // the image); FILE_SUCCESS or the result to end the parse with.
    FileOperationError openOutput(const std::string& folder, std::int32_t index, std::string& path);
    // The data bytes the text can hold: two hex digits each, so half its
    // size (gaps aside).
    std::uint64_t imageBound() const { return size_ / 2; }
    // The parse completed: the segment file stays. The run closes the
    // segment file when it ends, and removes it unless kept, so no
    // half-written image is left behind.
    void keepOutput() { keep_ = true; }

    // The whole input decoded in pieces on threads and each piece laid out
    // (see PieceDecoding.h). After Irregular the segment file is empty again
    // for the line-by-line parse; after Failed, `failure` ends the parse.
    PieceResult decodeInPieces(PieceDecoder decode, const std::function<Laid(const Piece&)>& layOut,
                               FileOperationError& failure);

    InputText& text() { return *text_; }
    SegmentFileWriter& output() { return output_; }
    // Another forward reader of the same input, from byte `from`.
    InputText textFrom(std::uint64_t from) const { return InputText(fd_, size_, from); }

    // Writes a diagnostic naming file and line (no line when 0).
    void note(std::size_t line, const std::string& text) const;
    // Refuses the file (11 unless told) after the diagnostic. When reading
    // failed first, that is the refusal: a record cut by it is no fault of
    // the file's text.
    FileOperationError refuse(std::size_t line, const std::string& reason, FileOperationError code = FILE_PARSE_FAILED);
    // Refuses a record whose field at `from` (len characters) is unreadable.
    FileOperationError refuseField(std::size_t line, const char* from, std::size_t len) {
        return refuse(line, describeBadField(from, len, text_->end()));
    }
    // The input could not be read to its end (FILE_ERROR).
    FileOperationError inputFailed(const InputText& reader);
    FileOperationError inputFailed() { return inputFailed(*text_); }
    // The segment file refused a write (FILE_ERROR).
    FileOperationError outputFailed();

private:
    FileOperationError openSegmentFile(const std::string& folder, std::int32_t index, std::string& path);

    std::string file_;
    std::string& reason_;
    bool& recordsJudged_;
    int fd_ = -1;
    std::uint64_t size_ = 0;
    std::optional<InputText> text_;
    SegmentFileWriter output_;
    std::string outputPath_;
    bool keep_ = false;
};

// The image length a parse ends with, from the gap sum and the data bytes;
// false when it would not describe the bytes written (records that fall
// back below the block start, or an image past 4 GiB).
bool imageLength(std::int64_t gapSum, std::uint64_t dataBytes, std::uint32_t& total);

}  // namespace ZelvoParserLib::detail
