// The network watcher's schedule, change detection and texts, with probes
// that the test scripts.

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <thread>

#include "integration/network.hpp"
#include "integration/network_text.hpp"
#include "log_capture.hpp"

namespace quillory::network {
namespace {

using namespace std::chrono_literals;
using Verdict = FirewallVerdict;

// The lines the watcher writes, with the status's port (0 until a test sets
// it); network_text_test pins their words.
std::string wifi_line(Verdict verdict, std::uint16_t port = 0) {
    return firewall_event(Profile::Private, verdict, port);
}
std::string hotspot_line(Verdict verdict, std::uint16_t port = 0) {
    return firewall_event(Profile::Public, verdict, port);
}

// A scripted system: each probe answers from its field and records the call.
struct FakeSystem {
    bool hotspot = false;
    Result<Verdict> wifi = Verdict::Allowed;
    Result<Verdict> hotspot_verdict = Verdict::Allowed;
    Result<std::vector<std::string>> networks = std::vector<std::string>{};

    std::vector<FirewallQuery> queries;
    int network_lists = 0;

    Probes probes() {
        return Probes{
            .hotspot_active = [this] { return hotspot; },
            .firewall_verdict =
                [this](const FirewallQuery& q) {
                    queries.push_back(q);
                    return q.profile == Profile::Public ? hotspot_verdict : wifi;
                },
            .public_networks =
                [this] {
                    ++network_lists;
                    return networks;
                },
        };
    }
    // How often a profile was asked so far.
    int asked(Profile profile) const {
        return static_cast<int>(std::count_if(queries.begin(), queries.end(), [&](auto& q) { return q.profile == profile; }));
    }
};

class NetworkWatcher : public ::testing::Test {
protected:
    FakeSystem system;
    Probes probes = system.probes();
    status::SharedStatus status;
    Watcher watcher{std::filesystem::path("/opt/quillory/quillory")};

    void passes(int n) {
        for (int i = 0; i < n; ++i) watcher.pass(probes, status);
    }
    std::vector<std::string> events() const {
        std::vector<std::string> out;
        for (const auto& e : status.snapshot().events) out.push_back(e.text);
        return out;
    }
};

TEST_F(NetworkWatcher, FirewallChecksRunInPassesOneSevenThirteen) {
    // Pass numbers at which each profile was asked, hotspot off then on the whole time.
    for (bool hotspot : {false, true}) {
        SCOPED_TRACE(hotspot);
        FakeSystem fake;
        fake.hotspot = hotspot;
        const auto p = fake.probes();
        status::SharedStatus s;
        Watcher w{std::filesystem::path("/q")};
        std::vector<std::uint32_t> wifi_passes, hotspot_passes;
        for (int i = 0; i < 14; ++i) {
            const auto before = fake.queries.size();
            w.pass(p, s);
            for (auto q = before; q < fake.queries.size(); ++q) {
                (fake.queries[q].profile == Profile::Public ? hotspot_passes : wifi_passes).push_back(w.passes());
            }
        }
        EXPECT_EQ(wifi_passes, (std::vector<std::uint32_t>{1, 7, 13}));
        // Off: the hotspot is Allowed without asking; on from the start: no switch, so only check passes.
        EXPECT_EQ(hotspot_passes, (hotspot ? std::vector<std::uint32_t>{1, 7, 13} : std::vector<std::uint32_t>{}));
        EXPECT_EQ(fake.network_lists, 14);  // the Public-network check runs in every pass
    }
}

TEST_F(NetworkWatcher, HotspotSwitchIsCheckedAtOnce) {
    system.hotspot_verdict = Verdict::NoRule;
    passes(1);  // off
    system.hotspot = true;
    passes(1);  // pass 2: switched on, asked at once
    EXPECT_EQ(system.asked(Profile::Public), 1);
    EXPECT_EQ(status.snapshot().hotspot_firewall, Verdict::NoRule);
    passes(1);  // still on, not a check pass: not asked
    EXPECT_EQ(system.asked(Profile::Public), 1);
    system.hotspot = false;
    passes(1);  // switched off: Allowed without a query, and no line
    EXPECT_EQ(system.asked(Profile::Public), 1);
    EXPECT_EQ(status.snapshot().hotspot_firewall, Verdict::Allowed);
    system.hotspot = true;
    passes(1);  // on again: the problem is back, and so is its line
    EXPECT_EQ(system.asked(Profile::Public), 2);
    EXPECT_EQ(events(), (std::vector<std::string>{hotspot_line(Verdict::NoRule), hotspot_line(Verdict::NoRule)}));
}

TEST_F(NetworkWatcher, OnlyChangesAreWrittenAndOnlyProblemsAnnounced) {
    system.wifi = Verdict::NoRule;
    passes(1);
    EXPECT_EQ(status.snapshot().wifi_firewall, Verdict::NoRule);
    const auto changes = status.changes();
    passes(6);  // pass 7 finds the same verdict: nothing written
    EXPECT_EQ(status.changes(), changes);
    system.wifi = Verdict::Blocked;
    passes(6);  // pass 13
    system.wifi = Verdict::Allowed;
    passes(6);  // pass 19: stored without a line
    system.wifi = Verdict::BlocksAllInbound;
    passes(6);  // pass 25
    const auto s = status.snapshot();
    EXPECT_EQ(s.wifi_firewall, Verdict::BlocksAllInbound);
    EXPECT_EQ(events(), (std::vector<std::string>{wifi_line(Verdict::NoRule), wifi_line(Verdict::Blocked),
                                                  wifi_line(Verdict::BlocksAllInbound)}));
}

TEST_F(NetworkWatcher, PublicNetworksAreSortedByBytesAndAnnouncedWhenTheyChange) {
    system.networks = std::vector<std::string>{"Cafe", "Airport"};
    passes(1);
    EXPECT_EQ(status.snapshot().public_networks, (std::vector<std::string>{"Airport", "Cafe"}));
    system.networks = std::vector<std::string>{"Airport", "Cafe"};
    passes(1);  // the same set in another order: no change
    system.networks = std::vector<std::string>{"\xC3\x84rger", "alpha", "Zeta", "alpha"};
    passes(1);  // capitals before small letters before other bytes; duplicates stay
    EXPECT_EQ(status.snapshot().public_networks, (std::vector<std::string>{"Zeta", "alpha", "alpha", "\xC3\x84rger"}));
    const auto changes = status.changes();
    system.networks = std::vector<std::string>{};
    passes(1);  // gone: stored, no line
    EXPECT_TRUE(status.snapshot().public_networks.empty());
    EXPECT_EQ(status.changes(), changes + 1);
    EXPECT_EQ(events(), (std::vector<std::string>{public_networks_event({"Airport", "Cafe"}),
                                                  public_networks_event({"Zeta", "alpha", "alpha", "\xC3\x84rger"})}));
}

TEST_F(NetworkWatcher, FailedQueriesChangeNothingAndWaitForTheNextCheckPass) {
    test::LogCapture log("warn,quillory::network=debug");
    status.update([](status::ServiceStatus& s) {
        s.port = 4242;
        s.listening = true;
    });
    system.wifi = std::unexpected(Error("wifi query broke"));
    system.networks = std::unexpected(Error("network list broke"));
    passes(1);
    EXPECT_EQ(status.changes(), 1u);  // only the test's own update
    system.wifi = Verdict::NoRule;
    passes(5);  // passes 2 to 6 leave it alone
    EXPECT_EQ(system.asked(Profile::Private), 1);
    passes(1);  // pass 7
    EXPECT_EQ(system.asked(Profile::Private), 2);
    EXPECT_EQ(status.snapshot().wifi_firewall, Verdict::NoRule);

    // The hotspot switched on in pass 8 and its query failed: asked again in pass 13.
    system.hotspot = true;
    system.hotspot_verdict = std::unexpected(Error("hotspot query broke"));
    passes(1);
    system.hotspot_verdict = Verdict::BlocksAllInbound;
    passes(4);
    EXPECT_EQ(system.asked(Profile::Public), 1);
    EXPECT_EQ(status.snapshot().hotspot_firewall, Verdict::Allowed);
    passes(1);
    EXPECT_EQ(system.asked(Profile::Public), 2);
    EXPECT_EQ(status.snapshot().hotspot_firewall, Verdict::BlocksAllInbound);
    EXPECT_EQ(events(), (std::vector<std::string>{wifi_line(Verdict::NoRule, 4242),
                                                  hotspot_line(Verdict::BlocksAllInbound, 4242)}));

    const auto text = log.text();
    EXPECT_EQ(log.count("quillory::network: firewall: wifi query broke"), 1u) << text;
    EXPECT_EQ(log.count("quillory::network: firewall (hotspot): hotspot query broke"), 1u) << text;
    EXPECT_EQ(log.count("quillory::network: network profile: network list broke"), 13u) << text;
}

// Until the server listens there is no port to ask about; a query that
// failed for that is asked again in every pass until it is answered.
TEST_F(NetworkWatcher, AQueryBeforeTheServerListensIsAskedAgainOnceItDoes) {
    system.wifi = std::unexpected(Error("the server doesn't listen yet"));
    passes(2);
    EXPECT_EQ(system.asked(Profile::Private), 2);
    status.update([](status::ServiceStatus& s) {
        s.port = 4242;
        s.listening = true;
    });
    system.wifi = Verdict::NoRule;
    passes(1);
    EXPECT_EQ(system.asked(Profile::Private), 3);
    EXPECT_EQ(system.queries.back().port, 4242);
    EXPECT_EQ(status.snapshot().wifi_firewall, Verdict::NoRule);
    passes(3);  // answered: back to the schedule
    EXPECT_EQ(system.asked(Profile::Private), 3);
}

TEST_F(NetworkWatcher, QueriesCarryThePathAndTheListeningPort) {
    passes(1);
    status.update([](status::ServiceStatus& s) { s.port = 4242; });  // configured, not yet listening
    passes(6);
    status.update([](status::ServiceStatus& s) { s.listening = true; });
    system.wifi = Verdict::NoRule;
    passes(6);
    ASSERT_EQ(system.queries.size(), 3u);
    EXPECT_EQ(system.queries[0].port, std::nullopt);
    EXPECT_EQ(system.queries[1].port, std::nullopt);
    EXPECT_EQ(system.queries[2].port, 4242);
    EXPECT_EQ(system.queries[2].exe, std::filesystem::path("/opt/quillory/quillory"));
    EXPECT_EQ(events(), std::vector<std::string>{wifi_line(Verdict::NoRule, 4242)});  // with the status's port
}

TEST_F(NetworkWatcher, WithoutTheProgramsPathOnlyPublicNetworksAreChecked) {
    Watcher pathless{std::nullopt};
    system.hotspot = true;
    system.networks = std::vector<std::string>{"Cafe"};
    for (int i = 0; i < 7; ++i) pathless.pass(probes, status);
    EXPECT_TRUE(system.queries.empty());
    EXPECT_EQ(status.snapshot().public_networks, std::vector<std::string>{"Cafe"});
}

TEST_F(NetworkWatcher, LoopPassesAtOnceAndStops) {
    std::atomic<int> lists = 0;
    probes.public_networks = [&] {
        ++lists;
        return Result<std::vector<std::string>>(std::vector<std::string>{});
    };
    StoppableThread loop([&](StopSignal& stop) { watch_loop(probes, status, std::nullopt, 1h, stop); });
    for (int i = 0; i < 500 && lists == 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(lists, 1);
    loop.stop();  // without waiting out the hour
    EXPECT_EQ(lists, 1);
}

}  // namespace
}  // namespace quillory::network
