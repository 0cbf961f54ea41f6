/*
 * Supplies random bytes from an installed Source, or from the operating system when none is
 * installed; ScopedSource installs one for its lifetime and restores the previous one on
 * destruction, so scopes must end in reverse order.
 */
#include "quillory/core/random.hpp"

#include <mutex>
#include <memory>
#include <random>
#include <utility>

namespace quillory::random {
namespace {

std::mutex source_mutex;
Source& installed() {
    static Source source;
    return source;
}

}  // namespace

void fill(std::span<std::uint8_t> out) {
    Source source;
    {
        std::lock_guard lock(source_mutex);
        // The source is copied under the lock and called outside it, so a slow source never blocks
        // installing another.
        source = installed();
    }
    if (source) {
        source(out);
    } else {
        os_fill(out);
    }
}

Source seeded(std::uint64_t seed) {
    auto engine = std::make_shared<std::mt19937_64>(seed);
    auto mutex = std::make_shared<std::mutex>();
    return [engine, mutex](std::span<std::uint8_t> out) {
        std::lock_guard lock(*mutex);
        for (auto& b : out) b = static_cast<std::uint8_t>((*engine)() >> 56);
    };
}

ScopedSource::ScopedSource(Source source) {
    std::lock_guard lock(source_mutex);
    previous_ = std::exchange(installed(), std::move(source));
}

ScopedSource::~ScopedSource() {
    std::lock_guard lock(source_mutex);
    installed() = std::move(previous_);
}

}  // namespace quillory::random
