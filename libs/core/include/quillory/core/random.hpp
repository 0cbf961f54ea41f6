#pragma once
// The one source of randomness. It reads the operating system's generator,
// and tests may swap it for a seeded one so that handshakes replay byte for byte.

#include <cstdint>
#include <functional>
#include <span>

namespace quillory::random {

using Source = std::function<void(std::span<std::uint8_t>)>;

// Fills `out` from the installed source. The OS generator is treated as
// infallible: if it fails the program stops with "OS random number generator failed".
void fill(std::span<std::uint8_t> out);

template <class T>
T value() {
    T v{};
    fill(std::span(reinterpret_cast<std::uint8_t*>(&v), sizeof v));
    return v;
}

// The operating system's generator (getrandom, BCryptGenRandom).
void os_fill(std::span<std::uint8_t> out);

// A deterministic source for tests: the same seed gives the same bytes.
Source seeded(std::uint64_t seed);

// Installs `source` for the whole process until the guard is destroyed.
class ScopedSource {
public:
    explicit ScopedSource(Source source);
    ~ScopedSource();
    ScopedSource(const ScopedSource&) = delete;
    ScopedSource& operator=(const ScopedSource&) = delete;

private:
    Source previous_;
};

}  // namespace quillory::random
