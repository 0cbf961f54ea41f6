/*
 * Finds an adb to use: adb::find first, then the system file chooser, whose pick is checked by
 * probing it. SearchState reports when the chooser opens and closes so the window knows the search
 * is only waiting for the user. choose_adb_thread runs any such work, sends its single result and
 * wakes the window.
 */
#include "gui/adb_choice.hpp"

#include <fmt/format.h>

#include "gui/file_dialog.hpp"
#include "gui/toolkit.hpp"
#include "quillory/core/native_text.hpp"
#include "quillory/server/adb.hpp"

namespace quillory::gui {

AdbChoice check_adb(const std::filesystem::path& file) {
    // A relative path is refused before anything is run.
    if (!file.is_absolute()) return {AdbChoice::Failed{fmt::format("{}: that isn't a full path", native_text::to_utf8(file))}};
    auto described = adb::probe(file);
    if (!described) return {AdbChoice::Failed{fmt::format("{}: {}", native_text::to_utf8(file), described.error())}};
    return {AdbChoice::Chosen{file, std::move(*described)}};
}

void SearchState::asking_user(bool asking) {
    asking_.store(asking, std::memory_order_release);
    // This release store pairs with the acquire load in the window's getter.
    if (!asking) waker_->request_repaint();  // the pick is being tried: under way again
}

AdbChoice choose_adb(SearchState* state) {
    if (auto found = adb::find()) return {AdbChoice::Chosen{std::move(found->first), std::move(found->second)}};
    const file_dialog::Request request{
        .title = fmt::format("Choose {} (in Android's platform-tools folder)", adb::executable_name),
        .filter_name = "adb",
        .pattern = adb::executable_name,
    };
    if (state) state->asking_user(true);
    file_dialog::Outcome outcome = file_dialog::choose_file(request);
    // Runs after choose_file returns, whatever the outcome, so the window never stays in the
    // asking state.
    if (state) state->asking_user(false);
    if (auto* picked = std::get_if<file_dialog::Picked>(&outcome)) return check_adb(picked->path);
    if (auto* failed = std::get_if<file_dialog::Failed>(&outcome)) return {AdbChoice::Failed{std::move(failed->text)}};
    if (std::holds_alternative<file_dialog::Unavailable>(outcome)) return {AdbChoice::NoChooser{}};
    // Any remaining outcome counts as the user cancelling.
    return {AdbChoice::Cancelled{}};
}

void choose_adb_thread(Sender<AdbChoice> sender, std::shared_ptr<Waker> waker, const std::function<AdbChoice()>& work) {
    (void)sender.send(work());
    waker->request_repaint();
}

}  // namespace quillory::gui
