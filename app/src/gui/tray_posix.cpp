// The Linux half of the notification-area icon: a StatusNotifierItem on the
// session bus, its menu exported as com.canonical.dbusmenu, registered with
// the desktop's org.kde.StatusNotifierWatcher.
//
// sd-bus connections are not thread-safe, so one thread ("quillory-tray")
// owns the connection from start to end: it answers the notification area's
// calls, runs the handlers, and tells the area about a new image or tooltip
// that the main thread left for it. Dropping the icon releases its bus name
// and closes the connection, which is how a watcher learns the icon is gone.
// The drop waits for that only a short while: a thread still busy with a
// call keeps what it uses alive and leaves the bus when the call is done.

#include "gui/tray.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <exception>
#include <future>
#include <mutex>
#include <thread>
#include <variant>

#include <fmt/format.h>

#include "integration/sd_bus.hpp"
#include "quillory/core/log.hpp"
#include "quillory/core/thread_name.hpp"
#include "quillory/core/unique_fd.hpp"

namespace quillory::tray {

// Images made on this side carry no platform handle: from_rgba passes none, so native() is null
// for them.
struct Image::Native {};

Image::Image(std::uint32_t size, std::vector<std::uint8_t> bytes, std::shared_ptr<Native> native)
    : size_(size), bytes_(std::move(bytes)), native_(std::move(native)) {}

// Converts the caller's RGBA rows into the byte order a StatusNotifierItem's IconPixmap carries,
// one pixel at a time, keeping rows top to bottom.
Result<Image> Image::from_rgba(std::uint32_t size, std::span<const std::uint8_t> rgba) {
    // The pixel count is taken in size_t, so size times size doesn't wrap in 32 bits before the
    // length check.
    const std::size_t pixels = static_cast<std::size_t>(size) * size;
    // A zero size, or a buffer whose length isn't exactly four bytes per pixel, is refused; a 32 x
    // 32 icon needs 4096 bytes.
    if (size == 0 || rgba.size() != pixels * 4) return fail("the icon's pixels don't match its size");
    // RGBA to ARGB32, the integer written big-endian: A, R, G, B.
    std::vector<std::uint8_t> argb(pixels * 4);
    // Each pixel moves alpha to the front: RGBA bytes (10, 20, 30, 255) become (255, 10, 20, 30).
    for (std::size_t i = 0; i < pixels; ++i) {
        argb[i * 4 + 0] = rgba[i * 4 + 3];
        argb[i * 4 + 1] = rgba[i * 4 + 0];
        argb[i * 4 + 2] = rgba[i * 4 + 1];
        argb[i * 4 + 3] = rgba[i * 4 + 2];
    }
    return Image(size, std::move(argb), nullptr);
}

namespace {

// Every log line of the tray goes under the window's target.
constexpr const char* log_target = "quillory::gui";

// The bus names, object paths and interfaces the item speaks to or offers; the watcher's interface
// name is the same as its bus name.
constexpr const char* bus_service = "org.freedesktop.DBus";
constexpr const char* watcher_name = "org.kde.StatusNotifierWatcher";
constexpr const char* watcher_path = "/StatusNotifierWatcher";
constexpr const char* item_path = "/StatusNotifierItem";
constexpr const char* item_interface = "org.kde.StatusNotifierItem";
constexpr const char* menu_path = "/MenuBar";
constexpr const char* menu_interface = "com.canonical.dbusmenu";
// The error a menu call gets when it names an item the menu doesn't have.
constexpr const char* invalid_args = "org.freedesktop.DBus.Error.InvalidArgs";
// Every call the icon makes; the notification area answers at once or not at all.
constexpr std::uint64_t call_timeout_usec = 5'000'000;

using dbus::BusError;

// sd-bus reports failures as negative errno values; the sign is dropped so the same helper also
// takes a positive errno.
Error errno_error(int r, std::string what) {
    return Error::from_errno(r < 0 ? -r : r).context(std::move(what));
}

// No watcher, or none that can be started: the desktop has no notification area.
bool watcher_missing(const sd_bus_error* error) {
    // Both names mean the bus found no owner for the watcher and could not start one.
    return sd_bus_error_has_name(error, "org.freedesktop.DBus.Error.ServiceUnknown") ||
           sd_bus_error_has_name(error, "org.freedesktop.DBus.Error.NameHasNoOwner");
}

// A watcher that exists but never replied, told apart so the reason says it doesn't answer rather
// than that it is missing.
bool no_answer(const sd_bus_error* error) {
    return sd_bus_error_has_name(error, "org.freedesktop.DBus.Error.NoReply") ||
           sd_bus_error_has_name(error, "org.freedesktop.DBus.Error.Timeout");
}

// One wording for a missing watcher, shared by the property check in connect and by the
// registration reply.
std::string_view reason_of_missing_watcher() {
    return "no StatusNotifierWatcher on the session bus (the desktop shows no notification area)";
}

// A menu label as dbusmenu reads it: an underscore marks the access key, so a
// literal one is doubled.
std::string menu_label(std::string_view label) {
    // Each underscore is written twice, so "a_b" becomes "a__b" and shows as typed instead of
    // marking b as the access key.
    std::string out;
    for (char c : label) {
        out += c;
        if (c == '_') out += '_';
    }
    return out;
}

// Shared between the Icon the window holds and the bus thread, which captures its own share; it
// must be made with make_shared before start, since start calls shared_from_this.
class StatusNotifierItem final : public std::enable_shared_from_this<StatusNotifierItem> {
public:
    // Id, title, menu and handlers stay fixed from here on; the image and tooltip change later
    // under mutex_.
    explicit StatusNotifierItem(Options options)
        : id_(std::move(options.id)),
          title_(std::move(options.title)),
          menu_(std::move(options.menu)),
          handlers_(std::move(options.handlers)),
          image_(std::move(options.image)),
          tooltip_(std::move(options.tooltip)) {}

    // Runs when the last share goes, which may be on the bus thread itself; stop copes with that
    // by detaching instead of joining.
    ~StatusNotifierItem() { stop(); }

    StatusNotifierItem(const StatusNotifierItem&) = delete;
    StatusNotifierItem& operator=(const StatusNotifierItem&) = delete;

    // Starts the bus thread and waits until the watcher has taken the icon
    // (or the reason it can't).
    Result<void> start() {
        // A non-blocking eventfd: each wake adds one to its counter, and one read in wait drains
        // any number of wakes.
        wake_ = UniqueFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        if (!wake_) return fail_errno(errno, "can't make the tray thread's wake-up");
        // The bus thread fills this with the outcome of connecting and registering, before it
        // enters its loop.
        std::promise<Result<void>> started;
        auto outcome = started.get_future();
        // Taken before the thread starts, because the thread sets done_ as its last step.
        finished_ = done_.get_future();
        try {
            // The thread holds its own share of the item, so a detached thread still has
            // everything it uses until serve returns.
            thread_ = std::thread([self = shared_from_this(), started = std::move(started)]() mutable {
                self->serve(std::move(started));
                // Set only after serve has called close, so a ready future means the bus name is
                // released and the connection gone.
                self->done_.set_value();
            });
        } catch (const std::system_error& e) {
            // Starting a std::thread reports failure by throwing system_error.
            return fail(fmt::format("can't start the tray thread: {}", e.what()));
        }
        // Blocks until the bus thread has connected and the watcher has answered, or either has
        // failed.
        auto result = outcome.get();
        // A failed start has already closed the connection and is about to return, so joining here
        // is short and leaves no running thread.
        if (!result) thread_.join();  // it has ended already
        return result;
    }

    // Asks the bus thread to end. One that sees it as it waits leaves the bus
    // before this returns; one busy with a call (a handler that doesn't
    // return, a huge request) isn't waited for beyond `stop_wait`: it holds
    // its own share of the item, and leaves the bus when the call is done.
    void stop() {
        // The flag is set before the wake, so the loop sees it when the eventfd rouses it from
        // poll.
        stopping_.store(true);
        wake();
        // Not joinable after a failed start was joined, or after an earlier stop joined or
        // detached it.
        if (!thread_.joinable()) return;
        // A thread can't join itself, and a thread still busy after stop_wait (two seconds) is
        // detached rather than waited for; it leaves the bus when its call returns.
        if (thread_.get_id() != std::this_thread::get_id() &&
            finished_.wait_for(stop_wait) == std::future_status::ready) {
            thread_.join();
        } else {
            thread_.detach();
        }
    }

    // Copies the image under the lock and marks it changed; the bus thread then sends NewIcon, and
    // the area reads IconPixmap under the same lock.
    Result<void> set_image(const Image& image) {
        // ended_ is set once the loop or close has finished, so no change is queued for a
        // connection that will never send it.
        if (ended_.load()) return fail("the notification area's connection has ended");
        {
            std::lock_guard lock(mutex_);
            image_ = image;
            image_changed_ = true;
        }
        wake();
        return {};
    }

    // Same as set_image, for the text the ToolTip property returns and NewToolTip announces.
    Result<void> set_tooltip(std::string_view text) {
        if (ended_.load()) return fail("the notification area's connection has ended");
        {
            std::lock_guard lock(mutex_);
            tooltip_ = std::string(text);
            tooltip_changed_ = true;
        }
        wake();
        return {};
    }

private:
    // Adds one to the eventfd counter. Nothing is written if the eventfd couldn't be made, and a
    // failed write is ignored.
    void wake() {
        const std::uint64_t one = 1;
        if (wake_) (void)!write(wake_.get(), &one, sizeof one);
    }

    // ------------------------------------------------------------ the bus thread

    void serve(std::promise<Result<void>> started) {
        // Connects, registers, reports the outcome through `started`, and only on success serves
        // calls until stopped; close runs on both paths.
        thread_name::set_current("quillory-tray");
        auto up = connect();
        // Registration is tried only on a connection that got its name and objects.
        if (up) up = await_registration();
        // The outcome is read before it is moved into the promise.
        const bool ok = up.has_value();
        started.set_value(std::move(up));
        // A failed start still releases the name and closes the connection here, on the thread
        // that owns it.
        if (!ok) {
            close();
            return;
        }
        loop();
        close();
    }

    // Opens the user's session bus, takes a bus name, offers the item and the menu, follows the
    // watcher's owner, then checks that a host shows icons; a failure at any step ends the start.
    Result<void> connect() {
        sd_bus* raw = nullptr;
        if (int r = sd_bus_open_user(&raw); r < 0) return fail(errno_error(r, "can't reach the session bus"));
        bus_.reset(raw);
        // Bounds the synchronous property read below and any other call without a timeout of its
        // own.
        sd_bus_set_method_call_timeout(bus_.get(), call_timeout_usec);

        // Counts items across the process, so each item gets a bus name of its own; the second
        // icon of process 4242 takes org.kde.StatusNotifierItem-4242-2.
        static std::atomic<unsigned> instances{0};
        name_ = fmt::format("org.kde.StatusNotifierItem-{}-{}", getpid(), ++instances);
        if (int r = sd_bus_request_name(bus_.get(), name_.c_str(), 0); r < 0) {
            return fail(errno_error(r, fmt::format("can't take the bus name {}", name_)));
        }
        // The objects are offered before registering, because the watcher may read the icon's
        // properties before it answers.
        if (int r = add_objects(); r < 0) return fail(errno_error(r, "can't offer the icon on the session bus"));

        // A watcher that comes back (the panel restarted) is told about the icon again.
        const std::string rule = fmt::format(
            "type='signal',sender='{0}',path='/org/freedesktop/DBus',interface='{0}',member='NameOwnerChanged',"
            "arg0='{1}'",
            bus_service, watcher_name);
        // The match's slot is kept in slots_, so close can remove it before the bus goes.
        sd_bus_slot* slot = nullptr;
        if (int r = sd_bus_add_match(bus_.get(), &slot, rule.c_str(), on_watcher_owner, this); r < 0) {
            return fail(errno_error(r, "can't follow the notification area on the session bus"));
        }
        slots_.emplace_back(slot);

        // A watcher without a host shows nothing: the window would hide into nowhere.
        BusError error;
        // The property read fills this int through the 'b' type: nonzero when a host is
        // registered.
        int host = 0;
        // A synchronous read under the connection's five-second call timeout.
        int r = sd_bus_get_property_trivial(bus_.get(), watcher_name, watcher_path, watcher_name,
                                            "IsStatusNotifierHostRegistered", &error.error, 'b', &host);
        // A missing watcher and a silent one both end the start; any other error, such as an
        // unknown property, lets the registration decide.
        if (r < 0) {
            if (watcher_missing(&error.error)) return fail(std::string(reason_of_missing_watcher()));
            if (no_answer(&error.error)) {
                return fail(fmt::format("the StatusNotifierWatcher doesn't answer: {}", error.text()));
            }
            // A watcher without the property: go on and let it decide.
        } else if (!host) {
            return fail("the StatusNotifierWatcher has no notification area showing icons (no host)");
        }
        return {};
    }

    // Registers the item and menu tables with this object as the userdata each callback receives;
    // each slot is kept so close can remove it.
    int add_objects() {
        sd_bus_slot* slot = nullptr;
        int r = sd_bus_add_object_vtable(bus_.get(), &slot, item_path, item_interface, item_vtable, this);
        if (r < 0) return r;
        slots_.emplace_back(slot);
        r = sd_bus_add_object_vtable(bus_.get(), &slot, menu_path, menu_interface, menu_vtable, this);
        if (r < 0) return r;
        slots_.emplace_back(slot);
        return 0;
    }

    // Registers with the watcher, serving calls meanwhile: a watcher may read
    // the icon's properties before it answers.
    Result<void> await_registration() {
        // The reply callback fills this local through registration_answer_, which points at it
        // only while this function runs.
        std::optional<Result<void>> answer;
        if (int r = register_with_watcher(&answer); r < 0) {
            return fail(errno_error(r, "can't ask the StatusNotifierWatcher to show the icon"));
        }
        // sd_bus_process returns more than zero while it has work; at zero the thread sleeps in
        // sd_bus_wait, which also wakes for the call's own timeout, so a silent watcher ends with
        // a NoReply error.
        while (!answer) {
            int r = sd_bus_process(bus_.get(), nullptr);
            if (r > 0) continue;
            if (r >= 0) r = sd_bus_wait(bus_.get(), UINT64_MAX);
            // An interrupted wait is retried; any other error ends the start.
            if (r < 0 && r != -EINTR) {
                // The pointer is cleared before returning, since `answer` goes out of scope with
                // this frame.
                registration_answer_ = nullptr;
                return fail(errno_error(r, "the session bus connection failed"));
            }
        }
        return std::move(*answer);
    }

    // Sends RegisterStatusNotifierItem; `answer` (when given) receives the outcome.
    int register_with_watcher(std::optional<Result<void>>* answer) {
        // Used for the first registration, with an answer to fill, and again whenever the watcher
        // comes back, with none.
        sd_bus_message* raw = nullptr;
        int r = sd_bus_message_new_method_call(bus_.get(), &raw, watcher_name, watcher_path, watcher_name,
                                               "RegisterStatusNotifierItem");
        if (r < 0) return r;
        dbus::Message call(raw);
        if ((r = sd_bus_message_append(call.get(), "s", name_.c_str())) < 0) return r;
        // Set before the call is queued, so the reply callback always finds the right target.
        registration_answer_ = answer;
        sd_bus_slot* slot = nullptr;
        r = sd_bus_call_async(bus_.get(), &slot, call.get(), on_registered, this, call_timeout_usec);
        if (r < 0) return r;
        // The pending call's slot is kept so close can drop it with the rest.
        registration_.reset(slot);
        return 0;
    }

    // Sorts a failed reply into a missing watcher, a silent one, or a refusal; an empty outcome
    // means the watcher took the icon.
    static int on_registered(sd_bus_message* reply, void* userdata, sd_bus_error*) {
        auto* self = static_cast<StatusNotifierItem*>(userdata);
        Result<void> outcome;
        if (const sd_bus_error* error = sd_bus_message_get_error(reply)) {
            // An error may come with only a name; that stands in as its text.
            const char* text = error->message ? error->message : error->name;
            if (watcher_missing(error)) {
                outcome = fail(std::string(reason_of_missing_watcher()));
            } else if (no_answer(error)) {
                outcome = fail(fmt::format("the StatusNotifierWatcher doesn't answer: {}", text));
            } else {
                outcome = fail(fmt::format("the StatusNotifierWatcher refused the icon: {}", text));
            }
        }
        // During the first registration the outcome goes to await_registration; after that, a
        // failed re-registration is only logged.
        if (self->registration_answer_) {
            *self->registration_answer_ = std::move(outcome);
            self->registration_answer_ = nullptr;
        } else if (!outcome) {
            QLOG_WARN(log_target, fmt::format("the tray icon can't come back: {}", outcome.error().joined()));
        }
        return 0;
    }

    // Reads NameOwnerChanged's arguments (name, old owner, new owner); an empty new owner means
    // the watcher left.
    static int on_watcher_owner(sd_bus_message* message, void* userdata, sd_bus_error*) {
        auto* self = static_cast<StatusNotifierItem*>(userdata);
        const char* name = nullptr;
        const char* old_owner = nullptr;
        const char* new_owner = nullptr;
        // A signal that doesn't read as three strings is passed over.
        if (sd_bus_message_read(message, "sss", &name, &old_owner, &new_owner) < 0) return 0;
        if (!new_owner || !*new_owner) {
            QLOG_INFO(log_target, "the notification area went away; the icon comes back with it");
            return 0;
        }
        QLOG_INFO(log_target, "the notification area is back; showing the icon again");
        // The new watcher knows nothing of the icon, so it is registered again, with no answer to
        // wait for.
        if (int r = self->register_with_watcher(nullptr); r < 0) {
            QLOG_WARN(log_target, fmt::format("the tray icon can't come back: {}", Error::from_errno(-r).joined()));
        }
        return 0;
    }

    // Serves calls until sd_bus_process reports nothing more, then sends pending signals and
    // sleeps; messages already queued are always handled before a change is announced.
    void loop() {
        while (!stopping_.load()) {
            int r = sd_bus_process(bus_.get(), nullptr);
            if (r == 0) {
                emit_changes();
                r = wait();
            }
            // Any error from processing or waiting ends the loop, as does a stop.
            if (r < 0) {
                QLOG_WARN(log_target, fmt::format("the tray icon's bus connection ended: {}",
                                                  Error::from_errno(-r).joined()));
                break;
            }
        }
        // Set before on_gone, so from then on set_image and set_tooltip report the ended
        // connection.
        ended_.store(true);
        // on_gone reports only an end the main thread didn't ask for; a stop ends quietly.
        if (!stopping_.load()) (void)guarded([&] {
            if (handlers_.on_gone) handlers_.on_gone("the session bus ended its connection");
        });
    }

    // Sleeps until the bus has something, a timeout of sd-bus is due, or the
    // main thread left a change or asked to stop.
    int wait() {
        // Sleeps in poll on the bus descriptor, with the events sd-bus asks for, and on the
        // eventfd.
        const int events = sd_bus_get_events(bus_.get());
        if (events < 0) return events;
        std::uint64_t until = UINT64_MAX;
        // The timeout is an absolute CLOCK_MONOTONIC time in microseconds, or UINT64_MAX when
        // sd-bus has none pending.
        sd_bus_get_timeout(bus_.get(), &until);
        int timeout_ms = -1;
        if (until != UINT64_MAX) {
            timespec now{};
            clock_gettime(CLOCK_MONOTONIC, &now);
            const std::uint64_t now_usec = static_cast<std::uint64_t>(now.tv_sec) * 1'000'000 + now.tv_nsec / 1000;
            // Rounded up to whole milliseconds and capped at one minute: 1500 µs left gives (1500
            // + 999) / 1000 = 2 ms; a time already past gives 0.
            timeout_ms = until <= now_usec ? 0 : static_cast<int>(std::min<std::uint64_t>((until - now_usec + 999) / 1000, 60'000));
        }
        pollfd fds[2] = {{sd_bus_get_fd(bus_.get()), static_cast<short>(events), 0}, {wake_.get(), POLLIN, 0}};
        int r = poll(fds, 2, timeout_ms);
        // An interrupted poll counts as an ordinary wake-up.
        if (r < 0 && errno != EINTR) return -errno;
        // The counter is drained, so the next poll sleeps until a new wake.
        if (fds[1].revents & POLLIN) {
            std::uint64_t count = 0;
            (void)!read(wake_.get(), &count, sizeof count);
        }
        return 0;
    }

    // Takes and clears both flags under the lock, then sends the signals without it; several
    // changes in a row come out as one signal.
    void emit_changes() {
        bool image = false;
        bool tooltip = false;
        {
            std::lock_guard lock(mutex_);
            image = std::exchange(image_changed_, false);
            tooltip = std::exchange(tooltip_changed_, false);
        }
        if (image) sd_bus_emit_signal(bus_.get(), item_path, item_interface, "NewIcon", "");
        if (tooltip) sd_bus_emit_signal(bus_.get(), item_path, item_interface, "NewToolTip", "");
        // Sent at once, because the thread may sleep in poll before anything else flushes the
        // connection.
        if (image || tooltip) sd_bus_flush(bus_.get());
    }

    // Drops the slots and the pending registration while the bus exists, then releases the name,
    // which tells a watcher the icon is gone.
    void close() {
        registration_.reset();
        slots_.clear();
        if (bus_) {
            // The name is empty when connect failed before taking it.
            if (!name_.empty()) sd_bus_release_name(bus_.get(), name_.c_str());
            bus_.reset();  // flushes, then closes
        }
        ended_.store(true);
    }

    // ------------------------------------------------------------ the item

    static StatusNotifierItem& of(void* userdata) { return *static_cast<StatusNotifierItem*>(userdata); }

    // Runs a handler; nothing thrown may cross sd-bus's C frames.
    template <class F>
    static int guarded(F&& body) {
        // Turns whatever a handler throws into a negative errno for sd-bus: -ENOMEM for bad_alloc,
        // -EIO for anything else.
        try {
            body();
            return 0;
        } catch (const std::bad_alloc&) {
            return -ENOMEM;
        } catch (...) {
            return -EIO;
        }
    }

    static int get_string(sd_bus_message* reply, const std::string& value) {
        return sd_bus_message_append(reply, "s", value.c_str());
    }

    // Writes an a(iiay): empty for no image, otherwise one entry of width, height and the ARGB
    // bytes; a 32 pixel icon sends 32, 32 and 4096 bytes.
    static int append_pixmaps(sd_bus_message* reply, const Image* image) {
        int r = sd_bus_message_open_container(reply, 'a', "(iiay)");
        if (r < 0) return r;
        if (image) {
            const int size = static_cast<int>(image->size());
            if ((r = sd_bus_message_open_container(reply, 'r', "iiay")) < 0) return r;
            if ((r = sd_bus_message_append(reply, "ii", size, size)) < 0) return r;
            if ((r = sd_bus_message_append_array(reply, 'y', image->bytes().data(), image->bytes().size())) < 0) {
                return r;
            }
            if ((r = sd_bus_message_close_container(reply)) < 0) return r;
        }
        return sd_bus_message_close_container(reply);
    }

    // One getter for every item property, chosen by name; only IconPixmap and ToolTip read state
    // that changes.
    static int property(sd_bus*, const char*, const char*, const char* name, sd_bus_message* reply, void* userdata,
                        sd_bus_error*) {
        StatusNotifierItem& self = of(userdata);
        const std::string_view which = name;
        if (which == "Category") return sd_bus_message_append(reply, "s", "ApplicationStatus");
        if (which == "Id") return get_string(reply, self.id_);
        if (which == "Title") return get_string(reply, self.title_);
        if (which == "Status") return sd_bus_message_append(reply, "s", "Active");
        if (which == "WindowId") return sd_bus_message_append(reply, "i", 0);
        if (which == "ItemIsMenu") return sd_bus_message_append(reply, "b", 0);
        if (which == "Menu") return sd_bus_message_append(reply, "o", menu_path);
        if (which == "IconPixmap") {
            // Held while the bytes are copied into the reply, since the main thread may replace
            // the image at the same time.
            std::lock_guard lock(self.mutex_);
            return append_pixmaps(reply, &self.image_);
        }
        if (which == "OverlayIconPixmap" || which == "AttentionIconPixmap") return append_pixmaps(reply, nullptr);
        if (which == "ToolTip") {
            std::string text;
            {
                std::lock_guard lock(self.mutex_);
                text = self.tooltip_;
            }
            // Icon name, icon pixmaps, title, description: the text is the title.
            int r = sd_bus_message_open_container(reply, 'r', "sa(iiay)ss");
            if (r < 0) return r;
            if ((r = sd_bus_message_append(reply, "s", "")) < 0) return r;
            if ((r = append_pixmaps(reply, nullptr)) < 0) return r;
            if ((r = sd_bus_message_append(reply, "ss", text.c_str(), "")) < 0) return r;
            return sd_bus_message_close_container(reply);
        }
        // IconName, OverlayIconName, AttentionIconName, AttentionMovieName, IconThemePath.
        return sd_bus_message_append(reply, "s", "");
    }

    // Each click method reports a release of the given button and then replies; while stopping,
    // the handler is skipped but the call is still answered.
    static int mouse(sd_bus_message* call, void* userdata, MouseButton button) {
        StatusNotifierItem& self = of(userdata);
        int r = guarded([&] {
            if (self.handlers_.on_icon_event && !self.stopping_.load()) {
                self.handlers_.on_icon_event({button, MouseAction::Up});
            }
        });
        // A handler that threw makes the method fail with the guarded errno, and no empty reply is
        // sent.
        if (r < 0) return r;
        return sd_bus_reply_method_return(call, "");
    }
    // A left click.
    static int activate(sd_bus_message* call, void* userdata, sd_bus_error*) {
        return mouse(call, userdata, MouseButton::Left);
    }
    // A middle click.
    static int secondary_activate(sd_bus_message* call, void* userdata, sd_bus_error*) {
        return mouse(call, userdata, MouseButton::Middle);
    }
    // A right click on an area that can't read the menu itself: the click is
    // reported; there is no menu of our own to pop up.
    static int context_menu(sd_bus_message* call, void* userdata, sd_bus_error*) {
        return mouse(call, userdata, MouseButton::Right);
    }
    // Scrolling over the icon is acknowledged and otherwise ignored.
    static int scroll(sd_bus_message* call, void*, sd_bus_error*) {
        return sd_bus_reply_method_return(call, "");
    }

    // ------------------------------------------------------------ the menu
    // Item 0 is the root; the entries are 1, 2, … in order, and map back to
    // the caller's ids (a separator has none).

    const MenuEntry* entry(std::int32_t item) const {
        // Item n maps to menu_[n - 1]; item 1 is the first entry, and 0, negatives and numbers
        // past the end have no entry.
        if (item < 1 || static_cast<std::size_t>(item) > menu_.size()) return nullptr;
        return &menu_[static_cast<std::size_t>(item) - 1];
    }
    // Item 0 is the root, which exists even for an empty menu.
    bool exists(std::int32_t item) const { return item == 0 || entry(item); }

    // An empty name list asks for every property.
    static bool wanted(const std::vector<std::string>& names, std::string_view name) {
        return names.empty() || std::find(names.begin(), names.end(), name) != names.end();
    }

    using PropertyValue = std::variant<std::string, bool>;
    struct Property {
        const char* key;
        PropertyValue value;
    };

    // The dbusmenu properties of one item.
    std::vector<Property> properties_of(std::int32_t item) const {
        // Callers check exists first: an item without an entry would leave `e` null here.
        if (item == 0) return {{"children-display", std::string("submenu")}};
        const MenuEntry* e = entry(item);
        // A caller's id of 0 marks a separator, which gets no label.
        if (e->id == 0) return {{"type", std::string("separator")}, {"visible", true}};
        return {{"label", menu_label(e->label)}, {"enabled", true}, {"visible", true}};
    }

    static int append_value(sd_bus_message* m, const PropertyValue& value) {
        if (const auto* text = std::get_if<std::string>(&value)) return sd_bus_message_append(m, "v", "s", text->c_str());
        return sd_bus_message_append(m, "v", "b", static_cast<int>(std::get<bool>(value)));
    }

    // a{sv} of one item, limited to `names` when given.
    int append_properties(sd_bus_message* m, std::int32_t item, const std::vector<std::string>& names) const {
        // Only properties that are asked for are written; an empty dictionary is still a valid
        // reply.
        int r = sd_bus_message_open_container(m, 'a', "{sv}");
        if (r < 0) return r;
        for (const Property& property : properties_of(item)) {
            if (!wanted(names, property.key)) continue;
            if ((r = sd_bus_message_open_container(m, 'e', "sv")) < 0) return r;
            if ((r = sd_bus_message_append(m, "s", property.key)) < 0) return r;
            if ((r = append_value(m, property.value)) < 0) return r;
            if ((r = sd_bus_message_close_container(m)) < 0) return r;
        }
        return sd_bus_message_close_container(m);
    }

    // Builds the call's reply with `fill` and sends it.
    template <class Fill>
    static int reply_with(sd_bus_message* call, Fill&& fill) {
        // Builds the reply for `call` and sends it on the call's own connection; a failure while
        // filling is returned and nothing is sent.
        sd_bus_message* raw = nullptr;
        int r = sd_bus_message_new_method_return(call, &raw);
        if (r < 0) return r;
        dbus::Message reply(raw);
        if ((r = fill(reply.get())) < 0) return r;
        return sd_bus_send(nullptr, reply.get(), nullptr);
    }

    // (ia{sv}av) of one item and, `depth` levels down (-1: all), its children.
    int append_layout(sd_bus_message* m, std::int32_t item, int depth, const std::vector<std::string>& names) const {
        // Writes (id, properties, children). Only the root has children, written when depth isn't
        // 0; -1 counts down to -2 and stays nonzero, so every level is written.
        int r = sd_bus_message_open_container(m, 'r', "ia{sv}av");
        if (r < 0) return r;
        if ((r = sd_bus_message_append(m, "i", item)) < 0) return r;
        if ((r = append_properties(m, item, names)) < 0) return r;
        if ((r = sd_bus_message_open_container(m, 'a', "v")) < 0) return r;
        if (item == 0 && depth != 0) {
            for (std::size_t i = 1; i <= menu_.size(); ++i) {
                if ((r = sd_bus_message_open_container(m, 'v', "(ia{sv}av)")) < 0) return r;
                if ((r = append_layout(m, static_cast<std::int32_t>(i), depth - 1, names)) < 0) return r;
                if ((r = sd_bus_message_close_container(m)) < 0) return r;
            }
        }
        if ((r = sd_bus_message_close_container(m)) < 0) return r;
        return sd_bus_message_close_container(m);
    }

    // An `as` of property names, in one pass: names past the first
    // `max_property_names` are passed over, so a list as long as the bus
    // carries costs no more than reading its bytes.
    static int read_names(sd_bus_message* call, std::vector<std::string>& names) {
        // Every name is read so the message moves past the array, but only the first
        // max_property_names are kept.
        int r = sd_bus_message_enter_container(call, 'a', "s");
        if (r < 0) return r;
        const char* name = nullptr;
        while ((r = sd_bus_message_read_basic(call, 's', &name)) > 0) {
            if (names.size() == max_property_names) continue;
            if ((r = guarded([&] { names.emplace_back(name); })) < 0) return r;
        }
        if (r < 0) return r;
        return sd_bus_message_exit_container(call);
    }

    // The array's length is given in bytes, four per id.
    static int append_ids(sd_bus_message* m, const std::vector<std::int32_t>& ids) {
        return sd_bus_message_append_array(m, 'i', ids.data(), ids.size() * sizeof(std::int32_t));
    }

    // Reads parent, depth and names, refuses a parent that isn't an item, and replies with the
    // fixed layout revision and the layout.
    static int get_layout(sd_bus_message* call, void* userdata, sd_bus_error* error) {
        const StatusNotifierItem& self = of(userdata);
        std::int32_t parent = 0;
        std::int32_t depth = 0;
        int r = sd_bus_message_read(call, "ii", &parent, &depth);
        if (r < 0) return r;
        std::vector<std::string> names;
        if ((r = read_names(call, names)) < 0) return r;
        if (!self.exists(parent)) return sd_bus_error_setf(error, invalid_args, "no menu item %d", parent);
        return reply_with(call, [&](sd_bus_message* reply) {
            int r = sd_bus_message_append(reply, "u", layout_revision);
            return r < 0 ? r : self.append_layout(reply, parent, depth, names);
        });
    }

    // An `ai` argument.
    static int read_ids(sd_bus_message* call, std::vector<std::int32_t>& ids) {
        // The array's size comes back in bytes and is turned into a count of ids.
        const void* data = nullptr;
        std::size_t size = 0;
        int r = sd_bus_message_read_array(call, 'i', &data, &size);
        if (r < 0) return r;
        return guarded([&] {
            ids.resize(size / sizeof(std::int32_t));
            if (!ids.empty()) std::memcpy(ids.data(), data, ids.size() * sizeof(std::int32_t));
        });
    }

    // Answers never grow with the request: a reply larger than the bus
    // carries makes the bus end the connection, and the icon with it.

    // The items among `asked`, each once, in the order first asked.
    std::vector<std::int32_t> known_ids(const std::vector<std::int32_t>& asked) const {
        // Unknown ids and repeats are dropped, keeping first-asked order: with three entries, {2,
        // 0, 2, 9} gives {2, 0}. `seen` has room for every valid id, and exists guards each index.
        std::vector<bool> seen(menu_.size() + 1);
        std::vector<std::int32_t> ids;
        for (std::int32_t id : asked) {
            if (!exists(id) || seen[static_cast<std::size_t>(id)]) continue;
            seen[static_cast<std::size_t>(id)] = true;
            ids.push_back(id);
        }
        return ids;
    }

    // The ids among `asked` that name no item, each once, in ascending order,
    // and no more than `max_unknown_ids` of them.
    std::vector<std::int32_t> unknown_ids(std::vector<std::int32_t> asked) const {
        // With three entries, {7, 0, 7, -1, 2} keeps {7, 7, -1}, sorts it to {-1, 7, 7}, and
        // leaves {-1, 7}.
        std::erase_if(asked, [&](std::int32_t id) { return exists(id); });
        std::sort(asked.begin(), asked.end());
        asked.erase(std::unique(asked.begin(), asked.end()), asked.end());
        // Capped at 64, so the reply stays small however many bad ids arrive.
        if (asked.size() > max_unknown_ids) asked.resize(max_unknown_ids);
        return asked;
    }

    // Replies with the properties of the asked items: all of them, root included, when none are
    // named, otherwise each known id once; unknown ids are left out.
    static int get_group_properties(sd_bus_message* call, void* userdata, sd_bus_error*) {
        const StatusNotifierItem& self = of(userdata);
        std::vector<std::int32_t> asked;
        int r = read_ids(call, asked);
        if (r < 0) return r;
        std::vector<std::int32_t> ids;
        r = guarded([&] {
            if (asked.empty()) {
                // None named: all of them.
                for (std::size_t i = 0; i <= self.menu_.size(); ++i) ids.push_back(static_cast<std::int32_t>(i));
            } else {
                ids = self.known_ids(asked);
            }
        });
        if (r < 0) return r;
        std::vector<std::string> names;
        // Read after the ids, following the argument order in the call.
        if ((r = read_names(call, names)) < 0) return r;
        return reply_with(call, [&](sd_bus_message* reply) {
            int r = sd_bus_message_open_container(reply, 'a', "(ia{sv})");
            if (r < 0) return r;
            for (std::int32_t id : ids) {
                if ((r = sd_bus_message_open_container(reply, 'r', "ia{sv}")) < 0) return r;
                if ((r = sd_bus_message_append(reply, "i", id)) < 0) return r;
                if ((r = self.append_properties(reply, id, names)) < 0) return r;
                if ((r = sd_bus_message_close_container(reply)) < 0) return r;
            }
            return sd_bus_message_close_container(reply);
        });
    }

    // The (item, text) arguments of GetProperty and Event; an unknown item is the caller's error.
    static int read_item_and_text(sd_bus_message* call, const StatusNotifierItem& self, sd_bus_error* error,
                                  std::int32_t& id, const char*& text) {
        // Reads the item id and a string; an unknown item fails the call with InvalidArgs before
        // anything else happens.
        int r = sd_bus_message_read(call, "is", &id, &text);
        if (r < 0) return r;
        if (!self.exists(id)) return sd_bus_error_setf(error, invalid_args, "no menu item %d", id);
        return 0;
    }

    // Replies with the one property of an item whose key matches the name, or InvalidArgs when the
    // item lacks it.
    static int get_property(sd_bus_message* call, void* userdata, sd_bus_error* error) {
        const StatusNotifierItem& self = of(userdata);
        std::int32_t id = 0;
        const char* name = nullptr;
        if (int r = read_item_and_text(call, self, error, id, name); r < 0) return r;
        for (const Property& property : self.properties_of(id)) {
            if (property.key != std::string_view(name)) continue;
            return reply_with(call, [&](sd_bus_message* reply) { return append_value(reply, property.value); });
        }
        return sd_bus_error_setf(error, invalid_args, "menu item %d has no property %s", id, name);
    }

    // "clicked" on an entry runs the menu handler; other events (hovered,
    // opened, closed) change nothing here.
    int event(std::int32_t id, std::string_view kind) const {
        // Only "clicked" on a real entry reaches the handler; a separator's id 0 is never
        // reported.
        const MenuEntry* e = entry(id);
        if (kind != "clicked" || !e || e->id == 0) return 0;
        return guarded([&] {
            if (handlers_.on_menu_event && !stopping_.load()) handlers_.on_menu_event(e->id);
        });
    }

    // Reads the id and event kind; the call's data and timestamp are not read.
    static int on_event(sd_bus_message* call, void* userdata, sd_bus_error* error) {
        const StatusNotifierItem& self = of(userdata);
        std::int32_t id = 0;
        const char* kind = nullptr;
        int r = read_item_and_text(call, self, error, id, kind);
        if (r < 0) return r;
        if ((r = self.event(id, kind)) < 0) return r;
        return sd_bus_reply_method_return(call, "");
    }

    // Each item's click counts once per group: a panel sends one, and a
    // group of a million must not queue a million commands.
    static int on_event_group(sd_bus_message* call, void* userdata, sd_bus_error*) {
        // Three clicks on item 1 in one group run the handler once; unknown ids are gathered and
        // returned, deduplicated and capped.
        const StatusNotifierItem& self = of(userdata);
        int r = sd_bus_message_enter_container(call, 'a', "(isvu)");
        if (r < 0) return r;
        std::vector<std::int32_t> unknown;
        std::vector<bool> handled(self.menu_.size() + 1);
        while ((r = sd_bus_message_enter_container(call, 'r', "isvu")) > 0) {
            std::int32_t id = 0;
            const char* kind = nullptr;
            if ((r = sd_bus_message_read(call, "is", &id, &kind)) < 0) return r;
            // Each event's data and timestamp are skipped without being read.
            if ((r = sd_bus_message_skip(call, "vu")) < 0) return r;
            if ((r = sd_bus_message_exit_container(call)) < 0) return r;
            if (!self.exists(id)) {
                // Only in-range ids index `handled`; unknown ones go to the error list.
                if ((r = guarded([&] { unknown.push_back(id); })) < 0) return r;
                continue;
            }
            if (std::string_view(kind) != "clicked" || handled[static_cast<std::size_t>(id)]) continue;
            handled[static_cast<std::size_t>(id)] = true;
            if ((r = self.event(id, kind)) < 0) return r;
        }
        if (r < 0) return r;
        // Dedup, sort and cap are done inside guarded, since they can allocate.
        if ((r = guarded([&] { unknown = self.unknown_ids(std::move(unknown)); })) < 0) return r;
        return reply_with(call, [&](sd_bus_message* reply) { return append_ids(reply, unknown); });
    }

    // The menu never changes, so nothing needs refreshing before it shows.
    static int about_to_show(sd_bus_message* call, void* userdata, sd_bus_error* error) {
        // Replies false, meaning the area has nothing to fetch again, for any existing item.
        std::int32_t id = 0;
        int r = sd_bus_message_read(call, "i", &id);
        if (r < 0) return r;
        if (!of(userdata).exists(id)) return sd_bus_error_setf(error, invalid_args, "no menu item %d", id);
        return sd_bus_reply_method_return(call, "b", 0);
    }

    // Replies with an empty needs-update array, then the unknown ids among those asked.
    static int about_to_show_group(sd_bus_message* call, void* userdata, sd_bus_error*) {
        const StatusNotifierItem& self = of(userdata);
        std::vector<std::int32_t> unknown;
        int r = read_ids(call, unknown);
        if (r < 0) return r;
        if ((r = guarded([&] { unknown = self.unknown_ids(std::move(unknown)); })) < 0) return r;
        return reply_with(call, [&](sd_bus_message* reply) {
            int r = append_ids(reply, {});  // nothing needs refreshing
            return r < 0 ? r : append_ids(reply, unknown);
        });
    }

    // Fixed answers for the menu object: dbusmenu version 3, left-to-right text, normal status.
    static int menu_property(sd_bus*, const char*, const char*, const char* name, sd_bus_message* reply, void*,
                             sd_bus_error*) {
        const std::string_view which = name;
        if (which == "Version") return sd_bus_message_append(reply, "u", 3u);
        if (which == "TextDirection") return sd_bus_message_append(reply, "s", "ltr");
        if (which == "Status") return sd_bus_message_append(reply, "s", "normal");
        // IconThemePath is an empty string array.
        return sd_bus_message_append_strv(reply, nullptr);  // IconThemePath
    }

    // A single revision for the whole run, since the menu never changes.
    static constexpr std::uint32_t layout_revision = 1;
    static constexpr std::size_t max_unknown_ids = 64;
    // An item has five properties at most, and dbusmenu names about a dozen.
    static constexpr std::size_t max_property_names = 32;
    // How long a drop waits for the bus thread to leave the bus.
    static constexpr std::chrono::seconds stop_wait{2};

    // Defined after the class; they name its static callbacks.
    static const sd_bus_vtable item_vtable[];
    static const sd_bus_vtable menu_vtable[];

    // Const and set before the thread starts, so the bus thread reads them without the lock.
    const std::string id_;
    const std::string title_;
    const std::vector<MenuEntry> menu_;
    const Handlers handlers_;

    std::mutex mutex_;  // the image, the tooltip and what changed of them
    Image image_;
    std::string tooltip_;
    bool image_changed_ = false;
    bool tooltip_changed_ = false;

    // Read by the loop and by the handler wrappers; set by stop from the main thread.
    std::atomic<bool> stopping_{false};
    // Set by the bus thread as it ends; set_image and set_tooltip refuse once it is true.
    std::atomic<bool> ended_{false};
    UniqueFd wake_;  // an eventfd: a change or the stop
    std::thread thread_;
    std::promise<void> done_;      // set by the bus thread as it ends
    std::future<void> finished_;  // of `done_`

    // The bus thread's own.
    dbus::Bus bus_;
    // Empty until connect has taken the name; close releases it only when set.
    std::string name_;
    std::vector<dbus::Slot> slots_;
    dbus::Slot registration_;
    // Points at await_registration's local only while it waits; null otherwise.
    std::optional<Result<void>>* registration_answer_ = nullptr;
};

// IconPixmap and ToolTip are the only properties without the const flag, since they change and are
// announced by NewIcon and NewToolTip.
const sd_bus_vtable StatusNotifierItem::item_vtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("Category", "s", property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Id", "s", property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Title", "s", property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Status", "s", property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("WindowId", "i", property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("IconThemePath", "s", property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("ItemIsMenu", "b", property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Menu", "o", property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("IconName", "s", property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("IconPixmap", "a(iiay)", property, 0, 0),
    SD_BUS_PROPERTY("OverlayIconName", "s", property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("OverlayIconPixmap", "a(iiay)", property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("AttentionIconName", "s", property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("AttentionIconPixmap", "a(iiay)", property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("AttentionMovieName", "s", property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("ToolTip", "(sa(iiay)ss)", property, 0, 0),
    SD_BUS_METHOD_WITH_ARGS("ContextMenu", SD_BUS_ARGS("i", x, "i", y), SD_BUS_NO_RESULT, context_menu, 0),
    SD_BUS_METHOD_WITH_ARGS("Activate", SD_BUS_ARGS("i", x, "i", y), SD_BUS_NO_RESULT, activate, 0),
    SD_BUS_METHOD_WITH_ARGS("SecondaryActivate", SD_BUS_ARGS("i", x, "i", y), SD_BUS_NO_RESULT, secondary_activate, 0),
    SD_BUS_METHOD_WITH_ARGS("Scroll", SD_BUS_ARGS("i", delta, "s", orientation), SD_BUS_NO_RESULT, scroll, 0),
    SD_BUS_SIGNAL("NewTitle", "", 0),
    SD_BUS_SIGNAL("NewIcon", "", 0),
    SD_BUS_SIGNAL("NewAttentionIcon", "", 0),
    SD_BUS_SIGNAL("NewOverlayIcon", "", 0),
    SD_BUS_SIGNAL("NewToolTip", "", 0),
    SD_BUS_SIGNAL_WITH_ARGS("NewStatus", SD_BUS_ARGS("s", status), 0),
    SD_BUS_VTABLE_END,
};

// The menu interface: fixed properties, the calls the area uses to read and click entries, and the
// signals it declares.
const sd_bus_vtable StatusNotifierItem::menu_vtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("Version", "u", menu_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("TextDirection", "s", menu_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Status", "s", menu_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("IconThemePath", "as", menu_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_METHOD_WITH_ARGS("GetLayout", SD_BUS_ARGS("i", parentId, "i", recursionDepth, "as", propertyNames),
                            SD_BUS_RESULT("u", revision, "(ia{sv}av)", layout), get_layout, 0),
    SD_BUS_METHOD_WITH_ARGS("GetGroupProperties", SD_BUS_ARGS("ai", ids, "as", propertyNames),
                            SD_BUS_RESULT("a(ia{sv})", properties), get_group_properties, 0),
    SD_BUS_METHOD_WITH_ARGS("GetProperty", SD_BUS_ARGS("i", id, "s", name), SD_BUS_RESULT("v", value), get_property,
                            0),
    SD_BUS_METHOD_WITH_ARGS("Event", SD_BUS_ARGS("i", id, "s", eventId, "v", data, "u", timestamp), SD_BUS_NO_RESULT,
                            on_event, 0),
    SD_BUS_METHOD_WITH_ARGS("EventGroup", SD_BUS_ARGS("a(isvu)", events), SD_BUS_RESULT("ai", idErrors),
                            on_event_group, 0),
    SD_BUS_METHOD_WITH_ARGS("AboutToShow", SD_BUS_ARGS("i", id), SD_BUS_RESULT("b", needUpdate), about_to_show, 0),
    SD_BUS_METHOD_WITH_ARGS("AboutToShowGroup", SD_BUS_ARGS("ai", ids),
                            SD_BUS_RESULT("ai", updatesNeeded, "ai", idErrors), about_to_show_group, 0),
    SD_BUS_SIGNAL_WITH_ARGS("ItemsPropertiesUpdated",
                            SD_BUS_ARGS("a(ia{sv})", updatedProps, "a(ias)", removedProps), 0),
    SD_BUS_SIGNAL_WITH_ARGS("LayoutUpdated", SD_BUS_ARGS("u", revision, "i", parent), 0),
    SD_BUS_SIGNAL_WITH_ARGS("ItemActivationRequested", SD_BUS_ARGS("i", id, "u", timestamp), 0),
    SD_BUS_VTABLE_END,
};

// What the window holds; dropping it stops the bus thread.
class Icon final : public TrayIcon {
public:
    explicit Icon(std::shared_ptr<StatusNotifierItem> item) : item_(std::move(item)) {}
    // Stopping here doesn't free the item: a detached bus thread keeps its own share until it has
    // left the bus.
    ~Icon() override { item_->stop(); }
    Icon(const Icon&) = delete;
    Icon& operator=(const Icon&) = delete;

    Result<void> set_image(const Image& image) override { return item_->set_image(image); }
    Result<void> set_tooltip(std::string_view text) override { return item_->set_tooltip(text); }

private:
    std::shared_ptr<StatusNotifierItem> item_;
};

}  // namespace

// The item is made shared before start, which needs shared_from_this; a failed start drops the
// item after its thread has ended.
Result<std::unique_ptr<TrayIcon>> create(Options options) {
    auto item = std::make_shared<StatusNotifierItem>(std::move(options));
    // On failure, the start's error is passed on as it is.
    if (auto started = item->start(); !started) return std::unexpected(std::move(started.error()));
    return std::make_unique<Icon>(std::move(item));
}

}  // namespace quillory::tray
