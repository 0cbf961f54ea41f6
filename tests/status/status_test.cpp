/*
 * Tests the status module. ServiceStatus keeps an event log of the newest hundred lines with
 * running ids. SharedStatus holds one ServiceStatus that callers change through update and read
 * through snapshot; each update is counted, calls the current repaint hook and notifies receivers
 * from subscribe. Writers work through copies of a SharedStatus that share its state, and a
 * receiver's wait returns Closed once the SharedStatus is destroyed. Snapshots are deep copies,
 * and paired_summaries turns paired phones into name and id summaries.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "status/status.hpp"

namespace quillory::status {
namespace {

TEST(StatusEvents, LogKeepsTheNewestHundredWithRunningIds) {
    // Both counts go past the cap. With 150 pushes, ids 0..49 are dropped and 50..149 remain, so
    // the front id is pushed - 100 and next_event_id equals pushed.
    for (int pushed : {101, 150}) {
        ServiceStatus s;
        for (int i = 0; i < pushed; ++i) s.push_event("line " + std::to_string(i));
        ASSERT_EQ(s.events.size(), 100u);
        EXPECT_EQ(s.events.front().id, static_cast<std::uint64_t>(pushed - 100));
        EXPECT_EQ(s.events.front().text, "line " + std::to_string(pushed - 100));
        EXPECT_EQ(s.events.back().id, static_cast<std::uint64_t>(pushed - 1));
        EXPECT_EQ(s.next_event_id, static_cast<std::uint64_t>(pushed));
    }
}

TEST(SharedStatusTest, InitialValuesBeforeTheService) {
    SharedStatus shared;
    const ServiceStatus s = shared.snapshot();
    EXPECT_TRUE(std::holds_alternative<UsbState::Searching>(s.usb.value));
    EXPECT_TRUE(std::holds_alternative<UsbSetupState::Idle>(s.usb_setup.value));
    EXPECT_EQ(s.wifi_firewall, FirewallVerdict::Allowed);
    // The hotspot verdict starts at the raw value 0xFF, so it is compared as an int rather than by
    // enumerator.
    EXPECT_EQ(static_cast<int>(s.hotspot_firewall), 0xFF);
    EXPECT_FALSE(s.listening);
    EXPECT_EQ(s.port, 0);
    EXPECT_EQ(shared.changes(), 0u);
}

TEST(SharedStatusTest, EveryUpdateCountsAndCallsTheCurrentHook) {
    SharedStatus shared;
    auto receiver = shared.subscribe();
    shared.update([](ServiceStatus&) {});  // no hook yet: still counted
    EXPECT_EQ(shared.changes(), 1u);
    // The receiver subscribed before the update, so a zero timeout already reports Changed.
    EXPECT_EQ(receiver.wait_for(std::chrono::seconds(0)), WaitResult::Changed);

    auto first = std::make_shared<int>(0);
    auto second = std::make_shared<int>(0);
    shared.set_repaint_hook([first] { ++*first; });
    shared.update([](ServiceStatus& s) { s.port = 1; });
    shared.set_repaint_hook([second] { ++*second; });
    // Installing the second hook drops the first lambda and its copy of the pointer, bringing
    // use_count back to 1.
    EXPECT_EQ(first.use_count(), 1);  // the first hook was released
    // The port is set to 1 again, yet the update still counts and calls the hook: changes are
    // counted per update, not by comparing values.
    shared.update([](ServiceStatus& s) { s.port = 1; });
    EXPECT_EQ(*first, 1);
    EXPECT_EQ(*second, 1);
    EXPECT_EQ(shared.changes(), 3u);
}

TEST(SharedStatusTest, MdnsErrorIsStoredWithoutAnEventLine) {
    SharedStatus shared;
    const auto before = shared.changes();
    shared.set_mdns_error("try again");
    const auto s = shared.snapshot();
    EXPECT_TRUE(s.events.empty());
    EXPECT_EQ(s.mdns_error, "try again");
    EXPECT_EQ(shared.changes(), before + 1);
}

TEST(SharedStatusTest, ConcurrentWritersReadersAndWaiters) {
    constexpr int writers = 4;
    constexpr int per_writer = 300;
    SharedStatus shared;
    std::atomic<int> hook_calls = 0;
    shared.set_repaint_hook([&] { ++hook_calls; });
    std::atomic<int> woken = 0;
    auto async_receiver = shared.subscribe();
    async_receiver.set_waker([&] { ++woken; });

    std::atomic<bool> done = false;
    // The waiter polls with a 50 ms timeout so it can see `done`, and it only checks that seen()
    // grows after each Changed.
    std::thread waiter([receiver = shared.subscribe(), &done]() mutable {
        std::uint64_t last = receiver.seen();
        while (!done) {
            if (receiver.wait_for(std::chrono::milliseconds(50)) == WaitResult::Changed) {
                EXPECT_GT(receiver.seen(), last);
                last = receiver.seen();
            }
        }
    });
    std::thread reader([&] {
        while (!done) {
            const ServiceStatus s = shared.snapshot();
            // Each update pushes one line and sets the port to its id: a
            // snapshot sees both parts of an update or neither.
            if (!s.events.empty()) {
                EXPECT_EQ(s.events.back().id, s.port);
            }
        }
    });
    std::vector<std::thread> threads;
    for (int w = 0; w < writers; ++w) {
        threads.emplace_back([&shared] {
            SharedStatus mine = shared;  // a clone, as every writer holds
            for (int i = 0; i < per_writer; ++i) {
                mine.update([](ServiceStatus& s) {
                    // With 4 × 300 = 1200 updates, every id fits in 16 bits, so the cast keeps the
                    // port equal to the id pushed next.
                    s.port = static_cast<std::uint16_t>(s.next_event_id);
                    s.push_event_str("event");
                });
            }
        });
    }
    for (auto& t : threads) t.join();
    done = true;
    waiter.join();
    reader.join();

    const auto s = shared.snapshot();
    // Updates made through the clones land in the original: 1200 changes, 1200 ids, one hook call
    // and one waker call per update.
    EXPECT_EQ(shared.changes(), static_cast<std::uint64_t>(writers * per_writer));
    EXPECT_EQ(s.next_event_id, static_cast<std::uint64_t>(writers * per_writer));
    EXPECT_EQ(s.events.size(), 100u);
    // Updates from four threads never interleave, so the kept hundred ids are consecutive with no
    // gaps.
    for (std::size_t i = 1; i < s.events.size(); ++i) EXPECT_EQ(s.events[i].id, s.events[i - 1].id + 1);
    EXPECT_EQ(hook_calls.load(), writers * per_writer);
    EXPECT_EQ(woken.load(), writers * per_writer);
    EXPECT_TRUE(async_receiver.mark_seen());
}

TEST(SharedStatusTest, ReceiverLearnsWhenNoChangeCanCome) {
    std::optional<SharedStatus> shared(std::in_place);
    auto receiver = shared->subscribe();
    shared->update([](ServiceStatus&) {});
    shared->update([](ServiceStatus&) {});
    std::thread waiter([&receiver] {
        EXPECT_EQ(receiver.wait(), WaitResult::Changed);  // two changes count as one
        EXPECT_EQ(receiver.wait(), WaitResult::Closed);
    });
    // The pause gives the waiter time to block in its second wait before the SharedStatus is
    // destroyed.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    shared.reset();
    waiter.join();
    // seen() holds the change counter (2), even though the two updates produced a single Changed.
    EXPECT_EQ(receiver.seen(), 2u);
}

TEST(SharedStatusTest, SnapshotIsIndependent) {
    SharedStatus shared;
    shared.update([](ServiceStatus& s) {
        s.paired.push_back({"Tab", {}});
        s.usb_setup.value = UsbSetupState::Failed{"no network"};
        s.elevated_foreground = ElevatedForeground{ElevatedForeground::Program{"krita.exe"}};
    });
    ServiceStatus copy = shared.snapshot();
    copy.paired[0].name = "changed";
    EXPECT_EQ(shared.snapshot().paired[0].name, "Tab");
    // A program-valued ElevatedForeground displays the program name, while a default one displays
    // a generic phrase.
    EXPECT_EQ(copy.elevated_foreground->display(), "krita.exe");
    EXPECT_EQ(ElevatedForeground{}.display(), "the active window");
}

TEST(SharedStatusTest, SummariesLeaveKeysBehind) {
    std::vector<engine::PairedPhone> phones(2);
    phones[0].name = "A";
    phones[1].name = "B";
    // Giving only the second phone a distinct id byte shows that each summary copies the id of its
    // own phone.
    phones[1].id[0] = 9;
    const auto summaries = paired_summaries(phones);
    ASSERT_EQ(summaries.size(), 2u);
    EXPECT_EQ(summaries[1].name, "B");
    EXPECT_EQ(summaries[1].phone_id[0], 9);
}

}  // namespace
}  // namespace quillory::status
