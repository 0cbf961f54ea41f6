#pragma once
// The system's requests to stop the program (SIGINT, SIGTERM on Linux) end
// the window the way "Quit" in the tray menu does, so the shutdown steps run:
// devices are told goodbye, the server stops, the settings and guard are
// released.
//
//   auto signals = QuitSignals::install(context.waker());   // while the window runs
//
// Linux: the handler only writes the signal's number to a pipe (all a signal
// handler may safely do); the thread "quillory-signals" reads it and asks the
// toolkit to quit through the waker.

#include <memory>

#include "gui/toolkit.hpp"
#include "quillory/core/error.hpp"

namespace quillory::gui {

class QuitSignals {
public:
    // One at a time. Fails with the system's reason when the handlers can't be set.
    static Result<std::unique_ptr<QuitSignals>> install(std::shared_ptr<Waker> waker);
    // The signals' earlier handling comes back (a second Ctrl+C during the
    // shutdown then ends the program at once).
    virtual ~QuitSignals() = default;

protected:
    QuitSignals() = default;
};

}  // namespace quillory::gui
