#pragma once
// The segment file writer: the image is gathered in a buffer and written to
// the file with large pwrite calls, on a thread of its own while the parse
// fills a second buffer.
//
// The file is created empty and grows as the image does; when it is closed
// it holds exactly the image (the furthest byte written), so a disk needs
// room for the image, not for the flash file's text. The write position can
// go back inside what was written, for records that rewrite bytes of the
// image.
//
// Every byte of the file is reserved on disk (posix_fallocate) before it is
// written: a full file system or a file size limit is then a refused write
// with its reason in `error`. Writing rather than storing into a
// shared mapping spares the kernel zeroing each page before it is filled.
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace ZelvoParserLib {

// One open segment file; each parse owns its own, so loads on different
// threads never share a writer.
class SegmentFileWriter {
public:
    int fileHandle = -1;             // invalid when no file is open
    std::uint64_t position = 0;      // offset of the next byte to write
    std::uint64_t written = 0;       // end of the furthest byte written
    std::uint64_t capacity = 0;      // bytes reserved (and the file's size until it is closed)
    std::string error;               // why the last open or write failed ("" when none did)

    SegmentFileWriter() = default;
    SegmentFileWriter(const SegmentFileWriter&) = delete;
    SegmentFileWriter& operator=(const SegmentFileWriter&) = delete;
    ~SegmentFileWriter() { close(); }

    // Creates (or replaces) the file, empty, after closing any file open
    // before; `firstStep` is what the first reservation tries to take (the
    // image's likely size: one reservation for most images, and less when
    // the disk has less). Failures leave the writer not ready (and the
    // reason in error); writes then report it.
    void open(const std::string& filename, std::uint64_t firstStep = 0);
    bool ready() const { return buffer_ != nullptr; }
    // Writes `size` bytes at the write position. False (with a diagnostic)
    // when nothing could be written: not ready, or the file could not grow.
    // A null `data` writes nothing.
    bool write(const std::uint8_t* data, std::uint64_t size);
    // Writes `count` copies of `value` at the write position (gap fills).
    bool fill(std::uint8_t value, std::uint64_t count);
    // Room for `size` (at most kBuffer) more bytes at the write position,
    // growing the file when needed; null (with a diagnostic) when there is
    // none. The parsers decode straight into it and then advance the
    // position with commit. Valid until the next call on the writer.
    std::uint8_t* reserve(std::uint64_t size) {
        // The common case, once per record: room right after what the buffer holds.
        if (buffer_ && position == base_ + filled_ && filled_ + size <= kBuffer && position + size <= capacity)
            return buffer_.get() + filled_;
        return reserveElsewhere(size);
    }
    void commit(std::uint64_t size) {
        position += size;
        if (position - base_ > filled_) filled_ = position - base_;
        if (position > written) written = position;
    }
    // Moves the write position to `offset`, at most `written`: ahead of that
    // lies no data yet, so callers fill up to it instead.
    void seek(std::uint64_t offset);
    // Writes out what the buffer holds and waits until every write is in
    // the file; false (reason in error) when the file refused one. A parse
    // calls it before it reports success.
    bool flush();
    // Flushes and closes; the file is trimmed to the furthest byte written.
    void close();

    static constexpr std::uint64_t kBuffer = 1 << 20;

private:
    bool allocate(std::uint64_t from, std::uint64_t to);
    bool makeRoom(std::uint64_t more);
    // Gives what the buffer holds to the writer thread and starts an empty
    // buffer at the write position; false when an earlier write failed.
    bool handOff();
    std::uint8_t* reserveElsewhere(std::uint64_t size);
    // Waits until the writer thread is idle; false when a write failed.
    bool waitForWriter();
    void writeOut();

    // Bytes [base_, base_ + filled_) of the file, all of them written by the
    // parse since the buffer last moved.
    std::unique_ptr<std::uint8_t[]> buffer_;  // kBuffer bytes while ready
    std::uint64_t base_ = 0;
    std::uint64_t filled_ = 0;
    // The smallest size a reservation was refused at (0: none was).
    std::uint64_t refusedAt_ = 0;
    std::uint64_t firstStep_ = 0;

    // The buffer handed off, its bytes going to [pendingAt_, pendingAt_ +
    // pendingSize_) while busy_. Writes go out one at a time in the order
    // they were handed off, so a later one over the same bytes wins.
    std::unique_ptr<std::uint8_t[]> spare_;
    std::uint64_t pendingAt_ = 0;
    std::uint64_t pendingSize_ = 0;
    bool busy_ = false;
    bool stop_ = false;
    std::string writeError_;  // the first write that failed
    std::mutex mutex_;
    std::condition_variable changed_;
    std::thread writer_;  // started by the first hand-off
};

// Every program that writes segment files calls this once at start-up,
// before it starts threads. With SIGXFSZ at its default, a file size limit
// (ulimit -f) kills the process on the first segment file past it; ignored,
// the reservation fails with EFBIG and the load is refused with that reason.
void ignoreFileSizeLimitSignal();

}  // namespace ZelvoParserLib
