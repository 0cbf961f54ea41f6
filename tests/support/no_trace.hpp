#pragma once
// Whether a secret text outlives the object that held it: the object is
// built in storage of our own, used, destroyed, and then its storage is
// searched. Text kept inside an object (short strings) stays readable there
// unless the holder wipes it; heap buffers are out of reach of this check.

#include <algorithm>
#include <array>
#include <cstddef>
#include <new>
#include <string_view>
#include <utility>

namespace quillory::test {

// True when any 4 consecutive characters of `text` are still in the bytes the
// object occupied after `use` ran on it and it was destroyed.
template <class T, class Make, class Use>
bool leaves_trace(Make make, Use use, std::string_view text) {
    alignas(T) std::array<char, sizeof(T)> storage{};
    T* object = new (storage.data()) T(make());
    use(*object);
    // The optimiser may drop stores into an object that nothing reads before
    // it dies; this stands for a read, so the check sees what a real one would.
    asm volatile("" : : "r"(storage.data()) : "memory");
    object->~T();
    constexpr std::size_t piece = 4;
    for (std::size_t i = 0; i + piece <= text.size(); ++i) {
        const auto part = text.substr(i, piece);
        if (std::search(storage.begin(), storage.end(), part.begin(), part.end()) != storage.end()) return true;
    }
    return false;
}

template <class T, class Make>
bool leaves_trace(Make make, std::string_view text) {
    return leaves_trace<T>(std::move(make), [](T&) {}, text);
}

}  // namespace quillory::test
