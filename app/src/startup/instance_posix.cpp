/*
 * A POSIX single-instance guard. An exclusive flock on a file in the configuration folder decides
 * which start runs, and a window start also listens on a per-user UNIX socket named after the
 * folder's key. A later start that finds the lock taken connects to that socket and writes "show"
 * or "pair"; when nothing listens, the holder is taken to be a console. The guard owns the lock,
 * the socket path and a stop pipe shared with the listener thread.
 */
#include <fcntl.h>
#include <locale.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <wctype.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "quillory/core/error.hpp"
#include "quillory/core/log.hpp"
#include "quillory/core/unique_fd.hpp"
#include "quillory/core/utf8.hpp"
#include "startup/instance.hpp"

namespace quillory::instance {

namespace {
constexpr const char* log_target = "quillory::instance::windows";
// Created in the configuration folder and kept there; only the flock on it matters.
constexpr const char* lock_name = "instance.lock";

std::string_view suffix_of(Signal signal) { return signal == Signal::Pair ? "pair" : "show"; }

// Encodes one code point as 1 to 4 UTF-8 bytes; for example U+00E9 becomes 0xC3 0xA9.
void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

locale_t utf8_locale() {
    // Created once on first use and kept for the process; it is null when the system has no
    // C.UTF-8 locale, and then to_lower changes only ASCII letters.
    static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    return loc;
}

// A folder only this user can enter, for the instance socket.
Result<std::filesystem::path> runtime_dir() {
    const uid_t uid = geteuid();
    auto usable = [&](const std::filesystem::path& dir) {
        struct stat st {};
        // lstat does not follow a symbolic link, so the folder must itself be a directory owned by
        // the effective user, with no group or other permission bits.
        return lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == uid && (st.st_mode & 077) == 0;
    };
    // An unset, empty or relative XDG_RUNTIME_DIR, or one that fails the check, falls back to the
    // folder in /tmp.
    if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg && *xdg && xdg[0] == '/') {
        if (usable(xdg)) return std::filesystem::path(xdg);
    }
    std::filesystem::path dir = fmt::format("/tmp/quillory-{}", uid);
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fail_errno(errno, fmt::format("creating {}", dir.string()));
    if (!usable(dir)) return fail(fmt::format("{} is not a private folder of this user", dir.string()));
    return dir;
}

Result<sockaddr_un> socket_address(std::string_view key) {
    auto dir = runtime_dir();
    if (!dir) return std::unexpected(dir.error());
    const std::string path = (*dir / fmt::format("quillory-{}.sock", key)).string();
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) return fail(fmt::format("socket path too long: {}", path));
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    return addr;
}

// Returns 0 on success, or the errno of the step that failed; fd keeps the socket whenever one was
// made.
int connect_to(const sockaddr_un& addr, UniqueFd& fd) {
    fd.reset(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return errno;
    if (connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return errno;
    return 0;
}

UniqueFd open_lock(const std::filesystem::path& config_dir) {
    // CLOEXEC: a child such as the adb server must not inherit the lock and keep it after we end.
    return UniqueFd(open((config_dir / lock_name).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
}

}  // namespace

namespace detail {

// Lower-cases UTF-8 one code point at a time: ASCII by adding 32, and other characters with
// towlower_l in C.UTF-8 when that locale exists, so "É" becomes "é"; malformed input becomes
// U+FFFD.
std::string to_lower(std::string_view utf8) {
    std::string out;
    out.reserve(utf8.size());
    for (std::size_t i = 0; i < utf8.size();) {
        const char32_t c = quillory::utf8::decode(utf8, i).value_or(0xFFFD);  // U+FFFD for malformed input
        char32_t lower = c;
        if (c < 0x80) {
            if (c >= 'A' && c <= 'Z') lower = c + 32;
        } else if (utf8_locale()) {
            lower = static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), utf8_locale()));
        }
        append_utf8(out, lower);
    }
    return out;
}

// Wakes the listener thread so that it ends; shared by the guard and the thread.
struct Stopper {
    UniqueFd read_end;
    UniqueFd write_end;
    // The pipe is non-blocking, so request never waits even when the pipe is full. If pipe2 fails,
    // both ends stay empty, request does nothing and the listener polls its socket alone.
    Stopper() {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
            read_end.reset(fds[0]);
            write_end.reset(fds[1]);
        }
    }
    void request() const {
        if (write_end) {
            const char b = 1;
            [[maybe_unused]] auto n = write(write_end.get(), &b, 1);
        }
    }
};

}  // namespace detail

struct InstanceEvents::Native {
    UniqueFd listener;
    std::shared_ptr<detail::Stopper> stopper;
};

struct InstanceGuard::Native {
    UniqueFd lock;
    std::optional<InstanceEvents> events;
    std::string socket_path;  // unlinked at release while the lock is still held
    std::shared_ptr<detail::Stopper> stopper;
};

InstanceEvents::InstanceEvents(std::unique_ptr<Native> native) : native_(std::move(native)) {}
InstanceEvents::InstanceEvents(InstanceEvents&&) noexcept = default;
InstanceEvents& InstanceEvents::operator=(InstanceEvents&&) noexcept = default;
InstanceEvents::~InstanceEvents() = default;

InstanceGuard::InstanceGuard() = default;
InstanceGuard::InstanceGuard(std::unique_ptr<Native> native) : native_(std::move(native)) {}
InstanceGuard::InstanceGuard(InstanceGuard&& other) noexcept = default;
// Releases what this guard holds before taking over the other's state, so the old lock and socket
// are not left behind.
InstanceGuard& InstanceGuard::operator=(InstanceGuard&& other) noexcept {
    if (this != &other) {
        release();
        native_ = std::move(other.native_);
    }
    return *this;
}
InstanceGuard::~InstanceGuard() { release(); }

bool InstanceGuard::holds_events() const { return native_ && native_->events.has_value(); }
bool InstanceGuard::holds_mutex() const { return native_ && native_->lock; }

std::optional<InstanceEvents> InstanceGuard::take_events() {
    if (!holds_events()) return std::nullopt;
    // A moved-from optional still holds a value, so the reset is what makes holds_events false
    // afterwards.
    std::optional<InstanceEvents> events = std::move(native_->events);
    native_->events.reset();
    return events;
}

// The order matters. Closing held events closes the listening socket, and the stop request wakes a
// thread that took them. The socket file is unlinked while the flock still keeps out a new
// instance that could bind the same path, and only then is the lock closed.
void InstanceGuard::release() {
    if (!native_) return;
    native_->events.reset();
    if (native_->stopper) native_->stopper->request();
    if (!native_->socket_path.empty()) unlink(native_->socket_path.c_str());
    native_->lock.reset();
    native_.reset();
}

std::string object_name(std::string_view key, std::string_view suffix) {
    return fmt::format("quillory-{}-{}", key, suffix);
}

bool signal_running(std::string_view key, Signal signal) {
    // A problem with the runtime folder is logged and counted as reached, so the caller reports
    // AlreadyRunning rather than a console conflict.
    auto addr = socket_address(key);
    if (!addr) {
        QLOG_WARN(log_target, fmt::format("can't reach the running Quillory: {}", addr.error().joined()));
        return true;
    }
    UniqueFd fd;
    int err = connect_to(*addr, fd);
    // The running window takes the lock a moment before its socket listens;
    // look again briefly before calling it a console.
    for (int retry = 0; retry < 3 && (err == ENOENT || err == ECONNREFUSED); ++retry) {
        // At most three retries 30 ms apart, about 90 ms in all.
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        err = connect_to(*addr, fd);
    }
    if (err == ENOENT || err == ECONNREFUSED) return false;  // no listener: the running instance is a console
    if (err != 0) {
        QLOG_WARN(log_target, fmt::format("can't reach the running Quillory: {}", Error::from_errno(err).message()));
        return true;
    }
    const std::string_view word = suffix_of(signal);
    // MSG_NOSIGNAL turns a peer that already closed into an error instead of SIGPIPE; the result
    // is not checked.
    [[maybe_unused]] auto n = send(fd.get(), word.data(), word.size(), MSG_NOSIGNAL);
    return true;
}

void console_conflict_box() {
    std::fprintf(stderr, "%.*s\n", int(console_conflict_text.size()), console_conflict_text.data());
}

namespace {

// The window's events: a listening socket at the key's path. None when the
// socket can't be made, or when another live listener owns the path (a
// different folder with the same key).
std::optional<InstanceEvents> create_events(std::string_view key, std::string& bound_path,
                                            const std::shared_ptr<detail::Stopper>& stopper) {
    // A probe connection tells the cases apart: success means a live listener owns the path, and
    // refusal means a socket file whose owner is gone.
    auto addr = socket_address(key);
    if (!addr) return std::nullopt;
    UniqueFd probe;
    const int err = connect_to(*addr, probe);
    if (err == 0) return std::nullopt;
    if (err == ECONNREFUSED) unlink(addr->sun_path);  // left by an instance that died; we hold the lock now
    UniqueFd listener(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!listener) return std::nullopt;
    if (bind(listener.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) return std::nullopt;
    // Recorded before listen, so acquire can unlink the bound file when listen fails.
    bound_path = addr->sun_path;
    if (listen(listener.get(), 8) != 0) return std::nullopt;
    auto native = std::make_unique<InstanceEvents::Native>();
    native->listener = std::move(listener);
    native->stopper = stopper;
    return InstanceEvents(std::move(native));
}

}  // namespace

AcquireOutcome acquire(const std::filesystem::path& config_dir, Mode mode, std::optional<Signal> signal) {
    UniqueFd lock = open_lock(config_dir);
    // A lock file that can't be opened, or a lock refused for a reason other than contention,
    // yields an empty guard rather than a refusal.
    if (!lock) {
        QLOG_WARN(log_target, fmt::format("single-instance check failed: {}", Error::from_errno(errno).message()));
        return InstanceGuard();
    }
    if (flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK) {
            QLOG_WARN(log_target, fmt::format("single-instance check failed: {}", Error::from_errno(errno).message()));
            return InstanceGuard();
        }
        if (!signal) return AlreadyRunning{};
        // false means no socket answered, so the holder is a console start.
        if (signal_running(instance_key(config_dir), *signal)) return AlreadyRunning{};
        return ConsoleConflict{};
    }
    auto native = std::make_unique<InstanceGuard::Native>();
    native->lock = std::move(lock);
    // A console guard keeps only the lock, with no socket or stopper.
    if (mode == Mode::Window) {
        auto stopper = std::make_shared<detail::Stopper>();
        native->events = create_events(instance_key(config_dir), native->socket_path, stopper);
        if (native->events) {
            native->stopper = std::move(stopper);
        } else {
            // Clearing the path after the unlink keeps release from unlinking that path again.
            if (!native->socket_path.empty()) unlink(native->socket_path.c_str());
            native->socket_path.clear();
            QLOG_WARN(log_target, "can't create the instance events");
        }
    }
    return InstanceGuard(std::move(native));
}

// flock locks belong to each open file description, so a lock held through another descriptor, in
// this process or another, makes this attempt fail with EWOULDBLOCK. A file that can't be opened
// counts as not held.
bool held_elsewhere(const std::filesystem::path& config_dir) {
    UniqueFd lock = open_lock(config_dir);
    if (!lock) return false;
    if (flock(lock.get(), LOCK_EX | LOCK_NB) != 0) return errno == EWOULDBLOCK;
    flock(lock.get(), LOCK_UN);
    return false;
}

void listener_thread(InstanceEvents events, std::function<void(bool)> forward) {
    auto& native = events.native();
    // This is -1 when there is no stopper or its pipe could not be made; then only the listening
    // socket is polled.
    const int stop_fd = native.stopper ? native.stopper->read_end.get() : -1;
    for (;;) {
        pollfd fds[2] = {{native.listener.get(), POLLIN, 0}, {stop_fd, POLLIN, 0}};
        if (poll(fds, stop_fd >= 0 ? 2 : 1, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // Any event on the stop pipe, or an error or hangup on the listener, ends the thread.
        if (fds[1].revents != 0 || (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL))) return;
        if (!(fds[0].revents & POLLIN)) continue;
        UniqueFd conn(accept4(native.listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!conn) {
            if (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN) continue;
            return;
        }
        ucred cred{};
        socklen_t len = sizeof cred;
        // SO_PEERCRED gives the uid of the connecting process; a connection from another user is
        // closed unread.
        if (getsockopt(conn.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != geteuid()) continue;
        // A peer that connects and stays silent must not hold the thread up.
        timeval timeout{1, 0};
        setsockopt(conn.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        char buffer[8] = {};
        std::size_t got = 0;
        // Both words are four bytes long. Reading stops at four bytes, at end of stream, on error
        // or after the one-second timeout, and anything other than an exact word is ignored.
        while (got < 4) {
            const ssize_t n = recv(conn.get(), buffer + got, 4 - got, 0);
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
        }
        const std::string_view word(buffer, got);
        if (word == "show") forward(false);
        if (word == "pair") forward(true);
    }
}

}  // namespace quillory::instance
