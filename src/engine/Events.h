#pragma once
// Multicast events raised on the job thread. Subscribers are called in the
// order they subscribed; raising with no subscriber does nothing.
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

    // Returns a token for unsubscribe.
    std::size_t subscribe(Handler handler) {
        std::lock_guard lock(mutex_);
        auto next = std::make_shared<List>(*handlers_);
        next->emplace_back(++lastToken_, std::move(handler));
        handlers_ = std::move(next);
        return lastToken_;
    }
    Event& operator+=(Handler handler) {
        subscribe(std::move(handler));
        return *this;
    }
    void unsubscribe(std::size_t token) {
        std::lock_guard lock(mutex_);
        auto next = std::make_shared<List>(*handlers_);
        std::erase_if(*next, [&](const auto& e) { return e.first == token; });
        handlers_ = std::move(next);
    }
    void clear() {
        std::lock_guard lock(mutex_);
        handlers_ = std::make_shared<List>();
    }

    // Calls every subscriber; the list is taken as it stands, so a handler
    // may subscribe or unsubscribe without deadlocking.
    void raise(Args... args) const {
        std::shared_ptr<const List> snapshot;
        {
            std::lock_guard lock(mutex_);
            snapshot = handlers_;
        }
        for (const auto& entry : *snapshot) entry.second(args...);
    }

private:
    using List = std::vector<std::pair<std::size_t, Handler>>;
    mutable std::mutex mutex_;
    std::shared_ptr<const List> handlers_ = std::make_shared<List>();
    std::size_t lastToken_ = 0;
};

}  // namespace UDSClientAccess
