// The USB page driving the real service: "Set up USB connectivity" clicked
// in the window under Xvfb reaches the service task, whose set-up thread
// downloads the fixture platform-tools from the local HTTPS server of the
// platform-tools tests, installs them, and restarts the adb watcher, which
// finds the installed adb; the page follows the status to its next card.
// No adb is installed where the watcher looks, and the binary runs in a
// network namespace of its own (the server listens on every address).

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "fixtures.hpp"
#include "harness.hpp"
#include "quillory/core/base64.hpp"
#include "service/service.hpp"
#include "storage/store.hpp"
#include "support.hpp"
#include "test_env.hpp"

namespace quillory::test {
namespace {

using namespace std::chrono_literals;
using gui::ItemKind;
using status::UsbState;

const PcId pc_id{0xC0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

class UsbPageWithTheService : public Window {
protected:
    void TearDown() override {
        h.reset();
        if (spawned_) {
            spawned_->handle.send({service::ServiceCommand::Quit{}});
            EXPECT_TRUE(spawned_->task.wait_for(5s));
        }
    }

    // The service as main starts it, but with the fixture release for its set-up.
    service::ServiceHandle start_service() {
        config::AppConfig config;
        config.pc_id = base64::encode_url(pc_id);
        config.pc_name = "Studio PC";
        config.port = 0;
        config.mdns = false;
        config.adb = true;
        service::Environment env = service::Environment::real();
        const platform_tools::Release release = testing::release_for(server_.url("/pt.zip"), archive_, certs_.ca);
        env.start_usb_setup = [release](std::filesystem::path folder, status::SharedStatus status,
                                        service::UsbRestartSender restart) {
            return service::spawn_usb_setup(std::move(folder), std::move(status), std::move(restart), release);
        };
        env.adb_timings = {.missing_pause = 200ms, .restart_pause = 200ms, .retry_interval = 200ms};
        auto [tx, rx] = make_channel<injector::InjectorCommand>();
        injector_rx_.emplace(std::move(rx));
        spawned_.emplace(service::spawn(runtime_.executor(),
                                        service::ServiceInputs{
                                            .injector = std::move(tx),
                                            .config = std::move(config),
                                            .store = store::DeviceStore(tmp_ / "phones.dpapi",
                                                                        std::make_unique<store::DpapiProtector>(tmp_.path())),
                                            .paired = {},
                                            .status = status_,
                                            .platform_tools_dir = tools_,
                                        },
                                        std::move(env)));
        return spawned_->handle;
    }

    // Frames until `done` holds for the status, or `limit` has passed.
    bool frames_until(const std::function<bool(const status::ServiceStatus&)>& done, std::chrono::seconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            h->frame();
            if (done(status_.snapshot())) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }

    NoInstalledAdb no_adb_;  // before any thread starts: it changes the environment
    TempDir tmp_;
    const std::filesystem::path tools_ = tmp_ / "platform-tools";
    const testing::Certificates& certs_ = testing::Certificates::get();
    testing::Bytes archive_ = testing::fixture_archive("service", 256 * 1024);
    testing::HttpsServer server_{certs_.server_cert, certs_.server_key, {{"/pt.zip", {200, archive_, ""}}}};
    Runtime runtime_;
    status::SharedStatus status_;
    std::optional<Receiver<injector::InjectorCommand>> injector_rx_;
    std::optional<service::Spawned> spawned_;
};

TEST_F(UsbPageWithTheService, SetUpButtonInstallsThePlatformToolsThroughTheService) {
    const service::ServiceHandle handle = start_service();
    ASSERT_NO_FATAL_FAILURE(open({.start = {.page = gui::Page::Usb}, .service = handle}));
    ASSERT_TRUE(frames_until([](const auto& s) { return std::holds_alternative<UsbState::AdbMissing>(s.usb.value); }, 30s))
        << "the watcher finds no adb";
    h->frame(2);
    h->screenshot("usb-service-adb-missing");

    const auto* set_up = h->find(ItemKind::Button, "Set up USB connectivity");
    ASSERT_NE(set_up, nullptr);
    h->click(*set_up);
    ASSERT_TRUE(frames_until(
        [&](const auto& s) {
            const auto* found = std::get_if<UsbState::AdbFound>(&s.usb.value);
            return found && found->path == tools_ / "adb";
        },
        60s))
        << "installed and found";
    h->frame(3);

    const auto s = status_.snapshot();
    EXPECT_TRUE(std::holds_alternative<status::UsbSetupState::Ready>(s.usb_setup.value));
    std::vector<std::string> events;
    for (const auto& e : s.events) events.push_back(e.text);
    EXPECT_NE(std::find(events.begin(), events.end(),
                        fmt::format("Downloading Google's platform-tools {}", platform_tools::version)),
              events.end());
    EXPECT_TRUE(std::filesystem::exists(tools_ / "adb"));

    // The page followed the status: the installed adb, and no device on the cable.
    EXPECT_TRUE(h->find(ItemKind::Label, "No device on USB"));
    EXPECT_TRUE(h->find(ItemKind::Label, "Using " + (tools_ / "adb").string()));
    EXPECT_FALSE(h->find(ItemKind::Button, "Set up USB connectivity"));
    h->screenshot("usb-service-installed");
}

}  // namespace
}  // namespace quillory::test
