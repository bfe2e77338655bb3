#pragma once
// What the two flash file parsers share: hex decoding, line stepping over the
// mapped text, opening input and segment file, and the failure diagnostics.
// Internal to brisa_flashfiles.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "flashfiles/FlashFileUtil.h"
#include "platform/Diagnostics.h"
#include "platform/MappedFile.h"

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
    // turn them into nibbles and pack pairs into bytes.
    const __m128i zero = _mm_setzero_si128();
    __m128i invalid = zero;
    __m128i sums = zero;
    for (; i + 8 <= n; i += 8) {
        const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 2 * i));
        const __m128i d = _mm_sub_epi8(c, _mm_set1_epi8('0'));
        const __m128i isDigit = _mm_cmpeq_epi8(_mm_subs_epu8(d, _mm_set1_epi8(9)), zero);
        const __m128i l = _mm_sub_epi8(_mm_or_si128(c, _mm_set1_epi8(0x20)), _mm_set1_epi8('a'));
        const __m128i isLetter = _mm_cmpeq_epi8(_mm_subs_epu8(l, _mm_set1_epi8(5)), zero);
        const __m128i nib = _mm_or_si128(_mm_and_si128(d, isDigit),
                                         _mm_and_si128(_mm_add_epi8(l, _mm_set1_epi8(10)), isLetter));
        invalid = _mm_or_si128(invalid, _mm_cmpeq_epi8(_mm_or_si128(isDigit, isLetter), zero));
        // Each 16-bit lane holds (first digit, second digit); make first << 4 | second.
        const __m128i hi = _mm_slli_epi16(_mm_and_si128(nib, _mm_set1_epi16(0x00FF)), 4);
        const __m128i lo = _mm_srli_epi16(nib, 8);
        const __m128i bytes = _mm_packus_epi16(_mm_or_si128(hi, lo), zero);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out + i), bytes);
        sums = _mm_add_epi64(sums, _mm_sad_epu8(bytes, zero));
    }
    bad = static_cast<unsigned>(_mm_movemask_epi8(invalid)) ? 0x10u : 0u;
    total = static_cast<unsigned>(_mm_cvtsi128_si32(sums));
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

// Start of the line after the one that holds p, or nullptr when the text ends
// first (end of the mapping, or a NUL, which ends the text).
inline const char* nextLine(const char* p, const char* end) {
    if (p < end) {
        if (*p == '\n') return p + 1;
        if (*p == '\r' && p + 1 < end && p[1] == '\n') return p + 2;
    }
    const void* nl = std::memchr(p, '\n', static_cast<std::size_t>(end - p));
    const char* stop = nl ? static_cast<const char*>(nl) : end;
    if (std::memchr(p, '\0', static_cast<std::size_t>(stop - p))) return nullptr;
    return nl ? stop + 1 : nullptr;
}

// Why the `len` characters of a field starting at `from` could not be read.
std::string describeBadField(const char* from, std::size_t len, const char* end);

// One parse of one file: the open input, the line being read, and the
// refusals with their diagnostics.
class ParseRun {
public:
    explicit ParseRun(const std::string& file) : file_(file) {}

    // Maps the input; false (after the diagnostic) when it cannot be read.
    bool openInput();
    // Opens the segment file in `folder` with the input's size as capacity.
    bool openOutput(const std::string& folder, std::string& path);

    // The parse has moved past p: input pages behind it are given back now
    // and then, so a large file's text never stays resident whole.
    void consumed(const char* p) {
        if (p - releaseMark_ < kReleaseStep) return;
        input_.releaseBefore(p);
        releaseMark_ = p;
    }

    const char* begin() const { return input_.data(); }
    const char* end() const { return input_.data() + input_.size(); }

    // Writes a diagnostic naming file and line (no line when 0).
    void note(std::size_t line, const std::string& text) const;
    // Refuses the file with 11 after the diagnostic.
    FileOperationError refuse(std::size_t line, const std::string& reason) const {
        note(line, reason);
        return FILE_PARSE_FAILED;
    }
    // Refuses a record whose field at `from` (len characters) is unreadable.
    FileOperationError refuseField(std::size_t line, const char* from, std::size_t len) const {
        return refuse(line, describeBadField(from, len, end()));
    }

private:
    static constexpr std::ptrdiff_t kReleaseStep = 8 << 20;

    std::string file_;
    brisa::platform::MappedInputFile input_;
    const char* releaseMark_ = nullptr;
};

// Closes the segment file on every way out of a parse.
struct OutputCloser {
    OutputCloser() = default;
    OutputCloser(const OutputCloser&) = delete;
    OutputCloser& operator=(const OutputCloser&) = delete;
    ~OutputCloser() { closeMappedOutputFile(); }
};

// The image length a parse ends with, from the gap sum and the data bytes;
// false when it would not describe the bytes written (records that fall
// back below the block start, or an image past 4 GiB).
bool imageLength(std::int64_t gapSum, std::uint64_t dataBytes, std::uint32_t& total);

}  // namespace ZelvoParserLib::detail
