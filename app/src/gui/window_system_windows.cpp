/*
 * On Windows these window-system hooks are thin: GLFW's own blocking wait and empty-event post do
 * the waiting and waking, and a lost connection is never reported.
 */
#include "gui/window_system.hpp"

#include <GLFW/glfw3.h>

namespace quillory::gui::window_system {

Result<void> start() { return {}; }

void stop() {}

void wake() { glfwPostEmptyEvent(); }

void wait(std::optional<std::chrono::steady_clock::duration> timeout) {
    if (timeout) {
        glfwWaitEventsTimeout(std::chrono::duration<double>(*timeout).count());
    } else {
        glfwWaitEvents();
    }
}

std::optional<std::string> lost() { return std::nullopt; }

ExitOnLoss::ExitOnLoss() = default;

ExitOnLoss::~ExitOnLoss() = default;

}  // namespace quillory::gui::window_system
