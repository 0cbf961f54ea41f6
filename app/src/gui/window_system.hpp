#pragma once
// Where the window's loop meets its window system in ways the systems don't
// share: how the loop sleeps, how other threads wake it, and what becomes of
// it when the display server goes away. The toolkit calls these on its loop's
// thread (`wake` from any thread), after glfwInit.
//
// X: Xlib ends the process when the server goes away, from whichever thread
// meets it first, with threads still running (two threads ending it at once
// crashed it). Here the connection GLFW holds is marked lost instead, and the
// loop ends the window as Quit does; nothing may touch that connection again,
// nor the OpenGL context that lived on it. Only the loop's thread uses the
// connection: other threads wake the loop through a descriptor of its own
// instead of an X event, so the loss is met there, never by a waking thread
// (which could leave the loop waiting on a server that is gone).
// Windows: GLFW's own wait and empty event; the display doesn't go away.

#include <chrono>
#include <optional>
#include <string>

#include "quillory/core/error.hpp"

namespace quillory::gui::window_system {

// Takes charge of the connection GLFW opened. Fails with the system's reason.
Result<void> start();
// Before glfwTerminate: the connection is GLFW's to close again.
void stop();

// Any thread, between `start` and `stop`.
void wake();
// Sleeps until input, a `wake` or the end of `timeout` (none: no limit).
void wait(std::optional<std::chrono::steady_clock::duration> timeout);

// The display server ("the X server :0"), once the connection to it is lost.
std::optional<std::string> lost();

// Held around the calls GLFW can't come back from on a lost connection
// (making, showing and restoring the window wait for the server and would
// wait for ever): a loss meanwhile ends the process as Xlib does by default.
class ExitOnLoss {
public:
    ExitOnLoss();
    ~ExitOnLoss();
    ExitOnLoss(const ExitOnLoss&) = delete;
    ExitOnLoss& operator=(const ExitOnLoss&) = delete;
};

}  // namespace quillory::gui::window_system
