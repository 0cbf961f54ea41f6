// The service's USB set-up thread against a local HTTPS server: progress
// and result in the shared status, and the restart message on success only.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "fixtures.hpp"
#include "service/usb_setup.hpp"
#include "status/status.hpp"

namespace quillory::testing {
namespace {

using status::UsbSetupState;
using ::testing::StartsWith;

// Flattens the event list to its texts in order, so one comparison covers both the count and the
// sequence of events.
std::vector<std::string> event_texts(const status::ServiceStatus& s) {
    std::vector<std::string> out;
    for (const auto& e : s.events) out.push_back(e.text);
    return out;
}

// The reports in each case go in order into one progress record that starts at zero, and only the
// values that change the shared status count as published. Trace of the third case: step / 2 stays
// unpublished, step is published, step + step / 2 is only half a hundredth past it and isn't, and
// 2 * step is. The last two cases show the total is published even when it is just 10 past the
// previous report.
TEST(DownloadProgress, PublishesAboutEveryHundredthAndAlwaysTheTotal) {
    constexpr std::uint64_t total = platform_tools::archive_size;
    // Integer division, so a hundredth of the archive is rounded down.
    constexpr std::uint64_t step = total / 100;
    struct Case {
        const char* name;
        std::vector<std::uint64_t> reports;
        std::vector<std::uint64_t> published;
    };
    const std::vector<Case> cases = {
        {"a first report one short of a hundredth", {step - 1}, {}},
        {"a first report of a hundredth", {step}, {step}},
        {"small steps add up", {step / 2, step, step + step / 2, 2 * step}, {step, 2 * step}},
        {"the total after a small step", {total - 10, total}, {total - 10, total}},
        {"the total alone", {total}, {total}},
    };
    for (const auto& c : cases) {
        status::SharedStatus shared;
        // A fresh status and record for each case, so every case starts from zero with nothing
        // published.
        service::DownloadProgress progress{.status = shared, .last_published = 0, .total = total};
        std::vector<std::uint64_t> published;
        for (auto r : c.reports) {
            // The change counter is the only sign that download_progress published anything. An
            // unchanged count means the report was swallowed, and it adds nothing to the published
            // list.
            const auto before = shared.changes();
            service::download_progress(progress, r);
            if (shared.changes() == before) continue;
            const auto snapshot = shared.snapshot();
            // Whatever gets published must be the Downloading state carrying the full total.
            const auto* d = std::get_if<UsbSetupState::Downloading>(&snapshot.usb_setup.value);
            ASSERT_NE(d, nullptr) << c.name;
            EXPECT_EQ(d->total, total) << c.name;
            published.push_back(d->received);
        }
        EXPECT_EQ(published, c.published) << c.name;
    }
}

// The set-up thread and the test share the status object. The folder sits under the fixture's
// temporary directory and is not created here, so its existence afterwards shows what the set-up
// left.
class UsbSetupTest : public ServedArchiveTest {
protected:
    fs::path folder = tmp.path() / "platform-tools";
    status::SharedStatus shared;

    // What the service does when it accepts the request.
    void accept_request() {
        // Puts the status where the set-up expects to find it: downloading from zero of the
        // archive's size, with the first event already shown. Every event list checked below
        // starts with that event.
        shared.update([&](status::ServiceStatus& s) {
            s.usb_setup.value = UsbSetupState::Downloading{.received = 0, .total = archive.size()};
            s.push_event_str("Downloading Google's platform-tools 37.0.1");
        });
    }
};

TEST_F(UsbSetupTest, InstallsOnItsThreadAndAsksForARestart) {
    auto [sender, receiver] = make_channel<service::UsbRestart>();
    accept_request();
    auto thread = service::spawn_usb_setup(folder, shared, sender, release("/pt.zip"));
    ASSERT_TRUE(thread);
    // The restart message is the success signal, and the test waits for it for at most 30 s.
    auto [got, message] = receiver.recv_until(std::chrono::steady_clock::now() + std::chrono::seconds(30));
    ASSERT_EQ(got, RecvStatus::Value);
    // Joining before the snapshot means the thread has made its last status write before the test
    // reads it.
    thread->join();

    const auto s = shared.snapshot();
    EXPECT_EQ(s.usb_setup, UsbSetupState{UsbSetupState::Ready{}});
    EXPECT_EQ(event_texts(s),
              (std::vector<std::string>{"Downloading Google's platform-tools 37.0.1", "USB connectivity set up"}));
    EXPECT_TRUE(fs::is_regular_file(folder / "adb"));
}

TEST_F(UsbSetupTest, FailuresAreShownAndSendNoRestart) {
    platform_tools::Release wrong_digest = release("/pt.zip");
    // A digest that differs from the archive's, so the download completes but fails verification.
    wrong_digest.sha256.assign(64, '0');
    const std::vector<std::pair<platform_tools::Release, std::string>> cases = {
        {release("/missing.zip"), "downloading from dl.google.com: the server answered HTTP 404"},
        {wrong_digest, "the download isn't the expected file (SHA-256 " + sha256sum_of(archive) + ")"},
    };
    // Each case runs the set-up function directly on the test thread with a default first
    // argument. The call returns only when the set-up has ended.
    for (const auto& [facts, text] : cases) {
        auto [sender, receiver] = make_channel<service::UsbRestart>();
        // Resets the state to Downloading, because the previous case left it Failed.
        accept_request();
        service::usb_setup_thread({}, folder, shared, sender, facts);

        const auto s = shared.snapshot();
        EXPECT_EQ(s.usb_setup, UsbSetupState{UsbSetupState::Failed{text}});
        EXPECT_EQ(s.events.back().text, "Setting up USB connectivity failed");
        EXPECT_FALSE(receiver.try_recv());
        // A failed set-up leaves no folder behind.
        EXPECT_FALSE(fs::exists(folder));
    }
}

// The receiving end is closed first, so the restart message cannot be delivered. The set-up still
// ends Ready rather than Failed.
TEST_F(UsbSetupTest, AServiceThatHasGoneIsIgnored) {
    auto [sender, receiver] = make_channel<service::UsbRestart>();
    receiver.close();
    accept_request();
    service::usb_setup_thread({}, folder, shared, sender, release("/pt.zip"));
    EXPECT_EQ(shared.snapshot().usb_setup, UsbSetupState{UsbSetupState::Ready{}});
}

// The service stops its set-up when it ends: a download that has stalled
// ends at once (else it would wait out the 30 s without a byte and fail),
// shows no failure, installs nothing and asks for no restart; the offer
// stands again.
TEST_F(UsbSetupTest, AStopEndsAStalledDownloadWithoutAFailure) {
    // Serves /pt.zip but stalls partway, at half the archive's size, and counts the stalls it has
    // made.
    HttpsServer stalling{certs.server_cert, certs.server_key, {{"/pt.zip", {200, archive, "", archive.size() / 2}}}};
    auto [sender, receiver] = make_channel<service::UsbRestart>();
    accept_request();
    // The release points at this server and archive and trusts the test CA.
    auto thread = service::spawn_usb_setup(folder, shared, sender, release_for(stalling.url("/pt.zip"), archive, certs.ca));
    ASSERT_TRUE(thread);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Polls every 10 ms for up to 30 s until the server has stalled once. This way the stop below
    // lands during a wait for bytes, not before the request starts.
    while (stalling.stalled() == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(stalling.stalled(), 1);
    *thread = std::jthread();  // asks it to stop and waits for it, as the service does

    const auto s = shared.snapshot();
    // A stop returns the state to Idle rather than Failed, and adds no event.
    EXPECT_EQ(s.usb_setup, UsbSetupState{UsbSetupState::Idle{}});
    EXPECT_EQ(event_texts(s), std::vector<std::string>{"Downloading Google's platform-tools 37.0.1"});
    EXPECT_FALSE(receiver.try_recv());
    EXPECT_FALSE(fs::exists(folder));
}

}  // namespace
}  // namespace quillory::testing
