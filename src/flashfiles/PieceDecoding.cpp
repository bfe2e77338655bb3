#include "flashfiles/PieceDecoding.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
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
// A plain record's line holds at least the 9 characters of an Intel HEX
// header or the 10 of the shortest S-record, and its line end.
constexpr std::size_t kMostRecords = kPiece / 9 + 2;
constexpr std::size_t kMostData = (kPiece + 1 + kOverlap) / 2;

// Anonymous pages, given back to the system when the decoding ends (heap
// blocks freed by a thread tend to stay with the process).
class Pages {
public:
    explicit Pages(std::size_t size) : size_(size) {
        void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p != MAP_FAILED) at_ = static_cast<char*>(p);
    }
    ~Pages() {
        if (at_) ::munmap(at_, size_);
    }
    Pages(const Pages&) = delete;
    Pages& operator=(const Pages&) = delete;
    char* get() const { return at_; }

private:
    std::size_t size_;
    char* at_ = nullptr;
};

struct Slot {
    Piece piece;
    std::unique_ptr<Pages> pages;  // the piece's arrays, made by the first worker to fill it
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
            threads_.reserve(workers);
            while (threads_.size() < workers) threads_.emplace_back(&Pieces::work, this);
        } catch (const std::exception&) {
            // Fewer threads, or the line-by-line parse.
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
        const Pages text(kPiece + 1 + kOverlap);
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
            const bool plain = text.get() && decodePiece(k, text.get(), slot);
            {
                const std::lock_guard lock(mutex_);
                slot.plain = plain;
                slot.ready = true;
            }
            changed_.notify_all();
        }
    }

    bool decodePiece(std::uint64_t k, char* text, Slot& slot) {
        Piece& piece = slot.piece;
        if (!slot.pages) {
            slot.pages.reset(new (std::nothrow) Pages(kMostRecords * sizeof(PieceRecord) + kMostData));
            if (!slot.pages || !slot.pages->get()) {
                slot.pages.reset();  // tried again by the next piece of this slot
                return false;
            }
            piece.records = reinterpret_cast<PieceRecord*>(slot.pages->get());
            piece.data = reinterpret_cast<std::uint8_t*>(slot.pages->get() + kMostRecords * sizeof(PieceRecord));
        }
        piece.count = 0;
        piece.used = 0;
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
