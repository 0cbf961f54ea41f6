#pragma once
// The dry-run backend: injects nothing and writes one log event per action
// (target "quillory_inject::log_backend"; debug, or trace for moves, wheel
// and pinch steps). It never fails and has no pinch.

#include <cstdint>

#include <quillory/inject/injector.hpp>

namespace quillory::log_backend {

inline constexpr const char* log_target = "quillory_inject::log_backend";

class LogBackend final : public injector::Backend {
public:
    injector::BackendResult inject(const engine::InjectAction& action) override;
    bool supports_pinch() const override { return false; }

    // Pen actions received so far.
    std::uint64_t frames() const { return frames_; }

private:
    std::uint64_t frames_ = 0;
};

// A factory for Injector::start; it cannot fail.
injector::BackendFactory factory();

}  // namespace quillory::log_backend
