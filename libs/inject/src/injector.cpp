#include <quillory/inject/injector.hpp>

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include <quillory/core/log.hpp>
#include <quillory/engine/pen_engine.hpp>

#include "os_thread.hpp"

namespace quillory::injector {

namespace {

constexpr const char* log_target = "quillory_inject::injector";
constexpr const char* thread_name = "quillory-injector";
constexpr std::size_t thread_stack = 2 * 1024 * 1024;
constexpr const char* factory_panicked = "backend factory panicked";

// Empty: the backend exists; otherwise its failure.
using Readiness = std::optional<BackendError>;

// The state owned by the injector thread.
class InjectorThread {
public:
    InjectorThread(std::unique_ptr<Backend> backend, Receiver<InjectorCommand> commands, engine::Rect rect,
                   mapping::Aspect aspect, InjectorConfig config)
        : backend_(std::move(backend)),
          engine_(rect, aspect == mapping::Aspect::Stretch, backend_->supports_pinch()),
          commands_(std::move(commands)),
          config_(std::move(config)) {}

    // Lifts whatever is held down before the backend goes, however the
    // thread's state is destroyed.
    ~InjectorThread() {
        try {
            engine_.release_all(actions_);
            flush();
            end_refusals("when the pen backend was stopped");
        } catch (...) {
            // Nothing more can be done for the devices on the way out.
        }
    }

    void run() {
        for (;;) {
            std::optional<InjectorCommand> command;
            switch (wait(command)) {
                case RecvStatus::Closed:
                    return;
                case RecvStatus::Timeout:
                    if (engine_.tick(config_.now(), actions_))
                        QLOG_WARN(log_target, "no pen data for 250 ms, released the pen");
                    break;
                case RecvStatus::Value:
                    if (!obey(std::move(*command))) return;
                    break;
            }
            flush();
        }
    }

private:
    RecvStatus wait(std::optional<InjectorCommand>& command) {
        const auto deadline = engine_.next_deadline();
        if (deadline) {
            const auto wait = std::max(*deadline - config_.now(), Instant::duration::zero());
            const auto start = std::chrono::steady_clock::now();
            // A wait beyond the clock's range is a wait without limit.
            if (wait <= std::chrono::steady_clock::time_point::max() - start) {
                auto [status, value] = commands_.recv_until(start + wait);
                command = std::move(value);
                return status;
            }
        }
        command = commands_.recv();
        return command ? RecvStatus::Value : RecvStatus::Closed;
    }

    // False on Shutdown.
    bool obey(InjectorCommand command) {
        if (std::holds_alternative<InjectorCommand::Shutdown>(command.value)) return false;
        if (auto* d = std::get_if<InjectorCommand::Display>(&command.value)) {
            engine_.set_display(d->rect, d->aspect == mapping::Aspect::Stretch);
            return true;
        }
        auto& pen = std::get<InjectorCommand::Pen>(command.value).command;
        if (auto* g = std::get_if<engine::PenCommand::Gesture>(&pen.value)) {
            if (auto* a = std::get_if<protocol::Action>(&g->gesture))
                QLOG_DEBUG(log_target, "trackpad action", {"id", a->id}, {"state", a->state});
        }
        engine_.handle_command(std::move(pen), config_.now(), actions_);
        return true;
    }

    void flush() {
        for (const auto& action : actions_) {
            if (auto r = backend_->inject(action); !r) {
                // A locked or secure desktop refuses every action, 100 and
                // more a second: the first of a run is logged, the rest only
                // counted.
                if (refused_++ == 0) QLOG_WARN(log_target, r.error().display());
            } else {
                end_refusals("before the pen backend accepted input again");
            }
        }
        actions_.clear();
    }

    void end_refusals(std::string_view when) {
        if (refused_ == 0) return;
        QLOG_INFO(log_target, fmt::format("pen backend: {} action(s) refused in a row {}", refused_, when));
        refused_ = 0;
    }

    // Declared first so it is destroyed last, after the final release.
    std::unique_ptr<Backend> backend_;
    engine::PenEngine engine_;
    std::vector<engine::InjectAction> actions_;
    Receiver<InjectorCommand> commands_;
    InjectorConfig config_;
    std::uint64_t refused_ = 0;  // actions refused since the backend last accepted one
};

}  // namespace

InjectSink sink_for(InjectorSender sender) {
    // Set while batches are being dropped, so that an episode is told once.
    auto dropping = std::make_shared<std::atomic<bool>>(false);
    return [sender = std::move(sender), dropping](engine::PenCommand command) {
        // Session changes and gestures always go; pen batches only while the
        // thread keeps up, so a stalled backend can't make the program grow
        // (the batches it would have drawn are stale by then anyway).
        if (!std::holds_alternative<engine::PenCommand::PenBatch>(command.value)) {
            sender.send(InjectorCommand{InjectorCommand::Pen{std::move(command)}});
            return;
        }
        bool full = false;
        if (sender.send_within(InjectorCommand{InjectorCommand::Pen{std::move(command)}}, max_waiting_commands, &full)) {
            dropping->store(false, std::memory_order_relaxed);
        } else if (full && !dropping->exchange(true, std::memory_order_relaxed)) {
            QLOG_WARN(log_target, "the pen backend is falling behind: pen batches dropped");
        }
    };
}

std::string BackendError::debug() const { return fmt::format("BackendError({:?})", text); }

std::string InjectorError::display() const {
    if (const auto* io = std::get_if<Io>(&value))
        return "can't start the injector thread: " + Error::from_code(io->code).message();
    return std::get<Backend>(value).error.display();
}

std::string InjectorError::debug() const {
    if (const auto* io = std::get_if<Io>(&value))
        return fmt::format("Io({:?})", Error::from_code(io->code).message());
    return "Backend(" + std::get<Backend>(value).error.debug() + ")";
}

std::expected<Injector, InjectorError> Injector::start(BackendFactory factory, engine::Rect rect,
                                                       mapping::Aspect aspect, InjectorConfig config) {
    auto [sender, receiver] = make_channel<InjectorCommand>();
    auto [ready_sender, ready] = make_channel<Readiness>();
    auto panicked = std::make_shared<std::atomic<bool>>(false);

    auto body = [factory = std::move(factory), ready_sender = std::optional(std::move(ready_sender)),
                 receiver = std::move(receiver), rect, aspect, config = std::move(config), panicked]() mutable {
        std::unique_ptr<Backend> backend;
        try {
            auto made = factory();
            if (!made) {
                ready_sender->send(std::move(made.error()));
                return;
            }
            backend = std::move(*made);
        } catch (...) {
        }
        if (!backend) {
            // Closing the readiness channel unanswered tells the caller.
            ready_sender.reset();
            return;
        }
        ready_sender->send(std::nullopt);
        ready_sender.reset();
        try {
            InjectorThread thread(std::move(backend), std::move(receiver), rect, aspect, std::move(config));
            thread.run();
        } catch (...) {
            panicked->store(true);
        }
    };

    auto thread = detail::OsThread::spawn(thread_name, thread_stack, std::move(body));
    if (!thread) return std::unexpected(InjectorError{InjectorError::Io{thread.error()}});

    auto report = ready.recv();
    if (!report || *report) {
        (*thread)->join();
        BackendError error = report ? std::move(**report) : BackendError{factory_panicked};
        return std::unexpected(InjectorError{InjectorError::Backend{std::move(error)}});
    }
    return Injector(std::move(sender), std::move(*thread), std::move(panicked));
}

Injector::Injector(InjectorSender sender, std::unique_ptr<detail::OsThread> thread,
                   std::shared_ptr<std::atomic<bool>> panicked)
    : sender_(std::move(sender)), thread_(std::move(thread)), panicked_(std::move(panicked)) {}

Injector::Injector(Injector&& other) noexcept = default;

Injector& Injector::operator=(Injector&& other) noexcept {
    if (this != &other) {
        shutdown();
        sender_ = std::move(other.sender_);
        thread_ = std::move(other.thread_);
        panicked_ = std::move(other.panicked_);
    }
    return *this;
}

Injector::~Injector() { shutdown(); }

void Injector::shutdown() {
    // The send fails when the thread has already ended; that is fine.
    if (sender_) sender_->send(InjectorCommand{InjectorCommand::Shutdown{}});
    if (!thread_) return;
    thread_->join();
    thread_.reset();
    if (panicked_ && panicked_->load()) QLOG_ERROR(log_target, "injector thread panicked");
}

void Injector::stop() && {
    shutdown();
    sender_.reset();
}

}  // namespace quillory::injector
