/*
 * Stores key-value pairs in one vector and searches it from the front, so a lookup takes time in
 * proportion to the number of entries. The members that add a key append it only after that search
 * found nothing, which keeps keys unique. Since the entries sit in a vector, adding or erasing one
 * can invalidate iterators and references handed out earlier.
 */
#pragma once
// A small map that keeps its entries in insertion order. Datablock keys
// ("File1", "File2", ..., "File10") are labels: iterating them sorted would
// program File10 before File2.
#include <algorithm>
#include <stdexcept>
#include <utility>
#include <vector>

namespace RovadavDataModels {

template <class Key, class Value>
class OrderedMap {
public:
    using value_type = std::pair<Key, Value>;
    using iterator = typename std::vector<value_type>::iterator;
    using const_iterator = typename std::vector<value_type>::const_iterator;

    // The key in an entry is not const; changing it through an iterator bypasses the uniqueness
    // check.
    iterator begin() { return items_.begin(); }
    iterator end() { return items_.end(); }
    const_iterator begin() const { return items_.begin(); }
    const_iterator end() const { return items_.end(); }

    std::size_t size() const { return items_.size(); }
    bool empty() const { return items_.empty(); }
    void clear() { items_.clear(); }

    iterator find(const Key& key) {
        return std::find_if(items_.begin(), items_.end(), [&](const value_type& e) { return e.first == key; });
    }
    const_iterator find(const Key& key) const {
        return std::find_if(items_.begin(), items_.end(), [&](const value_type& e) { return e.first == key; });
    }
    bool contains(const Key& key) const { return find(key) != end(); }

    // Replaces the value of an existing key in place; a new key goes to the end.
    Value& insert_or_assign(const Key& key, Value value) {
        auto it = find(key);
        if (it != end()) {
            it->second = std::move(value);
            return it->second;
        }
        items_.emplace_back(key, std::move(value));
        return items_.back().second;
    }

    // A missing key is appended with a value-initialised Value, so even a read can grow the map;
    // find and at leave it as it is.
    Value& operator[](const Key& key) {
        auto it = find(key);
        if (it != end()) return it->second;
        items_.emplace_back(key, Value{});
        return items_.back().second;
    }

    Value& at(const Key& key) {
        auto it = find(key);
        if (it == end()) throw std::out_of_range("OrderedMap::at: no such key");
        return it->second;
    }
    const Value& at(const Key& key) const {
        auto it = find(key);
        if (it == end()) throw std::out_of_range("OrderedMap::at: no such key");
        return it->second;
    }

    bool erase(const Key& key) {
        auto it = find(key);
        if (it == end()) return false;
        items_.erase(it);
        return true;
    }

    // Order counts: the same entries inserted in another order compare unequal.
    bool operator==(const OrderedMap&) const = default;

private:
    std::vector<value_type> items_;
};

}  // namespace RovadavDataModels
