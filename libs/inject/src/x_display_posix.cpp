#include <quillory/inject/x_display.hpp>

#include <X11/Xlib.h>

#include <cstdlib>
#include <mutex>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

namespace quillory::x_display {

struct Connection::State {
    Display* display = nullptr;
    std::string name;
    bool lost = false;                 // the server went away
    std::optional<std::string> error;  // the first failed request since the last check
};

namespace {

// Xlib's error handlers are process-wide: ours are installed once and look
// the display up here, passing the displays of others to the handlers that
// were there before.
struct Registry {
    std::mutex mutex;
    std::unordered_map<Display*, Connection::State*> open;
    XErrorHandler previous_error = nullptr;
    XIOErrorHandler previous_io_error = nullptr;
};

Registry& registry() {
    static Registry r;
    return r;
}

Connection::State* ours(Display* display) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    const auto it = r.open.find(display);
    return it == r.open.end() ? nullptr : it->second;
}

int on_error(Display* display, XErrorEvent* event) {
    if (Connection::State* state = ours(display)) {
        if (!state->error) {
            char text[256] = {};
            XGetErrorText(display, event->error_code, text, sizeof text);
            state->error = fmt::format("{} (request {}.{})", text, event->request_code, event->minor_code);
        }
        return 0;
    }
    const XErrorHandler previous = registry().previous_error;
    return previous != nullptr ? previous(display, event) : 0;
}

// Called first on a lost server; Xlib's own handler would print a message.
int on_io_error(Display* display) {
    if (ours(display) != nullptr) return 0;
    const XIOErrorHandler previous = registry().previous_io_error;
    return previous != nullptr ? previous(display) : 0;
}

// Called next, in place of exit(): the connection is marked and Xlib's calls
// on it return at once from now on.
void on_io_exit(Display*, void* data) { static_cast<Connection::State*>(data)->lost = true; }

void install_handlers() {
    static std::once_flag once;
    std::call_once(once, [] {
        Registry& r = registry();
        std::lock_guard lock(r.mutex);
        r.previous_error = XSetErrorHandler(on_error);
        r.previous_io_error = XSetIOErrorHandler(on_io_error);
    });
}

}  // namespace

Result<std::optional<Connection>> Connection::open() {
    const char* name = std::getenv("DISPLAY");
    if (name == nullptr || *name == '\0') return std::optional<Connection>();
    install_handlers();
    auto state = std::make_unique<State>();
    state->name = name;
    state->display = XOpenDisplay(name);
    if (state->display == nullptr) return fail(fmt::format("can't reach the X server {}", state->name));
    {
        Registry& r = registry();
        std::lock_guard lock(r.mutex);
        r.open.insert_or_assign(state->display, state.get());
    }
    XSetIOErrorExitHandler(state->display, on_io_exit, state.get());
    return std::optional<Connection>(Connection(std::move(state)));
}

Connection::Connection(std::unique_ptr<State> state) : state_(std::move(state)) {}
Connection::Connection(Connection&&) noexcept = default;
Connection& Connection::operator=(Connection&& other) noexcept {
    if (this != &other) {
        Connection closing(std::move(*this));  // closes the old display as it goes
        state_ = std::move(other.state_);
    }
    return *this;
}

Connection::~Connection() {
    if (!state_) return;
    // Still ours while it closes, so a server lost meanwhile ends nothing. A
    // display opened since at the same address may have taken the entry.
    XCloseDisplay(state_->display);
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    if (const auto it = r.open.find(state_->display); it != r.open.end() && it->second == state_.get()) r.open.erase(it);
}

_XDisplay* Connection::get() const { return state_->display; }
const std::string& Connection::name() const { return state_->name; }

Result<void> Connection::check() {
    if (!state_->lost) XSync(state_->display, False);
    if (state_->lost) return fail(fmt::format("lost the connection to the X server {}", state_->name));
    if (auto error = std::exchange(state_->error, std::nullopt)) {
        return fail(fmt::format("the X server {} refused a request: {}", state_->name, *error));
    }
    return {};
}

}  // namespace quillory::x_display
