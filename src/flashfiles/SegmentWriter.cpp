#include "flashfiles/SegmentWriter.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <new>

#include "platform/Diagnostics.h"

namespace ZelvoParserLib {

using brisa::platform::diag;

namespace {

bool notReady(std::string& error) {
    if (error.empty()) error = "no open file to write";
    diag("No output file open for writing.");
    return false;
}

}  // namespace

// Reserves the file's blocks from `from` to `to` (and its size up to `to`);
// the reason in `error` when the file system or a size limit refuses.
bool SegmentFileWriter::allocate(std::uint64_t from, std::uint64_t to) {
    const int r = ::posix_fallocate(fileHandle, static_cast<off_t>(from), static_cast<off_t>(to - from));
    if (r == 0) return true;
    error = "cannot reserve " + std::to_string(to) + " bytes: " + std::strerror(r);
    return false;
}

// Makes room for `more` bytes after the write position. The file grows in
// doubling steps; a step the file system or a size limit refuses is halved
// down to the bytes needed, and later steps stay below it, so the image is
// refused only when its own bytes do not fit.
bool SegmentFileWriter::makeRoom(std::uint64_t more) {
    const std::uint64_t needed = position + more;
    if (needed <= capacity) return true;
    std::uint64_t step = std::max({needed, capacity * 2, std::uint64_t{1} << 16, capacity == 0 ? firstStep_ : 0});
    if (refusedAt_ != 0) step = std::max(needed, std::min(step, refusedAt_ - 1));
    while (!allocate(capacity, step)) {
        if (step == needed) {
            diag("Data size exceeds the output file size.");
            return false;
        }
        refusedAt_ = step;
        step = needed + (step - needed) / 2;
    }
    error.clear();
    capacity = step;
    return true;
}

void SegmentFileWriter::open(const std::string& filename, std::uint64_t firstStep) {
    close();
    firstStep_ = firstStep;
    const int fd = ::open(filename.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        error = std::string("cannot create it: ") + std::strerror(errno);
        diag("Failed to open the binary output file.");
        return;
    }
    fileHandle = fd;
    buffer_.reset(new (std::nothrow) std::uint8_t[kBuffer]);
    if (!buffer_) {
        error = "no memory for the write buffer";
        return;
    }
    position = 0;
}

void SegmentFileWriter::writeOut() {
    std::unique_lock lock(mutex_);
    for (;;) {
        changed_.wait(lock, [&] { return busy_ || stop_; });
        if (!busy_) return;
        const std::uint8_t* p = spare_.get();
        std::uint64_t at = pendingAt_;
        std::uint64_t left = pendingSize_;
        lock.unlock();
        std::string failure;
        while (left > 0) {
            const ssize_t n = ::pwrite(fileHandle, p, left, static_cast<off_t>(at));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                failure = std::string("cannot write it: ") + std::strerror(n < 0 ? errno : EIO);
                break;
            }
            p += n;
            at += static_cast<std::uint64_t>(n);
            left -= static_cast<std::uint64_t>(n);
        }
        lock.lock();
        if (writeError_.empty()) writeError_ = std::move(failure);
        busy_ = false;
        changed_.notify_all();
    }
}

bool SegmentFileWriter::waitForWriter() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !busy_; });
    if (writeError_.empty()) return true;
    error = writeError_;
    lock.unlock();
    diag("Failed to write the binary output file.");
    return false;
}

bool SegmentFileWriter::handOff() {
    if (filled_ > 0) {
        if (!waitForWriter()) return false;
        if (!spare_) spare_.reset(new (std::nothrow) std::uint8_t[kBuffer]);
        if (!spare_) {
            error = "no memory for the write buffer";
            return false;
        }
        {
            const std::lock_guard lock(mutex_);
            std::swap(buffer_, spare_);
            pendingAt_ = base_;
            pendingSize_ = filled_;
            busy_ = true;
        }
        if (!writer_.joinable()) writer_ = std::thread(&SegmentFileWriter::writeOut, this);
        changed_.notify_all();
    }
    base_ = position;
    filled_ = 0;
    return true;
}

bool SegmentFileWriter::flush() {
    if (!ready()) return notReady(error);
    return handOff() && waitForWriter();
}

std::uint8_t* SegmentFileWriter::reserveElsewhere(std::uint64_t size) {
    if (!ready()) {
        notReady(error);
        return nullptr;
    }
    if (size > kBuffer) {
        error = "more than " + std::to_string(kBuffer) + " bytes at once";
        return nullptr;
    }
    if (!makeRoom(size)) return nullptr;
    // The buffer holds one run of bytes; a write elsewhere, or past its end,
    // sends it to the file first.
    if (position < base_ || position > base_ + filled_ || position - base_ + size > kBuffer) {
        if (!handOff()) return nullptr;
    }
    return buffer_.get() + (position - base_);
}

bool SegmentFileWriter::write(const std::uint8_t* data, std::uint64_t size) {
    if (!ready()) return notReady(error);
    if (!data) return true;
    while (size > 0) {
        const std::uint64_t n = std::min(size, kBuffer);
        std::uint8_t* to = reserve(n);
        if (!to) return false;
        std::memcpy(to, data, n);
        commit(n);
        data += n;
        size -= n;
    }
    return true;
}

bool SegmentFileWriter::fill(std::uint8_t value, std::uint64_t count) {
    if (!ready()) return notReady(error);
    // Room for all of it first: a fill the file cannot hold writes nothing.
    if (!makeRoom(count)) return false;
    while (count > 0) {
        const std::uint64_t n = std::min(count, kBuffer);
        std::uint8_t* to = reserve(n);
        if (!to) return false;
        std::memset(to, value, n);
        commit(n);
        count -= n;
    }
    return true;
}

void SegmentFileWriter::seek(std::uint64_t offset) { position = std::min(offset, written); }

void SegmentFileWriter::close() {
    if (ready() && filled_ > 0 && !flush()) diag("Failed to write the binary output file.");
    if (writer_.joinable()) {
        {
            const std::lock_guard lock(mutex_);
            stop_ = true;
        }
        changed_.notify_all();
        writer_.join();
    }
    // Growth goes in steps: give back the part of the last step not written.
    if (fileHandle >= 0) {
        if (capacity > written && ::ftruncate(fileHandle, static_cast<off_t>(written)) != 0)
            diag("Failed to trim the binary output file.");
        ::close(fileHandle);
    }
    buffer_.reset();
    spare_.reset();
    stop_ = false;
    busy_ = false;
    writeError_.clear();
    fileHandle = -1;
    position = 0;
    written = 0;
    capacity = 0;
    refusedAt_ = 0;
    firstStep_ = 0;
    base_ = 0;
    filled_ = 0;
    error.clear();
}

void ignoreFileSizeLimitSignal() { std::signal(SIGXFSZ, SIG_IGN); }

}  // namespace ZelvoParserLib
