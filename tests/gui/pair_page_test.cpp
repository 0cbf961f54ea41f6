// The Pair page under Xvfb: the introduction, the open window (countdown,
// QR code read back by zbarimg, the values to type) and the success card, and
// the commands its buttons send.

#include <gtest/gtest.h>

#include <thread>

#include <fmt/format.h>

#include "harness.hpp"
#include "status_fixtures.hpp"

namespace quillory::test {
namespace {

using gui::ItemKind;
using gui::Page;
namespace colours = gui::colours;
using namespace std::chrono_literals;

// True only when the harness reports exactly one command and it holds the Command alternative. Two
// commands, or one of another kind, make it false.
template <class Command>
bool only_sent(Harness& h) {
    const auto sent = h.commands();
    return sent.size() == 1 && std::holds_alternative<Command>(sent[0].value);
}

// Fixture for the Pair page, built on the Window fixture, whose harness is h.
class PairPage : public Window {
protected:
    void open_pair(status::ServiceStatus s) { open({.status = std::move(s), .start = {.page = Page::Pair}}); }

    // Takes screenshots at both window sizes under names prefixed with "pair-".
    void look_at(std::string_view name) { look_at_both_sizes(*h, fmt::format("pair-{}", name)); }

    // The value in the grid row of `name`.
    const gui::DrawnItem* field(const char* name) const {
        // Finds the label with the row's name, then the first drawn label to its right whose
        // vertical span overlaps it. The result is null when the name is missing or nothing stands
        // beside it, which the narrow-layout test relies on.
        const auto* label = h->find(ItemKind::Label, name);
        if (!label) return nullptr;
        for (const auto& item : h->drawn()) {
            // The comparisons are strict, so a label that only touches the name's top or bottom
            // edge doesn't count as being in the same row.
            if (item.kind == ItemKind::Label && item.min.x > label->max.x && item.min.y < label->max.y &&
                item.max.y > label->min.y) {
                return &item;
            }
        }
        return nullptr;
    }
};

// Without a pairing window the page shows the introduction. The amber note about a missing network
// address appears only when the status lists no address.
TEST_F(PairPage, IntroductionOpensAWindowAndWarnsWithoutAnAddress) {
    ASSERT_NO_FATAL_FAILURE(open_pair(listening()));
    h->frame(2);
    EXPECT_TRUE(h->find(ItemKind::Label,
                        "Pairing links this PC and your mobile device once, with a QR code or a short code."));
    EXPECT_TRUE(h->find(ItemKind::Label, "Only paired devices can control the pen on this PC."));
    constexpr const char* no_address = "This PC has no network address, so pairing over Wi-Fi won't work. Use USB.";
    EXPECT_FALSE(h->find(ItemKind::Label, no_address));
    const auto* button = h->find(ItemKind::Button, "Show pairing code");
    ASSERT_NE(button, nullptr);
    // The button's text is drawn at size 17, larger than body text.
    EXPECT_EQ(button->size, 17);
    // The click must send OpenPairing alone and leave the page on Pair; the window itself appears
    // only once a status with pairing info arrives.
    h->click(*button);
    EXPECT_TRUE(only_sent<service::ServiceCommand::OpenPairing>(*h));
    EXPECT_EQ(h->app().page, Page::Pair);

    // The same status with its address list emptied brings the note, drawn below the button.
    status::ServiceStatus s = listening();
    s.addresses.clear();
    h->set_status(s);
    h->frame(2);
    const auto* note = h->find(ItemKind::Label, no_address);
    ASSERT_NE(note, nullptr);
    EXPECT_EQ(note->colour, colours::amber);
    EXPECT_GT(note->min.y, h->find(ItemKind::Button, "Show pairing code")->max.y);
    look_at("introduction-no-address");
}

// Each row sets the pairing's own address list. Two addresses are joined by "or" with two spaces
// on each side, and an empty list shows an amber hint instead.
TEST_F(PairPage, OpenWindowShowsTheCodeItsQrAndWhatToType) {
    const struct {
        const char* name;
        std::vector<net::IpAddr> addresses;
        const char* address_text;
        gui::Rgb address_colour;
    } cases[] = {
        {"two-addresses",
         {net::IpAddr::v4({192, 168, 1, 5}), net::IpAddr::v6({0xfd, 0x12, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1})},
         "192.168.1.5  or  fd12::1", gui::text_colour()},
        {"no-address", {}, "none found, use Over USB", colours::amber},
    };
    ASSERT_NO_FATAL_FAILURE(open_pair(listening()));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        status::ServiceStatus s = listening();
        s.pairing = pairing_info();
        s.pairing->addresses = c.addresses;
        h->set_status(s);
        // The screenshot is taken after set_status, so it shows this row's pairing. The QR region
        // is then cut out and read back with zbarimg.
        const Screenshot shot = h->screenshot(fmt::format("pair-open-{}", c.name));

        // field finds each value through its grid row, so these checks also confirm the value
        // stands beside its name.
        const auto* code = field("Pairing code");
        ASSERT_NE(code, nullptr) << h->text();
        EXPECT_EQ(code->text, "ABCD-EFGH-JKMN");
        EXPECT_EQ(code->family, gui::Family::Monospace);
        EXPECT_EQ(code->size, 26);
        EXPECT_TRUE(code->strong);
        const auto* port = field("Port");
        ASSERT_NE(port, nullptr);
        EXPECT_EQ(port->text, "47100");
        EXPECT_EQ(port->family, gui::Family::Monospace);
        EXPECT_EQ(port->size, 17);
        const auto* address = field("PC address");
        ASSERT_NE(address, nullptr);
        EXPECT_EQ(address->text, c.address_text);
        EXPECT_EQ(address->colour, c.address_colour);

        const auto* image = h->find(ItemKind::Image, "qr-code");
        ASSERT_NE(image, nullptr);
        // gui::pt converts points to pixels, and the image must be 260 points square in both
        // directions.
        EXPECT_FLOAT_EQ(image->max.x - image->min.x, gui::pt(260));
        EXPECT_FLOAT_EQ(image->max.y - image->min.y, gui::pt(260));
        EXPECT_EQ(zbar_decode(shot.crop(image->min, image->max, "code").path), pairing_uri);

        // The steps stand right of the code, in reading order.
        const auto* camera = h->find(ItemKind::Label, "With the camera");
        const auto* typing = h->find(ItemKind::Label, "Or type it");
        ASSERT_TRUE(camera && typing);
        // The half-pixel slack allows for rounding in the 12-point gap between the code and the
        // steps.
        EXPECT_GE(camera->min.x, image->max.x + gui::pt(12) - 0.5f);
        EXPECT_FLOAT_EQ(camera->min.y, image->min.y);
        EXPECT_LT(camera->max.y, typing->min.y);
        EXPECT_TRUE(h->shows("1. On the mobile device, open Quillory. 2. Under Pair a new PC, tap Scan QR code. 3. "
                             "Point the camera at the code on the left."))
            << h->text();
        EXPECT_TRUE(h->shows("1. Tap Enter code instead. 2. Fill in:"));
        EXPECT_TRUE(h->shows("3. Tap Pair."));
        EXPECT_TRUE(h->shows("when typing the code, keep Over USB ticked"));
        // The rule sentence sits below the image, in the smaller 12.5 text size.
        const auto* rule =
            h->find(ItemKind::Label, "The code works once, for 2 minutes. After 5 wrong tries it changes.");
        ASSERT_NE(rule, nullptr);
        EXPECT_EQ(rule->size, 12.5f);
        EXPECT_GT(rule->min.y, image->max.y);
        look_at(fmt::format("open-{}", c.name));
    }
}

// At the smallest size the grid of values is too wide to stand beside the
// code: each name goes above its value, and nothing is cut off.
TEST_F(PairPage, NarrowWindowPutsTheNamesAboveTheValues) {
    status::ServiceStatus s = listening();
    s.pairing = pairing_info();
    // Opens straight at smallest_size, where the grid can't stand beside the code.
    ASSERT_NO_FATAL_FAILURE(open({.status = s, .start = {.page = Page::Pair}, .size = smallest_size}));
    h->frame(2);
    const auto* image = h->find(ItemKind::Image, "qr-code");
    const auto* camera = h->find(ItemKind::Label, "With the camera");
    ASSERT_TRUE(image && camera);
    EXPECT_GE(camera->min.x, image->max.x + gui::pt(12) - 0.5f);
    for (const char* name : {"PC address", "Port", "Pairing code"}) {
        const auto* label = h->find(ItemKind::Label, name);
        ASSERT_NE(label, nullptr) << name;
        // A null from field means no label stands beside the name; where the value went is checked
        // next.
        EXPECT_EQ(field(name), nullptr) << name;  // nothing beside it
    }
    const auto* code = h->find(ItemKind::Label, "ABCD-EFGH-JKMN");
    ASSERT_NE(code, nullptr);
    // The code's top is at or below its name's bottom, within half a pixel, so the name sits above
    // the value.
    EXPECT_GT(code->min.y, h->find(ItemKind::Label, "Pairing code")->max.y - 0.5f);
    EXPECT_TRUE(code->visible);  // the code to type is in sight without scrolling
    // The code's bottom lies within the window height in pixels, so it can be read without
    // scrolling.
    EXPECT_LE(code->max.y, gui::pt(smallest_size.y));
    h->screenshot("pair-narrow");
    expect_readable(*h, "pair-narrow");
}

TEST_F(PairPage, CountdownFollowsTheClockAndCancelClosesTheWindow) {
    status::ServiceStatus s = listening();
    s.pairing = pairing_info();
    // An expiry already in the past still draws the bar, reading 0:00, until a status without the
    // pairing arrives.
    s.pairing->expires_at = std::chrono::steady_clock::now() - 1s;  // the service hasn't closed it yet
    ASSERT_NO_FATAL_FAILURE(open_pair(s));
    h->frame(2);
    const auto* bar = h->find(ItemKind::ProgressBar, "valid for 0:00, one device");
    ASSERT_NE(bar, nullptr) << h->text();
    // The bar has the same 260-point width as the QR image.
    EXPECT_FLOAT_EQ(bar->max.x - bar->min.x, gui::pt(260));
    const auto* cancel = h->find(ItemKind::Button, "Cancel");
    ASSERT_NE(cancel, nullptr);
    // Bar and Cancel button share one row, with their centres at most a pixel apart.
    EXPECT_NEAR(cancel->centre().y, bar->centre().y, 1.0f);  // one row, centred

    // The text moves with the clock, without any change of the status.
    s.pairing->expires_at = std::chrono::steady_clock::now() + 30s;
    h->set_status(s);
    h->frame();
    const std::string before = h->all(ItemKind::ProgressBar).at(0)->text;
    // Sleeping 1.1 s moves the remainder by at least one whole second. Starting just under 30 s,
    // the text reads 0:29 before and 0:28 or 0:27 after, depending on how long the frames took.
    std::this_thread::sleep_for(1100ms);
    h->frame();
    const std::string after = h->all(ItemKind::ProgressBar).at(0)->text;
    EXPECT_NE(before, after);
    EXPECT_TRUE(after == "valid for 0:28, one device" || after == "valid for 0:27, one device") << after;

    h->click(*h->find(ItemKind::Button, "Cancel"));
    // Cancel must send ClosePairing and nothing else.
    EXPECT_TRUE(only_sent<service::ServiceCommand::ClosePairing>(*h));
}

// After five wrong tries the service publishes a new code and secret.
TEST_F(PairPage, NewCodeShowsAndItsQrIsEncodedAgain) {
    status::ServiceStatus s = listening();
    s.pairing = pairing_info();
    ASSERT_NO_FATAL_FAILURE(open_pair(s));
    h->frame(2);
    // An extra query parameter makes the new URI decode to text different from the first, so a
    // stale image would fail the check.
    const std::string new_uri = std::string(pairing_uri) + "&r=2";
    s.pairing->code = "PQRS-TUVW-XYZ2";
    s.pairing->uri = std::string_view(new_uri);
    h->set_status(s);
    const Screenshot shot = h->screenshot("pair-new-code");
    EXPECT_TRUE(h->find(ItemKind::Label, "PQRS-TUVW-XYZ2"));
    EXPECT_FALSE(h->find(ItemKind::Label, "ABCD-EFGH-JKMN"));
    const auto* image = h->find(ItemKind::Image, "qr-code");
    ASSERT_NE(image, nullptr);
    // Decoding the newly drawn image proves the QR was encoded again from the new URI, not reused.
    EXPECT_EQ(zbar_decode(shot.crop(image->min, image->max, "code").path), new_uri);
}

TEST_F(PairPage, SuccessCardUntilAnotherWindowOpens) {
    status::ServiceStatus s = listening();
    // just_paired without a pairing window selects the success card.
    s.just_paired = "Galaxy Tab S9";
    ASSERT_NO_FATAL_FAILURE(open_pair(s));
    const Screenshot shot = h->screenshot("pair-success");
    const auto* title = h->find(ItemKind::Label, "Paired with Galaxy Tab S9");
    ASSERT_NE(title, nullptr);
    // The title is green and drawn at size 18.
    EXPECT_EQ(title->colour, colours::green);
    EXPECT_EQ(title->size, 18);
    EXPECT_TRUE(h->shows("The device is connected. Tap Start drawing on it. Next time, just tap Connect in Quillory on "
                         "the mobile device."));
    look_at("success");
    h->click(*h->find(ItemKind::Button, "Pair another device"));
    // The card's button asks the service to open a new window.
    EXPECT_TRUE(only_sent<service::ServiceCommand::OpenPairing>(*h));

    // A new window wins over the success card.
    s.pairing = pairing_info();
    h->set_status(s);
    h->frame(2);
    EXPECT_FALSE(h->find(ItemKind::Label, "Paired with Galaxy Tab S9"));
    EXPECT_TRUE(h->find(ItemKind::Label, "ABCD-EFGH-JKMN"));
}

// A public network and a missing firewall rule each add a warning above the countdown. The texts
// differ by platform, but the order is the same: network first, then firewall, then the bar.
TEST_F(PairPage, NetworkWarningsShowHereToo) {
    status::ServiceStatus s = listening();
    s.wifi_firewall = status::FirewallVerdict::NoRule;
    s.public_networks = {"Home WiFi"};
    s.pairing = pairing_info();
    ASSERT_NO_FATAL_FAILURE(open_pair(s));
    h->frame(2);
#ifdef _WIN32
    const auto* network =
        h->find(ItemKind::Label, "Windows treats the network \"Home WiFi\" as Public, so devices can't connect");
    const auto* firewall =
        h->find(ItemKind::Label, "Windows Firewall has no rule for Quillory, so devices can't connect over Wi-Fi");
#else
    const auto* network = h->find(ItemKind::Label, "firewalld treats the network on \"Home WiFi\" as public");
    const auto* firewall =
        h->find(ItemKind::Label, "firewalld keeps Quillory's port closed, so devices can't connect over Wi-Fi");
#endif
    const auto bar = h->all(ItemKind::ProgressBar);
    ASSERT_TRUE(network && firewall);
    // Exactly one progress bar is drawn, the pairing countdown.
    ASSERT_EQ(bar.size(), 1u);
    EXPECT_LT(network->min.y, firewall->min.y);
    EXPECT_LT(firewall->max.y, bar[0]->min.y);
    look_at("warnings");

    // With a USB session active, the Wi-Fi warnings are no longer shown.
    s.session = session(engine::Transport::Usb);
    h->set_status(s);
    h->frame(2);
#ifdef _WIN32
    EXPECT_FALSE(h->shows("Windows Firewall"));
    EXPECT_FALSE(h->shows("as Public"));
#else
    EXPECT_FALSE(h->shows("firewalld"));
#endif
}

}  // namespace
}  // namespace quillory::test
