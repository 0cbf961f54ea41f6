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
#include <utility>

#include <fmt/format.h>

#include "quillory/core/error.hpp"
#include "quillory/core/unique_fd.hpp"
#include "quillory/core/utf8.hpp"
#include "storage/instance.hpp"

namespace quillory::instance {

namespace {
constexpr const char* lock_name = "instance.lock";

std::string_view suffix_of(Signal signal) { return signal == Signal::Pair ? "pair" : "show"; }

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
    static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    return loc;
}

// The runtime folder, for the instance socket (and the lock of a folder
// this user can't write): $XDG_RUNTIME_DIR, else /tmp/quillory-{uid}. A
// folder another user owns or may enter is never used: such a folder in
// /tmp, made first by someone else, is reported, not trusted.
Result<std::filesystem::path> runtime_dir() {
    const uid_t uid = geteuid();
    auto refusal = [&](const std::filesystem::path& dir) -> std::optional<std::string> {
        struct stat st {};
        if (lstat(dir.c_str(), &st) != 0) return fmt::format("{}: {}", dir.string(), Error::from_errno(errno).message());
        if (!S_ISDIR(st.st_mode)) return fmt::format("{} is not a folder", dir.string());
        if (st.st_uid != uid) return fmt::format("{} belongs to another user", dir.string());
        if ((st.st_mode & 077) != 0) return fmt::format("{} is open to other users (mode {:04o})", dir.string(), st.st_mode & 07777);
        return std::nullopt;
    };
    if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg && *xdg && xdg[0] == '/') {
        if (!refusal(xdg)) return std::filesystem::path(xdg);
    }
    std::filesystem::path dir = fmt::format("/tmp/quillory-{}", uid);
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fail_errno(errno, fmt::format("creating {}", dir.string()));
    if (auto why = refusal(dir)) return fail(fmt::format("{}, so it can't hold the instance socket", *why));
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

int connect_to(const sockaddr_un& addr, UniqueFd& fd) {
    fd.reset(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return errno;
    if (connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return errno;
    return 0;
}

// Where a folder's guard lives when the folder can't hold "instance.lock".
Result<std::filesystem::path> fallback_lock_path(const std::filesystem::path& config_dir) {
    auto dir = runtime_dir();
    if (!dir) return std::unexpected(dir.error());
    return *dir / fmt::format("quillory-{}.lock", instance_key(config_dir));
}

UniqueFd open_lock_file(const std::filesystem::path& path) {
    // CLOEXEC: a child such as the adb server must not inherit the lock and keep it after we end.
    return UniqueFd(open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
}

// The guard's lock file, opened for writing: "instance.lock" in the
// configuration folder, or, in a folder this user can't write (read-only),
// the stand-in in the runtime folder.
Result<UniqueFd> open_lock(const std::filesystem::path& config_dir) {
    const auto path = config_dir / lock_name;
    UniqueFd fd = open_lock_file(path);
    if (fd) return fd;
    const int err = errno;
    if (err != EROFS && err != EACCES && err != EPERM) return fail_errno(err, fmt::format("opening {}", path.string()));
    auto fallback = fallback_lock_path(config_dir);
    if (!fallback) {
        return fail(std::move(fallback.error())
                        .context(fmt::format("{} can't be written ({})", path.string(), Error::from_errno(err).message())));
    }
    fd = open_lock_file(*fallback);
    if (!fd) return fail_errno(errno, fmt::format("opening {}", fallback->string()));
    return fd;
}

// An exclusive lock held by the open file description: released when the
// last descriptor of this open closes, whichever process or thread it is.
int lock_whole(int fd) {
    struct flock range {};
    range.l_type = F_WRLCK;
    range.l_whence = SEEK_SET;
    return fcntl(fd, F_OFD_SETLK, &range) == 0 ? 0 : errno;
}

// Whether someone holds the lock of the file at `path`, asked without taking
// it. Opened without blocking: a FIFO of that name would wait for a writer.
bool locked(const std::filesystem::path& path) {
    UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!fd) return false;
    struct flock range {};
    range.l_type = F_WRLCK;
    range.l_whence = SEEK_SET;
    return fcntl(fd.get(), F_OFD_GETLK, &range) == 0 && range.l_type != F_UNLCK;
}

// A console says so in its lock file, which holds nothing else: a window
// listens on its socket a moment after taking the lock (or fails to), so a
// missing listener alone doesn't tell the two apart.
constexpr std::string_view console_marker = "console\n";

void mark_lock(int fd, Mode mode) {
    // A marker a dead console left is cleared by the next holder.
    if (ftruncate(fd, 0) != 0 || mode != Mode::Console) return;
    [[maybe_unused]] auto n = pwrite(fd, console_marker.data(), console_marker.size(), 0);
}

// Read through the second start's own open of the file the holder locked.
bool marked_console(int lock_fd) {
    char buffer[16] = {};
    const ssize_t n = pread(lock_fd, buffer, sizeof buffer, 0);
    return n > 0 && std::string_view(buffer, static_cast<std::size_t>(n)) == console_marker;
}

}  // namespace

FolderCase native_folder_case() { return FolderCase::Keep; }

namespace detail {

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
    int error = 0;  // why there is no pipe
    Stopper() {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
            read_end.reset(fds[0]);
            write_end.reset(fds[1]);
        } else {
            error = errno;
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
    std::string socket_path;  // unlinked at release while the lock is still held
    std::shared_ptr<detail::Stopper> stopper;
};

InstanceEvents::InstanceEvents(std::unique_ptr<Native> native) : native_(std::move(native)) {}
InstanceEvents::InstanceEvents(InstanceEvents&&) noexcept = default;
InstanceEvents& InstanceEvents::operator=(InstanceEvents&&) noexcept = default;
InstanceEvents::~InstanceEvents() = default;

InstanceGuard::InstanceGuard() = default;
InstanceGuard::InstanceGuard(std::unique_ptr<Native> native, std::vector<std::string> warnings,
                             std::optional<InstanceEvents> events)
    : native_(std::move(native)), warnings_(std::move(warnings)), events_(std::move(events)) {}
// A guard moved from holds nothing, events included.
InstanceGuard::InstanceGuard(InstanceGuard&& other) noexcept
    : native_(std::move(other.native_)),
      warnings_(std::exchange(other.warnings_, {})),
      events_(std::exchange(other.events_, std::nullopt)) {}
InstanceGuard& InstanceGuard::operator=(InstanceGuard&& other) noexcept {
    if (this != &other) {
        release();
        native_ = std::move(other.native_);
        warnings_ = std::exchange(other.warnings_, {});
        events_ = std::exchange(other.events_, std::nullopt);
    }
    return *this;
}
InstanceGuard::~InstanceGuard() { release(); }

bool InstanceGuard::holds_mutex() const { return native_ && native_->lock; }

void InstanceGuard::release() {
    events_.reset();
    if (!native_) return;
    if (native_->stopper) native_->stopper->request();
    if (!native_->socket_path.empty()) unlink(native_->socket_path.c_str());
    native_->lock.reset();
    native_.reset();
}

std::string object_name(std::string_view key, std::string_view suffix) {
    return fmt::format("quillory-{}-{}", key, suffix);
}

bool signal_running(std::string_view key, Signal signal, std::vector<std::string>& warnings) {
    auto addr = socket_address(key);
    if (!addr) {
        warnings.push_back(fmt::format("can't reach the running Quillory: {}", addr.error().joined()));
        return true;
    }
    UniqueFd fd;
    const int err = connect_to(*addr, fd);
    if (err == ENOENT || err == ECONNREFUSED) return false;  // no listener (yet): `acquire` tells why
    if (err != 0) {
        warnings.push_back(fmt::format("can't reach the running Quillory: {}", Error::from_errno(err).message()));
        return true;
    }
    const std::string_view word = suffix_of(signal);
    [[maybe_unused]] auto n = send(fd.get(), word.data(), word.size(), MSG_NOSIGNAL);
    return true;
}

void console_conflict_box() {
    std::fprintf(stderr, "%.*s\n", int(console_conflict_text.size()), console_conflict_text.data());
}

namespace {

// The window's events: a listening socket at the key's path. An error when
// the socket can't be made, or when another live listener owns the path (a
// different folder with the same key).
Result<InstanceEvents> create_events(std::string_view key, std::string& bound_path,
                                     const std::shared_ptr<detail::Stopper>& stopper) {
    auto addr = socket_address(key);
    if (!addr) return std::unexpected(addr.error());
    UniqueFd probe;
    const int err = connect_to(*addr, probe);
    if (err == 0) return fail(fmt::format("another Quillory listens on {}", addr->sun_path));
    if (err == ECONNREFUSED) unlink(addr->sun_path);  // left by an instance that died; we hold the lock now
    UniqueFd listener(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!listener) return fail(Error::from_errno(errno));
    if (bind(listener.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) {
        return fail_errno(errno, fmt::format("listening on {}", addr->sun_path));
    }
    bound_path = addr->sun_path;
    if (listen(listener.get(), 8) != 0) return fail_errno(errno, fmt::format("listening on {}", addr->sun_path));
    auto native = std::make_unique<InstanceEvents::Native>();
    native->listener = std::move(listener);
    native->stopper = stopper;
    return InstanceEvents(std::move(native));
}

}  // namespace

namespace {

// A running window listens a moment after it takes the lock (and may fail
// to), so a second start gives its socket this long, looking again at every
// step.
constexpr auto events_grace = std::chrono::seconds(3);
constexpr auto events_step = std::chrono::milliseconds(50);

// Signals the running instance: false only when it says it is a console.
bool reach_running(std::string_view key, int lock_fd, Signal signal, std::vector<std::string>& warnings) {
    const auto deadline = std::chrono::steady_clock::now() + events_grace;
    for (;;) {
        if (signal_running(key, signal, warnings)) return true;
        if (marked_console(lock_fd)) return false;
        if (std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(events_step);
    }
    // A window that could not listen: it can't be shown from here.
    warnings.push_back("can't reach the running Quillory: it takes no signals from a second start");
    return true;
}

}  // namespace

AcquireOutcome acquire(const std::filesystem::path& config_dir, Mode mode, std::optional<Signal> signal) {
    auto native = std::make_unique<InstanceGuard::Native>();
    std::vector<std::string> warnings;
    std::optional<InstanceEvents> held_events;
    auto lock = open_lock(config_dir);
    if (!lock) {
        warnings.push_back(fmt::format("single-instance check failed: {}", lock.error().joined()));
        return InstanceGuard(std::move(native), std::move(warnings), std::move(held_events));
    }
    // A moment's lock by a probe (`held_elsewhere`) is never taken, so a
    // held lock here always means a running instance.
    if (const int err = lock_whole(lock->get()); err != 0) {
        if (err != EAGAIN && err != EACCES) {
            warnings.push_back(fmt::format("single-instance check failed: {}", Error::from_errno(err).message()));
            return InstanceGuard(std::move(native), std::move(warnings), std::move(held_events));
        }
        AlreadyRunning running;
        if (!signal) return running;
        if (reach_running(instance_key(config_dir), lock->get(), *signal, running.warnings)) return running;
        return ConsoleConflict{};
    }
    mark_lock(lock->get(), mode);
    native->lock = std::move(*lock);
    if (mode == Mode::Window) {
        // A listener that can't be stopped could never be joined: no events without the stop signal.
        auto stopper = std::make_shared<detail::Stopper>();
        auto events = stopper->read_end ? create_events(instance_key(config_dir), native->socket_path, stopper)
                                        : fail_errno(stopper->error, "making the listener's stop signal");
        if (events) {
            held_events = std::move(*events);
            native->stopper = std::move(stopper);
        } else {
            if (!native->socket_path.empty()) unlink(native->socket_path.c_str());
            native->socket_path.clear();
            warnings.push_back(fmt::format("can't create the instance events: {}", events.error().joined()));
        }
    }
    return InstanceGuard(std::move(native), std::move(warnings), std::move(held_events));
}

bool held_elsewhere(const std::filesystem::path& config_dir) {
    if (locked(config_dir / lock_name)) return true;
    auto fallback = fallback_lock_path(config_dir);
    return fallback && locked(*fallback);
}

std::function<void()> InstanceEvents::stop_request() const {
    return [stopper = native_->stopper] { stopper->request(); };
}

void listener_thread(InstanceEvents events, std::function<void(bool)> forward) {
    auto& native = events.native();
    const int stop_fd = native.stopper->read_end.get();
    for (;;) {
        pollfd fds[2] = {{native.listener.get(), POLLIN, 0}, {stop_fd, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents != 0 || (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL))) return;
        if (!(fds[0].revents & POLLIN)) continue;
        UniqueFd conn(accept4(native.listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!conn) {
            if (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN) continue;
            return;
        }
        ucred cred{};
        socklen_t len = sizeof cred;
        if (getsockopt(conn.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != geteuid()) continue;
        // A peer that connects and stays silent must not hold the thread up.
        timeval timeout{1, 0};
        setsockopt(conn.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        char buffer[8] = {};
        std::size_t got = 0;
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
