// vlib::vector: a list shared between threads; every operation, walks included, holds the list's mutex.
#pragma once

#include <cstddef>
#include <mutex>
#include <utility>
#include <vector>

namespace vlib {

template <typename T> class vector
{
public:
    size_t size() const
    {
        std::lock_guard lock(_mutex);
        return _items.size();
    }

    bool empty() const { return size() == 0; }

    void push_back(T item)
    {
        std::lock_guard lock(_mutex);
        _items.push_back(std::move(item));
    }

    void clear()
    {
        std::lock_guard lock(_mutex);
        _items.clear();
    }

    // A copy of the items as they are now.
    std::vector<T> snapshot() const
    {
        std::lock_guard lock(_mutex);
        return _items;
    }

    // Runs f on the items with the mutex held for the whole call, so a walk (or a walk that also
    // changes the list) never meets another thread's change half-way. f must not call back into this list.
    template <typename F> decltype(auto) locked(F&& f)
    {
        std::lock_guard lock(_mutex);
        return std::forward<F>(f)(_items);
    }

    template <typename F> decltype(auto) locked(F&& f) const
    {
        std::lock_guard lock(_mutex);
        return std::forward<F>(f)(std::as_const(_items));
    }

private:
    mutable std::mutex _mutex;
    std::vector<T> _items;
};

} // namespace vlib
