#pragma once
// Test-only helpers on top of device_link.hpp.

#include <gtest/gtest.h>

#include "device_link.hpp"

namespace quillory::test {

// The event of type T that comes next, skipping round trips.
template <class T>
std::optional<T> next_event(Receiver<engine::EngineEvent>& events, std::chrono::milliseconds timeout = 3000ms) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto [status, event] = events.recv_until(end);
        if (!event) return std::nullopt;
        if (auto* e = std::get_if<T>(&*event)) return std::move(*e);
        if (!std::holds_alternative<engine::RoundTrip>(*event)) {
            ADD_FAILURE() << "unexpected event index " << event->index();
            return std::nullopt;
        }
    }
}

}  // namespace quillory::test
