// A second start that meets the running instance's kernel objects in each
// state they can be in: a window still making its events, a window that
// could not make them, a console (also one that refuses us).
#include <windows.h>
#include <sddl.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "quillory/core/win32.hpp"
#include "storage/instance.hpp"
#include "test_files.hpp"

namespace quillory::instance {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::wstring name_of(const fs::path& dir, std::string_view suffix) {
    return win32::wide(object_name(instance_key(dir), suffix));
}

// A configuration folder whose name the ANSI code page can't spell.
fs::path folder_in(const test::TempDir& dir) {
    const fs::path folder = dir.path() / L"Jos\u00e9 \u6d4b\u8bd5 \U0001F58A";
    fs::create_directories(folder);
    return folder;
}

struct Owned {
    HANDLE handle = nullptr;
    explicit Owned(HANDLE h) : handle(h) { EXPECT_NE(h, nullptr) << GetLastError(); }
    Owned(const Owned&) = delete;
    ~Owned() {
        if (handle) CloseHandle(handle);
    }
};

// The first start holds the mutex and makes its events only a moment later:
// a second start then shows that window, it never calls it a console.
TEST(InstanceWindows, AWindowStillMakingItsEventsIsSignalled) {
    struct Case {
        Mode mode;
        Signal signal;
    };
    for (const Case c : {Case{Mode::Window, Signal::Show}, Case{Mode::Window, Signal::Pair},
                         Case{Mode::Console, Signal::Show}}) {
        SCOPED_TRACE(static_cast<int>(c.mode) * 10 + static_cast<int>(c.signal));
        test::TempDir dir;
        const fs::path folder = folder_in(dir);
        const Owned mutex(CreateMutexW(nullptr, FALSE, name_of(folder, "instance").c_str()));
        std::atomic<bool> signalled{false};
        const std::wstring show_name = name_of(folder, "show");
        const std::wstring pair_name = name_of(folder, "pair");
        std::jthread first([&] {
            std::this_thread::sleep_for(200ms);
            const HANDLE waits[] = {CreateEventW(nullptr, FALSE, FALSE, show_name.c_str()),
                                    CreateEventW(nullptr, FALSE, FALSE, pair_name.c_str())};
            if (waits[0] && waits[1]) {
                const DWORD woken = WaitForMultipleObjects(2, waits, FALSE, 10'000);
                signalled = woken == WAIT_OBJECT_0 + (c.signal == Signal::Pair ? 1 : 0);
            }
            for (const HANDLE event : waits) {
                if (event) CloseHandle(event);
            }
        });
        const auto outcome = acquire(folder, c.mode, c.signal);
        first.join();
        const auto* running = std::get_if<AlreadyRunning>(&outcome);
        ASSERT_NE(running, nullptr) << "outcome " << outcome.index();
        EXPECT_TRUE(running->warnings.empty());
        EXPECT_TRUE(signalled);
    }
}

// A window that could not make its events takes no signals, but it is no
// console: a second start ends as after a signal, saying why.
TEST(InstanceWindows, AWindowWithoutEventsIsNoConsole) {
    test::TempDir dir;
    const fs::path folder = folder_in(dir);
    const Owned mutex(CreateMutexW(nullptr, FALSE, name_of(folder, "instance").c_str()));
    const auto outcome = acquire(folder, Mode::Window, Signal::Show);
    const auto* running = std::get_if<AlreadyRunning>(&outcome);
    ASSERT_NE(running, nullptr) << "outcome " << outcome.index();
    ASSERT_EQ(running->warnings.size(), 1u);
    EXPECT_TRUE(running->warnings[0].starts_with("can't reach the running Quillory: ")) << running->warnings[0];
}

// A console says it is one, also to a start it refuses access (it runs as
// administrator): that start gets the conflict at once. The console's guard
// takes its mark away when released.
TEST(InstanceWindows, ARunningConsoleSaysSo) {
    test::TempDir dir;
    const fs::path folder = folder_in(dir);
    {
        auto console = acquire(folder, Mode::Console, std::nullopt);
        ASSERT_TRUE(std::holds_alternative<InstanceGuard>(console));
        const auto started = std::chrono::steady_clock::now();
        EXPECT_TRUE(std::holds_alternative<ConsoleConflict>(acquire(folder, Mode::Window, Signal::Show)));
        EXPECT_LT(std::chrono::steady_clock::now() - started, 2s) << "no wait for events a console never makes";
        EXPECT_FALSE(std::get<InstanceGuard>(console).holds_events());
    }
    EXPECT_EQ(OpenEventW(SYNCHRONIZE, FALSE, name_of(folder, "console").c_str()), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));

    PSECURITY_DESCRIPTOR only_system = nullptr;
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(L"O:SYD:(A;;GA;;;SY)", SDDL_REVISION_1,
                                                                     &only_system, nullptr));
    SECURITY_ATTRIBUTES sa{sizeof sa, only_system, FALSE};
    const Owned mutex(CreateMutexW(&sa, FALSE, name_of(folder, "instance").c_str()));
    const Owned marker(CreateEventW(&sa, TRUE, FALSE, name_of(folder, "console").c_str()));
    LocalFree(only_system);
    EXPECT_TRUE(std::holds_alternative<ConsoleConflict>(acquire(folder, Mode::Console, Signal::Pair)));
}

}  // namespace
}  // namespace quillory::instance
