#include "gui/quit_signals.hpp"

namespace quillory::gui {

namespace {

// The window program attaches to no console, so no console control event
// (Ctrl+C, Ctrl+Break) reaches it; the end of the session comes to the
// window itself.
class NoQuitSignals final : public QuitSignals {};

}  // namespace

Result<std::unique_ptr<QuitSignals>> QuitSignals::install(std::shared_ptr<Waker>) {
    return std::make_unique<NoQuitSignals>();
}

}  // namespace quillory::gui
