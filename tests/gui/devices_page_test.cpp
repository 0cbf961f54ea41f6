// The Devices page under Xvfb: the list with each device's state, renaming
// (Save, Enter, Escape, blanks) and forgetting with its confirmation, driven
// through the toolkit's input, and the commands that reach the service.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "harness.hpp"
#include "status_fixtures.hpp"

namespace quillory::test {
namespace {

using gui::ItemKind;
using gui::Page;
namespace colours = gui::colours;
using Command = service::ServiceCommand;

// The three devices take phone ids 7, 8 and 9 in list order, and the rows show in that order. Row
// index 1 is therefore Pixel Tablet with phone_id(8), which the rename and forget checks rely on.
status::ServiceStatus with_devices() {
    status::ServiceStatus s = listening();
    s.paired = {{"Galaxy Tab S9", phone_id(7)}, {"Pixel Tablet", phone_id(8)}, {"Old phone", phone_id(9)}};
    return s;
}

class DevicesPage : public Window {
protected:
    void open_devices(status::ServiceStatus s) { open({.status = std::move(s), .start = {.page = Page::Devices}}); }

    // The n-th button with this text, top to bottom.
    const gui::DrawnItem& button(const char* text, std::size_t n = 0) {
        // Collects matches in drawn order; if there are too few, EXPECT_GT records the failure and
        // found.at(n) then throws std::out_of_range.
        std::vector<const gui::DrawnItem*> found;
        for (const auto* b : h->all(ItemKind::Button)) {
            if (b->text == text) found.push_back(b);
        }
        EXPECT_GT(found.size(), n) << text;
        return *found.at(n);
    }

    // What sits in the row of the device named `name`.
    std::vector<std::string> row_of(const char* name) const {
        // With no such label the row comes back empty, so a comparison against the expected row
        // fails instead of crashing.
        const auto* label = h->find(ItemKind::Label, name);
        std::vector<std::string> row;
        if (!label) return row;
        for (const auto& item : h->drawn()) {
            // Items share the row when their vertical spans overlap. A label spanning y 100 to 120
            // and an item spanning 110 to 130 share it; an item spanning 120 to 140 does not,
            // because both comparisons are strict.
            const bool same_row = item.min.y < label->max.y && item.max.y > label->min.y;
            // Only items that start right of the name are kept, so the name itself is left out and
            // the row reads from left to right.
            if (same_row && item.min.x > label->max.x) row.push_back(item.text);
        }
        return row;
    }

    // The row index counts Rename buttons from the top starting at zero: 0 is Galaxy Tab S9, 1 is
    // Pixel Tablet and 2 is Old phone.
    void start_rename(std::size_t row) {
        click(button("Rename", row));
        h->frame();  // the field takes the keyboard
    }

    // A click, then the frames that show what it did (the table's columns
    // fit their new contents one frame later).
    void click(const gui::DrawnItem& item) {
        h->click(item);
        h->frame(2);
    }

    // The rename test expects exactly one command after Enter and again after Save, so each call
    // must give only what was sent since the previous call.
    std::vector<Command> sent() { return h->commands(); }
};

// With nothing paired, the page body is just a message and the pairing button. Clicking it both
// sends OpenPairing and switches the window to the Pair page.
TEST_F(DevicesPage, WithoutDevicesOnlyStartPairing) {
    status::ServiceStatus s = with_devices();
    s.paired.clear();
    ASSERT_NO_FATAL_FAILURE(open_devices(s));
    h->screenshot("devices-empty");
    std::vector<std::string> page;
    // Keeps items that start right of 190 pt and drops the page title, so the expected list covers
    // only the page body.
    for (const auto& item : h->drawn()) {
        if (item.min.x > gui::pt(190) && item.text != "Devices") page.push_back(item.text);
    }
    EXPECT_EQ(page, (std::vector<std::string>{"No paired devices.", "Start pairing"}));
    click(*h->find(ItemKind::Button, "Start pairing"));
    const auto commands = sent();
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<Command::OpenPairing>(commands[0].value));
    EXPECT_EQ(h->app().page, Page::Pair);
}

TEST_F(DevicesPage, EachRowShowsWhetherItsDeviceIsConnected) {
    // Runs once per transport because the label's text names the transport.
    for (auto transport : {engine::Transport::Usb, engine::Transport::Wifi}) {
        status::ServiceStatus s = with_devices();
        s.session = status::SessionStatus{"Pixel Tablet", std::nullopt, phone_id(8), transport};
        // The previous window is dropped before the next open.
        h.reset();  // one window at a time
        ASSERT_NO_FATAL_FAILURE(open_devices(s));
        const std::string connected = transport == engine::Transport::Usb ? "connected (USB)" : "connected (Wi-Fi)";
        h->screenshot("devices-" + connected);
        EXPECT_EQ(row_of("Galaxy Tab S9"), (std::vector<std::string>{"not connected", "Rename", "Forget…"}));
        EXPECT_EQ(row_of("Pixel Tablet"), (std::vector<std::string>{connected, "Rename", "Forget…"}));
        EXPECT_EQ(row_of("Old phone"), (std::vector<std::string>{"not connected", "Rename", "Forget…"}));
        // A connected row is green and a disconnected one grey; the connected device's name is
        // also drawn strong.
        EXPECT_EQ(h->find(ItemKind::Label, connected)->colour, colours::green);
        EXPECT_EQ(h->find(ItemKind::Label, "not connected")->colour, colours::grey);
        EXPECT_TRUE(h->find(ItemKind::Label, "Pixel Tablet")->strong);
        EXPECT_TRUE(h->shows("Forget deletes the device's key: it can't connect until it pairs again. Remove this PC "
                             "on the mobile device too (Forget in its list)."));
        EXPECT_TRUE(h->find(ItemKind::Label, "Forget")->strong);
        expect_readable(*h, connected);
    }
}

TEST_F(DevicesPage, RenameSendsTheTrimmedNameOnEnterOrSave) {
    ASSERT_NO_FATAL_FAILURE(open_devices(with_devices()));
    // Two frames before renaming give the table's columns time to settle, as with each click.
    h->frame(2);
    start_rename(1);
    const auto* field = h->all(ItemKind::TextField).at(0);
    EXPECT_EQ(field->text, "Pixel Tablet");  // the current name, ready to be replaced
    EXPECT_TRUE(field->selected);            // it has the keyboard
    EXPECT_TRUE(h->find(ItemKind::Label, "New name:"));
    h->screenshot("devices-renaming");
    expect_readable(*h, "devices-renaming");

    // Both leading and trailing blanks are trimmed: "  Studio Tablet  " reaches the service as
    // "Studio Tablet".
    h->type("  Studio Tablet  ");
    h->press(ImGuiKey_Enter);
    auto commands = sent();
    ASSERT_EQ(commands.size(), 1u);
    const auto* rename = std::get_if<Command::Rename>(&commands[0].value);
    ASSERT_NE(rename, nullptr);
    EXPECT_EQ(rename->phone_id, phone_id(8));
    EXPECT_EQ(rename->name, "Studio Tablet");
    // Out of rename mode, with the old name until the service publishes the new one.
    EXPECT_FALSE(h->app().renaming);
    EXPECT_TRUE(h->all(ItemKind::TextField).empty());
    EXPECT_TRUE(h->find(ItemKind::Label, "Pixel Tablet"));

    // This time Save sends the rename instead of Enter, on the last row, phone_id(9).
    start_rename(2);
    h->type("Desk phone");
    click(button("Save"));
    commands = sent();
    ASSERT_EQ(commands.size(), 1u);
    rename = std::get_if<Command::Rename>(&commands[0].value);
    ASSERT_NE(rename, nullptr);
    EXPECT_EQ(rename->phone_id, phone_id(9));
    EXPECT_EQ(rename->name, "Desk phone");
}

TEST_F(DevicesPage, BlankNamesLostFocusAndEscapeSendNothing) {
    ASSERT_NO_FATAL_FAILURE(open_devices(with_devices()));
    h->frame(2);

    // Blanks only: nothing is sent and the field stays open with them.
    start_rename(0);
    // A name of blanks alone trims to nothing, so neither Enter nor Save sends it. The field keeps
    // the blanks and renaming stays set.
    h->type("   ");
    h->press(ImGuiKey_Enter);
    EXPECT_TRUE(sent().empty());
    ASSERT_EQ(h->all(ItemKind::TextField).size(), 1u);
    EXPECT_EQ(h->all(ItemKind::TextField)[0]->text, "   ");
    click(button("Save"));
    EXPECT_TRUE(sent().empty());
    EXPECT_TRUE(h->app().renaming);

    // Clicking elsewhere takes the keyboard away without saving.
    start_rename(0);
    h->type("Tablet");
    // Losing focus neither saves nor closes: the field stays with its typed text but no longer has
    // the keyboard.
    click(*h->find(ItemKind::Label, "Old phone"));
    EXPECT_TRUE(sent().empty());
    ASSERT_EQ(h->all(ItemKind::TextField).size(), 1u);
    EXPECT_FALSE(h->all(ItemKind::TextField)[0]->selected);

    // Escape gives up the rename.
    click(*h->all(ItemKind::TextField)[0]);
    h->type("Other");
    h->press(ImGuiKey_Escape);
    EXPECT_TRUE(sent().empty());
    EXPECT_FALSE(h->app().renaming);
    EXPECT_TRUE(h->all(ItemKind::TextField).empty());
    EXPECT_TRUE(h->find(ItemKind::Label, "Galaxy Tab S9"));
}

// Starting a rename on another row drops the unsaved "Changed" without sending it. The field
// reopens with Old phone's current name, and Galaxy Tab S9 keeps its own.
TEST_F(DevicesPage, RenameOnAnotherDeviceMovesTheField) {
    ASSERT_NO_FATAL_FAILURE(open_devices(with_devices()));
    h->frame(2);
    start_rename(0);
    h->type("Changed");
    click(button("Rename", 2));
    h->frame();
    ASSERT_EQ(h->all(ItemKind::TextField).size(), 1u);
    EXPECT_EQ(h->all(ItemKind::TextField)[0]->text, "Old phone");
    EXPECT_TRUE(h->find(ItemKind::Label, "Galaxy Tab S9"));
    EXPECT_TRUE(sent().empty());
}

TEST_F(DevicesPage, ForgetAsksFirstAndOnlyOnce) {
    // While the question is open, the row's Rename and Forget… buttons give way to the question
    // and its two answers.
    const std::vector<std::string> asking{"not connected", "Remove its key?", "Forget", "Keep"};
    ASSERT_NO_FATAL_FAILURE(open_devices(with_devices()));
    h->frame(2);
    click(button("Forget…", 0));
    EXPECT_EQ(row_of("Galaxy Tab S9"), asking);
    h->screenshot("devices-confirm-forget");
    expect_readable(*h, "devices-confirm-forget");

    // Asking for another device moves the question there.
    click(button("Forget…", 1));
    // Counting labels shows the first question went away instead of staying beside the new one.
    int questions = 0;
    for (const auto* label : h->all(ItemKind::Label)) questions += label->text == "Remove its key?";
    EXPECT_EQ(questions, 1);
    EXPECT_EQ(row_of("Old phone"), asking);

    click(button("Keep"));
    EXPECT_FALSE(h->app().confirm_forget);
    EXPECT_FALSE(h->find(ItemKind::Label, "Remove its key?"));
    EXPECT_TRUE(sent().empty());

    // With no question open, index 1 is Pixel Tablet again, which is why phone_id(8) is expected.
    click(button("Forget…", 1));
    // The exact text "Forget" matches the confirming button and not the Forget… buttons.
    const auto& forget = button("Forget");
    EXPECT_EQ(forget.colour, colours::red);
    click(forget);
    const auto commands = sent();
    ASSERT_EQ(commands.size(), 1u);
    const auto* sent_forget = std::get_if<Command::Forget>(&commands[0].value);
    ASSERT_NE(sent_forget, nullptr);
    EXPECT_EQ(sent_forget->phone_id, phone_id(8));
    EXPECT_FALSE(h->app().confirm_forget);
}

// An open rename or question is still there after a visit to another page.
TEST_F(DevicesPage, RenameAndQuestionOutliveAVisitElsewhere) {
    ASSERT_NO_FATAL_FAILURE(open_devices(with_devices()));
    h->frame(2);
    start_rename(0);
    // A rename and a forget question are open together before leaving the page.
    click(button("Forget…", 1));
    click(*h->find(ItemKind::NavEntry, "Home"));
    click(*h->find(ItemKind::NavEntry, "Devices"));
    EXPECT_EQ(h->all(ItemKind::TextField).size(), 1u);
    EXPECT_TRUE(h->find(ItemKind::Label, "Remove its key?"));
}

TEST_F(DevicesPage, LongNamesWrapInsideTheirColumn) {
    status::ServiceStatus s = with_devices();
    s.paired[0].name = "Samsung Galaxy Tab S9 Ultra of the drawing studio on the second floor, left desk by the window";
    // Eighty letters with no spaces give the wrap no word break to use.
    s.paired[1].name = std::string(80, 'M');
    s.session = status::SessionStatus{s.paired[1].name, std::nullopt, phone_id(8), engine::Transport::Wifi};
    ASSERT_NO_FATAL_FAILURE(open_devices(s));
    look_at_both_sizes(*h, "devices-long-names");
    // Renaming at the smallest size checks that the field and its label still fit beside a long
    // name.
    h->resize(smallest_size);
    start_rename(1);
    h->screenshot("devices-long-names-renaming");
    expect_readable(*h, "devices-long-names-renaming");
}

}  // namespace
}  // namespace quillory::test
