#include "flashfiles/PieceDecoding.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

namespace ZelvoParserLib::detail {
namespace {

constexpr std::size_t kPiece = 512 << 10;
// Read past a piece's end, for its last line: more than the longest record
// with its line end, so a plain record is always seen whole.
constexpr std::size_t kOverlap = 1024;
// A file smaller than this is parsed faster than threads start.
constexpr std::uint64_t kSmallest = 4 * kPiece;
constexpr unsigned kMostWorkers = 6;

struct Slot {
    Piece piece;
    bool ready = false;
    bool plain = false;
};

class Pieces {
public:
    Pieces(int fd, std::uint64_t size, PieceDecoder decode, unsigned workers)
        : fd_(fd), size_(size), decode_(decode), count_((size + kPiece - 1) / kPiece), slots_(workers + 2) {}

    // False when not even two workers could be started.
    bool start(unsigned workers) {
        try {
            while (threads_.size() < workers) threads_.emplace_back(&Pieces::work, this);
        } catch (const std::system_error&) {
        }
        return threads_.size() >= 2;
    }

    ~Pieces() {
        {
            const std::lock_guard lock(mutex_);
            stop_ = true;
        }
        changed_.notify_all();
        for (std::thread& t : threads_) t.join();
    }

    bool applyAll(const std::function<bool(const Piece&)>& apply) {
        for (std::uint64_t k = 0; k < count_; ++k) {
            Slot& slot = slots_[k % slots_.size()];
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [&] { return slot.ready; });
            lock.unlock();
            if (!slot.plain || !apply(slot.piece)) return false;
            lock.lock();
            slot.ready = false;
            applied_ = k + 1;
            lock.unlock();
            changed_.notify_all();
        }
        return true;
    }

private:
    void work() {
        std::unique_ptr<char[]> text(new (std::nothrow) char[kPiece + 1 + kOverlap]);
        for (;;) {
            std::uint64_t k;
            {
                std::unique_lock lock(mutex_);
                // A slot is free again once the piece before in it was applied.
                changed_.wait(lock, [&] { return stop_ || next_ >= count_ || next_ < applied_ + slots_.size(); });
                if (stop_ || next_ >= count_) return;
                k = next_++;
            }
            Slot& slot = slots_[k % slots_.size()];
            const bool plain = text && decodePiece(k, text.get(), slot.piece);
            {
                const std::lock_guard lock(mutex_);
                slot.plain = plain;
                slot.ready = true;
            }
            changed_.notify_all();
        }
    }

    bool decodePiece(std::uint64_t k, char* text, Piece& piece) {
        piece.records.clear();
        piece.used = 0;
        if (!piece.data) piece.data.reset(new (std::nothrow) std::uint8_t[(kPiece + kOverlap) / 2 + 1]);
        if (!piece.data) return false;
        const std::uint64_t begin = k * kPiece;
        const std::uint64_t stop = std::min(size_, begin + kPiece);
        // From the byte before the piece: a line starts at the piece's first
        // byte when that byte ends a line.
        const std::uint64_t from = k ? begin - 1 : 0;
        const std::uint64_t to = std::min(size_, stop + kOverlap);
        std::size_t have = 0;
        while (from + have < to) {
            const ssize_t n = ::pread(fd_, text + have, to - from - have, static_cast<off_t>(from + have));
            if (n < 0 && errno == EINTR) continue;
            // The line-by-line parse reports what went wrong.
            if (n <= 0) return false;
            have += static_cast<std::size_t>(n);
        }
        const char* end = text + have;
        const char* first = text;
        if (k) {
            const void* nl = std::memchr(text, '\n', have);
            if (!nl) return true;  // no line starts in this piece
            first = static_cast<const char*>(nl) + 1;
        }
        return decode_(first, text + (stop - from), end, to == size_, piece);
    }

    int fd_;
    std::uint64_t size_;
    PieceDecoder decode_;
    std::uint64_t count_;
    std::vector<Slot> slots_;
    std::vector<std::thread> threads_;

    std::mutex mutex_;
    std::condition_variable changed_;
    std::uint64_t next_ = 0;     // the next piece a worker takes
    std::uint64_t applied_ = 0;  // pieces applied so far
    bool stop_ = false;
};

}  // namespace

PieceResult decodeInPieces(int fd, std::uint64_t size, PieceDecoder decode,
                           const std::function<bool(const Piece&)>& apply) {
    const unsigned cores = std::thread::hardware_concurrency();
    // One core stays with the parse laying out records, one with the writer.
    const unsigned workers = std::min(cores > 2 ? cores - 2 : 0u, kMostWorkers);
    if (size < kSmallest || workers < 2) return PieceResult::Declined;
    Pieces pieces(fd, size, decode, workers);
    if (!pieces.start(workers)) return PieceResult::Declined;
    return pieces.applyAll(apply) ? PieceResult::Done : PieceResult::Irregular;
}

bool DataRun::flush() {
    const bool ok = out_.write(from_, size_);
    size_ = 0;
    return ok;
}

}  // namespace ZelvoParserLib::detail
