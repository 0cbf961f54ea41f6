// The network watcher's words on this system: its event-log lines and the
// warning cards, exactly.

#include <gtest/gtest.h>

#include "integration/network_text.hpp"

namespace quillory::network {
namespace {

using Verdict = FirewallVerdict;
// A value outside the known verdicts. The cards below expect it to fall back to the
// blocks-all-inbound text on Windows and to the panic-mode text with firewalld.
constexpr auto unknown = static_cast<Verdict>(7);  // a verdict this build doesn't know

// The exact title and advice expected from firewall_warning for one profile and verdict. The
// double asterisks are part of the expected strings.
struct Card {
    Profile profile;
    Verdict verdict;
    const char* title;
    const char* advice;
};

// The exact event-log line expected from firewall_event for one profile and verdict.
struct Event {
    Profile profile;
    Verdict verdict;
    const char* line;
};

#ifdef _WIN32

// On Windows the line depends only on the profile. No rule and blocks-all-inbound give the same
// private line, and the port passed in never appears.
const Event events[] = {
    {Profile::Private, Verdict::NoRule, "Windows Firewall doesn't let devices in over Wi-Fi"},
    {Profile::Private, Verdict::BlocksAllInbound, "Windows Firewall doesn't let devices in over Wi-Fi"},
    {Profile::Public, Verdict::Blocked, "Windows Firewall doesn't let devices in over this PC's Mobile Hotspot"},
};

// The public titles are the same for every verdict, and only the advice tells them apart. The
// private card for an unknown verdict equals the blocks-all-inbound card word for word.
const Card cards[] = {
    {Profile::Private, Verdict::NoRule, "Windows Firewall has no rule for Quillory, so devices can't connect over Wi-Fi",
     "The installer adds one. For this copy, allow **quillory.exe** on **Private** networks: Windows Security > "
     "Firewall & network protection > Allow an app through firewall. USB works without it."},
    {Profile::Private, Verdict::Blocked, "Windows Firewall blocks Quillory, so devices can't connect over Wi-Fi",
     "A rule blocks **quillory.exe**, maybe from cancelling Windows' question. Allow it on **Private** networks: "
     "Windows Security > Firewall & network protection > Allow an app through firewall. USB works without it."},
    {Profile::Private, Verdict::BlocksAllInbound,
     "Windows Firewall blocks all incoming connections, so devices can't connect over Wi-Fi",
     "Turn off **Blocks all incoming connections** under Windows Security > Firewall & network protection > Private "
     "network. USB works without it."},
    {Profile::Private, unknown, "Windows Firewall blocks all incoming connections, so devices can't connect over Wi-Fi",
     "Turn off **Blocks all incoming connections** under Windows Security > Firewall & network protection > Private "
     "network. USB works without it."},
    {Profile::Public, Verdict::NoRule, "Windows Firewall blocks devices on this PC's Mobile Hotspot",
     "Windows treats the hotspot as a **Public** network, and Quillory is only allowed on **Private** ones. The "
     "installer from ostrelsystems.com adds a rule for the hotspot alone. Otherwise allow **quillory.exe** on "
     "**Public** networks (Windows Security > Firewall & network protection > Allow an app through firewall); that "
     "also lets devices on other Public networks reach it. USB works without it."},
    {Profile::Public, Verdict::Blocked, "Windows Firewall blocks devices on this PC's Mobile Hotspot",
     "Windows treats the hotspot as a **Public** network, and a rule blocks **quillory.exe** there. Allow it on "
     "**Public** networks: Windows Security > Firewall & network protection > Allow an app through firewall. USB "
     "works without it."},
    {Profile::Public, Verdict::BlocksAllInbound, "Windows Firewall blocks devices on this PC's Mobile Hotspot",
     "Windows treats the hotspot as a **Public** network. Turn off **Blocks all incoming connections** under Windows "
     "Security > Firewall & network protection > Public network. USB works without it."},
};

// A single name is shown as given, spaces included.
const char* const one_public_line = "Network Home WiFi is set to Public: devices can't connect";
// Two names are joined with a comma and a space, in the order given.
const char* const two_public_line = "Network Airport, Cafe is set to Public: devices can't connect";
// Names are quoted without escaping the quotes inside them. The tab of the second name is dropped
// rather than shown, so "Home\tWiFi" becomes HomeWiFi.
const char* const public_title = "Windows treats the network \"Cafe \"Guest\"\", \"HomeWiFi\" as Public, so devices "
                                 "can't connect";
const char* const public_advice =
    "If it's your home or office network, set it to **Private**: Windows Settings > Network & internet > your "
    "network > Network profile type. Or connect the mobile device by USB.";

#else

// With firewalld, the port passed in (47100) appears in the line. No rule and blocked give the
// same closed-port line, while blocks-all-inbound and an unknown verdict both name panic mode.
const Event events[] = {
    {Profile::Private, Verdict::NoRule, "firewalld doesn't let devices in over Wi-Fi (TCP port 47100 is closed)"},
    {Profile::Private, Verdict::Blocked, "firewalld doesn't let devices in over Wi-Fi (TCP port 47100 is closed)"},
    {Profile::Private, Verdict::BlocksAllInbound, "firewalld doesn't let devices in over Wi-Fi (panic mode is on)"},
    {Profile::Public, Verdict::NoRule,
     "firewalld doesn't let devices in over this PC's hotspot (TCP port 47100 is closed)"},
    {Profile::Public, unknown, "firewalld doesn't let devices in over this PC's hotspot (panic mode is on)"},
};

// Shared by the private no-rule and blocked cards, which get the same remedy: open the port in the
// zone.
const char* const wifi_closed_advice =
    "The zone of this PC's network doesn't open TCP port **47100**. As root: **firewall-cmd --zone=<zone> "
    "--add-port=47100/tcp --permanent**, then **firewall-cmd --reload** (**firewall-cmd --get-active-zones** shows "
    "the zone). USB works without it.";
// Shared by every firewalld card whose verdict is blocks-all-inbound or unknown.
const char* const panic_advice =
    "Panic mode cuts this PC off every network. Turn it off, as root: **firewall-cmd --panic-off**. USB works without "
    "it.";

// The public no-rule advice differs from wifi_closed_advice only in naming the hotspot's zone
// instead of this PC's network.
const Card cards[] = {
    {Profile::Private, Verdict::NoRule, "firewalld keeps Quillory's port closed, so devices can't connect over Wi-Fi",
     wifi_closed_advice},
    {Profile::Private, Verdict::Blocked, "firewalld keeps Quillory's port closed, so devices can't connect over Wi-Fi",
     wifi_closed_advice},
    {Profile::Private, Verdict::BlocksAllInbound,
     "firewalld's panic mode drops all traffic, so devices can't connect over Wi-Fi", panic_advice},
    {Profile::Private, unknown, "firewalld's panic mode drops all traffic, so devices can't connect over Wi-Fi",
     panic_advice},
    {Profile::Public, Verdict::NoRule, "firewalld blocks devices on this PC's hotspot",
     "The zone of the hotspot doesn't open TCP port **47100**. As root: **firewall-cmd --zone=<zone> "
     "--add-port=47100/tcp --permanent**, then **firewall-cmd --reload** (**firewall-cmd --get-active-zones** shows "
     "the zone). USB works without it."},
    {Profile::Public, Verdict::BlocksAllInbound, "firewalld blocks devices on this PC's hotspot", panic_advice},
};

// One name gives the singular "network"; two or more give the plural "networks".
const char* const one_public_line = "firewalld treats the network on Home WiFi as public";
const char* const two_public_line = "firewalld treats the networks on Airport, Cafe as public";
// The same quoting and dropped tab as on Windows, with firewalld's wording.
const char* const public_title = "firewalld treats the networks on \"Cafe \"Guest\"\", \"HomeWiFi\" as public";
const char* const public_advice =
    "If it's your home or office network, move its connection to the **home** zone, where devices can find this PC: "
    "**nmcli connection modify <name> connection.zone home** (**nmcli device** shows its name). Or connect the "
    "mobile device by USB.";

#endif

// Each row is traced, so a mismatch names the line that failed.
TEST(NetworkText, FirewallEventsAreOneLineEach) {
    for (const auto& e : events) {
        SCOPED_TRACE(e.line);
        // The port 47100 is the one written into the firewalld texts above.
        EXPECT_EQ(firewall_event(e.profile, e.verdict, 47100), e.line);
    }
}

TEST(NetworkText, FirewallCardsFollowTheProfileAndVerdict) {
    for (const auto& c : cards) {
        // Titles repeat across rows, so the verdict's number is added to tell the rows apart in a
        // failure.
        SCOPED_TRACE(testing::Message() << c.title << " / " << static_cast<int>(c.verdict));
        // The port reaches the advice too: the firewalld advice names it twice.
        const WarningText text = firewall_warning(c.profile, c.verdict, 47100);
        EXPECT_EQ(text.title, c.title);
        EXPECT_EQ(text.advice, c.advice);
    }
}

// Names are outside text: the card shows them quoted and printable.
TEST(NetworkText, PublicNetworksNameEveryNetwork) {
    EXPECT_EQ(public_networks_event({"Home WiFi"}), one_public_line);
    EXPECT_EQ(public_networks_event({"Airport", "Cafe"}), two_public_line);
    // One name holds quotes and the other a tab, to show how outside text is made printable on the
    // card.
    const WarningText text = public_network_warning({"Cafe \"Guest\"", "Home\tWiFi"});
    EXPECT_EQ(text.title, public_title);
    EXPECT_EQ(text.advice, public_advice);
}

}  // namespace
}  // namespace quillory::network
