#pragma once
// Finding an adb the user already has: the usual places first, then the
// system's file chooser, each candidate tried by running it. The work runs
// on a worker thread and ends in exactly one `AdbChoice` for the window.

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <variant>

#include "quillory/core/channel.hpp"

namespace quillory::gui {

class Waker;

// The one result of a search for an installed adb.
struct AdbChoice {
    struct Chosen {
        std::filesystem::path path;
        std::string description;  // "adb 1.0.41 …"
    };
    struct Cancelled {};
    struct Failed {
        std::string text;
    };
    // No file chooser on this system: the user types the path instead.
    struct NoChooser {};
    std::variant<Chosen, Cancelled, Failed, NoChooser> value;
};

// What a search under way is doing, shared by its thread and the window:
// while the system's file chooser is open the search only waits for the
// user, and the window has nothing to animate.
class SearchState {
public:
    explicit SearchState(std::shared_ptr<Waker> waker) : waker_(std::move(waker)) {}
    // The chooser opened (true) or closed (false); a close wakes the window.
    void asking_user(bool asking);
    bool asking_user() const { return asking_.load(std::memory_order_acquire); }

private:
    std::atomic<bool> asking_{false};
    std::shared_ptr<Waker> waker_;
};

// A working adb in the usual places; else the file chooser's pick, probed.
// `state`, when given, hears when the chooser opens and closes.
AdbChoice choose_adb(SearchState* state = nullptr);
// A file the user named, probed: Chosen, or Failed with the file and the reason.
AdbChoice check_adb(const std::filesystem::path& file);

// The worker's body: runs `work`, sends its result (dropped when the window
// has gone) and wakes the window to take it.
void choose_adb_thread(Sender<AdbChoice> sender, std::shared_ptr<Waker> waker, const std::function<AdbChoice()>& work);

// The work an adb search runs on its thread; tests put their own here.
struct AdbSearch {
    std::function<AdbChoice(SearchState&)> find = [](SearchState& state) { return choose_adb(&state); };
    std::function<AdbChoice(const std::filesystem::path&)> check = check_adb;
};

}  // namespace quillory::gui
