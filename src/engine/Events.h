#pragma once
// Multicast events raised on the job thread. Subscribers are called in the
// order they subscribed; raising with no subscriber does nothing.
//
// TransferData raises ProgressChanged once a byte, so raise() takes no lock
// and allocates nothing: the handler list is immutable once published and
// replaced whole by subscribe/unsubscribe/clear (under a mutex of their
// own). A replaced list is freed by the change that sees no raise running,
// or a later one, or the event's end: a raise may still be walking it.
#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace UDSClientAccess {

template <class... Args>
class Event {
public:
    using Handler = std::function<void(Args...)>;

    Event() = default;
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;
    ~Event() { delete list_.load(); }

    // Returns a token for unsubscribe.
    std::size_t subscribe(Handler handler) {
        std::lock_guard lock(mutex_);
        auto next = copyList();
        next->emplace_back(++lastToken_, std::move(handler));
        publish(std::move(next));
        return lastToken_;
    }
    Event& operator+=(Handler handler) {
        subscribe(std::move(handler));
        return *this;
    }
    void unsubscribe(std::size_t token) {
        std::lock_guard lock(mutex_);
        auto next = copyList();
        std::erase_if(*next, [&](const auto& e) { return e.first == token; });
        publish(std::move(next));
    }
    void clear() {
        std::lock_guard lock(mutex_);
        publish(nullptr);
    }

    // Whether a raise would call anyone now; lets a caller skip building what only a subscriber reads.
    bool hasSubscribers() const { return list_.load(std::memory_order_relaxed) != nullptr; }

    // Calls every subscriber; the list is taken as it stands, so a handler
    // may subscribe or unsubscribe without deadlocking, and a change on
    // another thread never holds a raise up.
    void raise(Args... args) const {
        // Only whether there is a list; nothing is read through this load.
        if (!list_.load(std::memory_order_relaxed)) return;
        // Announced before the list is loaded, so a change that then sees
        // no raise running may free what it replaced (both sequentially
        // consistent: one of the two sees the other).
        const Reading reading(readers_);
        if (const List* list = list_.load()) {
            for (const auto& entry : *list) entry.second(args...);
        }
    }

private:
    using List = std::vector<std::pair<std::size_t, Handler>>;

    struct Reading {
        std::atomic<std::size_t>& readers;
        explicit Reading(std::atomic<std::size_t>& r) : readers(r) { readers.fetch_add(1); }
        ~Reading() { readers.fetch_sub(1); }
    };

    // Callers hold mutex_.
    std::unique_ptr<List> copyList() const {
        const List* now = list_.load();
        return now ? std::make_unique<List>(*now) : std::make_unique<List>();
    }
    void publish(std::unique_ptr<List> next) {
        if (next && next->empty()) next.reset();
        retired_.reserve(retired_.size() + 1);  // nothing may throw once the list is swapped
        if (const List* old = list_.exchange(next.release())) retired_.emplace_back(old);
        if (readers_.load() == 0) retired_.clear();
    }

    std::mutex mutex_;
    std::atomic<const List*> list_{nullptr};  // null: no subscriber
    mutable std::atomic<std::size_t> readers_{0};
    std::vector<std::unique_ptr<const List>> retired_;  // replaced lists a raise may still walk
    std::size_t lastToken_ = 0;
};

}  // namespace UDSClientAccess
