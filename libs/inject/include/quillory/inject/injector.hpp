#pragma once
// The injector thread "quillory-injector": owns the pen engine and the
// injection backend and receives everything it must do over one unbounded
// channel. The server's pen commands arrive through an InjectSink; the
// display watcher and the settings page send new target rectangles.

#include <atomic>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <variant>

#include <quillory/core/channel.hpp>
#include <quillory/core/error.hpp>
#include <quillory/engine/inject_action.hpp>
#include <quillory/engine/mapping.hpp>
#include <quillory/engine/pen.hpp>
#include <quillory/engine/pen_command.hpp>
#include <quillory/engine/rect.hpp>

namespace quillory::injector {

namespace detail {
class OsThread;
}

using engine::Instant;

struct InjectorCommand {
    struct Pen {
        engine::PenCommand command;
    };
    // A new target rectangle and mapping mode.
    struct Display {
        engine::Rect rect;
        mapping::Aspect aspect = mapping::Aspect::KeepProportions;
    };
    struct Shutdown {};

    std::variant<Pen, Display, Shutdown> value;
};

// Copies may be held anywhere; `send` never blocks and returns false once the
// injector thread has ended (the command is then dropped).
using InjectorSender = Sender<InjectorCommand>;

// Takes one pen command; callable from any thread.
using InjectSink = std::function<void(engine::PenCommand)>;

// Commands that may wait for the injector thread before the sink drops pen
// batches (several seconds of pen input at any rate a device sends).
inline constexpr std::size_t max_waiting_commands = 1024;

// The sink that forwards each command to the injector thread through its own
// copy of `sender`, dropping it silently once the thread has ended. While
// `max_waiting_commands` wait, pen batches are dropped (with one warning for
// the episode); other commands always go.
InjectSink sink_for(InjectorSender sender);

// A backend's failure: one text.
struct BackendError {
    std::string text;
    std::string display() const { return "pen backend: " + text; }
    std::string debug() const;  // BackendError("text")
    bool operator==(const BackendError&) const = default;
};

using BackendResult = std::expected<void, BackendError>;

// An injection backend; created, used and destroyed on the injector thread.
class Backend {
public:
    virtual ~Backend() = default;
    // One action, in the order the engine produced them.
    virtual BackendResult inject(const engine::InjectAction& action) = 0;
    // Asked once, when the thread starts.
    virtual bool supports_pinch() const = 0;
};

// Run once, on the new thread, to create the backend.
using BackendFactory = std::move_only_function<std::expected<std::unique_ptr<Backend>, BackendError>()>;

struct InjectorError {
    // The operating system refused to create the thread.
    struct Io {
        std::error_code code;
    };
    // Creating the backend failed.
    struct Backend {
        BackendError error;
    };
    std::variant<Io, Backend> value;

    // "can't start the injector thread: {}" or "pen backend: {}".
    std::string display() const;
    // "Io(...)" or "Backend(BackendError(\"...\"))".
    std::string debug() const;
    // The display text as the root of an error chain, for the caller's context.
    Error to_error() const { return Error(display()); }
};

struct InjectorConfig {
    // The monotonic clock; tests put their own here.
    std::function<Instant()> now = [] { return std::chrono::steady_clock::now(); };
};

class Injector {
public:
    // Starts the thread, runs `factory` on it and returns once the backend
    // exists; a failing factory, or one that ends abnormally ("backend factory
    // panicked"), leaves no thread behind.
    static std::expected<Injector, InjectorError> start(BackendFactory factory, engine::Rect rect,
                                                         mapping::Aspect aspect, InjectorConfig config = {});

    Injector(Injector&& other) noexcept;
    Injector& operator=(Injector&& other) noexcept;
    Injector(const Injector&) = delete;
    Injector& operator=(const Injector&) = delete;
    // Shuts the thread down if `stop` was not called.
    ~Injector();

    // For making copies to hand out.
    const InjectorSender& sender() const { return *sender_; }

    // Sends Shutdown and joins the thread; may be called more than once.
    void shutdown();
    // Shuts down and releases the handle's sender.
    void stop() &&;

private:
    Injector(InjectorSender sender, std::unique_ptr<detail::OsThread> thread,
             std::shared_ptr<std::atomic<bool>> panicked);

    std::optional<InjectorSender> sender_;
    std::unique_ptr<detail::OsThread> thread_;  // null once joined
    std::shared_ptr<std::atomic<bool>> panicked_;
};

}  // namespace quillory::injector
