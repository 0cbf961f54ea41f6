#pragma once
// A fixed-capacity ring, oldest value first: when full, a new value pushes
// the oldest one out. Adding and dropping are constant time.

#include <array>
#include <cstddef>

namespace quillory::engine {

template <class T, std::size_t N>
class Ring {
public:
    static_assert(N > 0);

    void push(T value) {
        if (size_ == N) {
            items_[head_] = std::move(value);
            head_ = (head_ + 1) % N;
            return;
        }
        items_[(head_ + size_) % N] = std::move(value);
        ++size_;
    }

    // Removes the `count` oldest values (all of them when count >= size).
    void drop_front(std::size_t count) {
        if (count >= size_) {
            head_ = 0;
            size_ = 0;
            return;
        }
        head_ = (head_ + count) % N;
        size_ -= count;
    }

    // Index 0 is the oldest value.
    const T& operator[](std::size_t i) const { return items_[(head_ + i) % N]; }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    static constexpr std::size_t capacity() { return N; }

private:
    std::array<T, N> items_{};
    std::size_t head_ = 0;
    std::size_t size_ = 0;
};

}  // namespace quillory::engine
