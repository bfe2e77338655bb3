#include "flashfiles/ParseSupport.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <limits>
#include <new>

namespace ZelvoParserLib::detail {

using brisa::platform::diag;

namespace {

std::size_t pageSize() {
    static const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    return page;
}

}  // namespace

void InputText::Unmap::operator()(char* p) const { ::munmap(p, length); }

// Clamping `from` to the size keeps size_ - offset_ in refill() from wrapping below zero.
InputText::InputText(int fd, std::uint64_t size, std::uint64_t from)
    : fd_(fd), size_(size), offset_(std::min(from, size)), buffer_(nullptr, Unmap{kChunk + pageSize()}) {
    void* p = ::mmap(nullptr, kChunk + pageSize(), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED || ::mprotect(static_cast<char*>(p) + kChunk, pageSize(), PROT_NONE) != 0) {
        // buffer_ does not own the mapping yet, so a failed mprotect has to unmap it here before
        // throwing.
        if (p != MAP_FAILED) ::munmap(p, kChunk + pageSize());
        throw std::bad_alloc();
    }
    buffer_.reset(static_cast<char*>(p));
    // Empty until the first fill(), which reads.
    end_ = buffer_.get() + kChunk;
}

// Moves the unread tail [p, end_) down, then reads behind it. On success end_ is again buf +
// kChunk, right at the guard page. With 1,000 bytes left in the file and 24 kept, the text starts
// 1,024 bytes before that page.
const char* InputText::refill(const char* p) {
    char* const buf = buffer_.get();
    const auto keep = static_cast<std::size_t>(end_ - p);
    // The last chunk is placed to end at the guard page.
    const std::uint64_t rest = size_ - offset_;
    char* const from = rest + keep <= kChunk ? buf + kChunk - rest - keep : buf;
    // Source and target can overlap within the one buffer, which memcpy would not allow.
    std::memmove(from, p, keep);
    char* last = from + keep;
    while (last < buf + kChunk && offset_ < size_) {
        const std::size_t want = std::min<std::uint64_t>(static_cast<std::size_t>(buf + kChunk - last), size_ - offset_);
        const ssize_t n = ::pread(fd_, last, want, static_cast<off_t>(offset_));
        if (n < 0 && errno == EINTR) continue;
        // A return of 0 before size_ is reached means the file is now shorter than at open.
        if (n <= 0) {
            error_ = n < 0 ? std::string("cannot read it: ") + std::strerror(errno)
                           : "it shrank while it was read (" + std::to_string(offset_) + " of " +
                                 std::to_string(size_) + " bytes)";
            // end_ and offset_ stay in step even on failure, since offsetOf() computes from both.
            end_ = last;
            return nullptr;
        }
        last += n;
        offset_ += static_cast<std::uint64_t>(n);
    }
    end_ = last;
    return from;
}

std::string describeBadField(const char* from, std::size_t len, const char* end) {
    const char* stop = std::min(from + len, end);
    for (const char* q = from; q < stop; ++q) {
        if (isHexDigit(*q)) continue;
        // Tested before the general case, so a short record is not reported as a stray character
        // 0x0A or 0x0D.
        if (*q == '\n' || *q == '\r') return "record ends before its fields do";
        if (*q == '\0') return "record runs past the end of the text";
        char buf[64];
        const unsigned char c = static_cast<unsigned char>(*q);
        if (std::isprint(c))
            std::snprintf(buf, sizeof buf, "non-hex character '%c' where a byte is read", c);
        else
            std::snprintf(buf, sizeof buf, "non-hex character 0x%02X where a byte is read", c);
        return buf;
    }
    return "record runs past the end of the text";
}

std::string describeNotARecord(const char* p, const char* end, bool firstLine, char lead, const char* format) {
    if (firstLine && end - p >= 3 && std::memcmp(p, "\xEF\xBB\xBF", 3) == 0)
        return "the file starts with a UTF-8 byte-order mark, which an editor adds; save it without one";
    const char* q = skipBlanks(p, end);
    if (q >= end) return "a line of blanks longer than any record";
    char buf[128];
    if (q > p && q < end && *q == lead) {
        std::snprintf(buf, sizeof buf, "blanks before the '%c' of %s; a record starts its line", lead, format);
        return buf;
    }
    const unsigned char c = static_cast<unsigned char>(*q);
    if (std::isprint(c))
        std::snprintf(buf, sizeof buf, "not %s: the line starts with '%c', not '%c'", format, c, lead);
    else
        std::snprintf(buf, sizeof buf, "not %s: the line starts with the byte 0x%02X, not '%c'", format, c, lead);
    return buf;
}

std::string describeAfterRecord(const char* after, const char* end) {
    const char* q = skipBlanks(after, end);
    if (q >= end) return "blanks after the record run past the longest line";
    const unsigned char c = static_cast<unsigned char>(*q);
    char buf[96];
    if (std::isprint(c))
        std::snprintf(buf, sizeof buf, "text after the record's checksum, from '%c' on", c);
    else
        std::snprintf(buf, sizeof buf, "text after the record's checksum, from the byte 0x%02X on", c);
    return buf;
}

ParseRun::~ParseRun() {
    if (!outputPath_.empty()) {
        output_.close();
        if (!keep_) ::unlink(outputPath_.c_str());
    }
    if (fd_ >= 0) ::close(fd_);
}

FileOperationError ParseRun::openInput() {
    const auto unreadable = [this](const char* fixed, const std::string& why) {
        diag(fixed);
        recordsJudged_ = false;
        return refuse(0, why);
    };
    struct stat st {};
    // Look before opening: opening a FIFO waits for a writer, and a device
    // may act on being opened.
    const bool special = ::stat(file_.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode);
    if (!special) fd_ = ::open(file_.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (!special && fd_ < 0) return unreadable("Failed to open the input file.", std::strerror(errno));
    if (!special && ::fstat(fd_, &st) != 0) return unreadable("Failed to open the input file.", std::strerror(errno));
    if (S_ISDIR(st.st_mode)) return unreadable("Failed to open the input file.", std::strerror(EISDIR));
    if (!S_ISREG(st.st_mode)) {
        diag("Failed to open the input file.");
        recordsJudged_ = false;
        return refuse(0, "not a regular file", FILE_ERROR);
    }
    if (st.st_size == 0) return unreadable("Failed to create input file mapping.", "empty file");
    size_ = static_cast<std::uint64_t>(st.st_size);
    ::posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL);
    if (inputOpenedHook) inputOpenedHook(file_);
    text_.emplace(fd_, size_);
    return FILE_SUCCESS;
}

FileOperationError ParseRun::openOutput(const std::string& folder, std::int32_t index, std::string& path) {
    recordsJudged_ = false;
    const FileOperationError r = openSegmentFile(folder, index, path);
    if (r == FILE_SUCCESS) recordsJudged_ = true;
    return r;
}

FileOperationError ParseRun::openSegmentFile(const std::string& folder, std::int32_t index, std::string& path) {
    // An empty folder would put the segment file wherever the process happens to be.
    if (folder.empty()) {
        diag("Failed to open the binary output file.");
        return refuse(0, "no folder for the segment file");
    }
    path = segmentFilePath(folder, index);
    output_.open(path, imageBound());
    if (output_.fileHandle < 0) return refuse(0, "segment file " + path + ": " + output_.error);
    outputPath_ = path;
    if (!output_.ready()) {
        diag("No output file open for writing.");
        return outputFailed();
    }
    return FILE_SUCCESS;
}

PieceResult ParseRun::decodeInPieces(PieceDecoder decode, const std::function<Laid(const Piece&)>& layOut,
                                     FileOperationError& failure) {
    Laid last = Laid::Ok;
    const PieceResult result =
        detail::decodeInPieces(fd_, size_, decode, [&](const Piece& piece) { return (last = layOut(piece)) == Laid::Ok; });
    if (result != PieceResult::Irregular) return result;
    if (last == Laid::WriteFailed) {
        failure = outputFailed();
        return PieceResult::Failed;
    }
    // From the start again, into an empty file.
    output_.open(outputPath_, imageBound());
    if (output_.fileHandle < 0) {
        recordsJudged_ = false;
        failure = refuse(0, "segment file " + outputPath_ + ": " + output_.error);
        return PieceResult::Failed;
    }
    if (!output_.ready()) {
        failure = outputFailed();
        return PieceResult::Failed;
    }
    return result;
}

void ParseRun::note(std::size_t line, const std::string& text) const {
    diag(line ? file_ + ":" + std::to_string(line) + ": " + text : file_ + ": " + text);
}

FileOperationError ParseRun::refuse(std::size_t line, const std::string& reason, FileOperationError code) {
    // text_ is still unset when openInput() refuses, hence the first test.
    if (text_ && !text_->error().empty()) return inputFailed();
    note(line, reason);
    reason_ = line ? file_ + ":" + std::to_string(line) + ": " + reason : file_ + ": " + reason;
    return code;
}

FileOperationError ParseRun::inputFailed(const InputText& reader) {
    recordsJudged_ = false;
    note(0, reader.error());
    reason_ = file_ + ": " + reader.error();
    return FILE_ERROR;
}

FileOperationError ParseRun::outputFailed() {
    recordsJudged_ = false;
    const std::string why = "segment file " + outputPath_ + ": " + output_.error;
    note(0, why);
    reason_ = file_ + ": " + why;
    return FILE_ERROR;
}

// The signed sum lets a negative length show: gaps of 4 and 32 data bytes give 36, while -40 and
// 32 give -8 and return false, leaving total untouched.
bool imageLength(std::int64_t gapSum, std::uint64_t dataBytes, std::uint32_t& total) {
    const std::int64_t t = gapSum + static_cast<std::int64_t>(dataBytes);
    if (t < 0 || t > std::numeric_limits<std::uint32_t>::max()) return false;
    total = static_cast<std::uint32_t>(t);
    return true;
}

}  // namespace ZelvoParserLib::detail
