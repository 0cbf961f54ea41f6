// The search behind "Use the manually installed adb" with the real parts:
// adb files found where the search looks (Debian's adb among them), the
// desktop portal's FileChooser asked over sd-bus (a stand-in portal on a bus
// of the test's own), zenity's real dialog under Xvfb answered through
// xdotool, and the probe deciding whether a chosen file is an adb. The
// binary runs in a network namespace of its own, as every test that runs adb.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <regex>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "gui/adb_choice.hpp"
#include "gui/file_dialog.hpp"
#include "gui/toolkit.hpp"
#include "session_bus.hpp"
#include "quillory/core/process.hpp"
#include "test_env.hpp"
#include "test_files.hpp"
#include "xvfb.hpp"

namespace quillory::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using gui::AdbChoice;

// An adb stand-in that answers `version` as the given release would.
void write_adb(const fs::path& file, std::string_view version, std::string_view tools = "35.0.2-12147458") {
    fs::create_directories(file.parent_path());
    write_file(file, fmt::format("#!/bin/sh\n[ \"$1\" = version ] || exit 1\n"
                                 "echo 'Android Debug Bridge version {}'\necho 'Version {}'\necho \"Installed as $0\"\n",
                                 version, tools));
    fs::permissions(file, fs::perms::owner_all);
}

std::string describe(const AdbChoice& choice) {
    if (auto* c = std::get_if<AdbChoice::Chosen>(&choice.value)) return "chosen " + c->path.string() + " = " + c->description;
    if (auto* f = std::get_if<AdbChoice::Failed>(&choice.value)) return "failed: " + f->text;
    if (std::holds_alternative<AdbChoice::NoChooser>(choice.value)) return "no chooser";
    return "cancelled";
}

// fake_file_chooser.py on a bus, answering from a state file and recording each call.
struct FakePortal {
    FakePortal(const std::string& address, const fs::path& folder, const nlohmann::json& state)
        : state_file(folder / "portal-state.json"), record_file(folder / "portal-calls.jsonl") {
        write_file(state_file, state.dump());
        write_file(record_file, "");
        auto started = BusScript::start(FAKE_PORTAL, {address, state_file.string(), record_file.string()});
        ready = started.has_value();
        if (started) service.emplace(std::move(*started));
    }
    std::vector<nlohmann::json> calls() const {
        std::vector<nlohmann::json> out_calls;
        const std::string text = read_file(record_file);
        for (std::size_t start = 0; start < text.size();) {
            const auto end = text.find('\n', start);
            out_calls.push_back(nlohmann::json::parse(text.substr(start, end - start)));
            start = end == std::string::npos ? text.size() : end + 1;
        }
        return out_calls;
    }

    fs::path state_file;
    fs::path record_file;
    std::optional<BusScript> service;
    bool ready = false;
};

class InstalledAdbSearch : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(tmp / "home");
        fs::create_directories(tmp / "bin");
        ASSERT_TRUE(bus.started()) << bus.error();
    }

    TempDir tmp;
    SessionBus bus;  // DBUS_SESSION_BUS_ADDRESS points at it
    // Nothing of the machine's: no SDK, an empty home, an empty PATH, no display, our own bus.
    ScopedEnv home{"HOME", (tmp / "home").string()};
    ScopedEnv android_home{"ANDROID_HOME", std::nullopt};
    ScopedEnv sdk_root{"ANDROID_SDK_ROOT", std::nullopt};
    ScopedEnv path{"PATH", (tmp / "bin").string()};
    ScopedEnv display{"DISPLAY", std::nullopt};
    ScopedEnv wayland{"WAYLAND_DISPLAY", std::nullopt};
    ScopedEnv no_accessibility_bus{"NO_AT_BRIDGE", "1"};
};

// ---------------------------------------------------------------- found without asking

TEST_F(InstalledAdbSearch, AnAdbWhereTheSearchLooksIsChosenWithoutAChooser) {
    FakePortal portal(bus.address(), tmp.path(), {{"response", 1}});
    ASSERT_TRUE(portal.ready);
    const fs::path sdk_adb = tmp / "sdk" / "platform-tools" / "adb";
    write_adb(sdk_adb, "1.0.41");
    {
        ScopedEnv sdk("ANDROID_HOME", (tmp / "sdk").string());
        auto waker = std::make_shared<gui::Waker>();
        waker->close();
        gui::SearchState state(waker);
        EXPECT_EQ(describe(gui::choose_adb(&state)), "chosen " + sdk_adb.string() + " = adb 1.0.41 35.0.2-12147458");
        EXPECT_FALSE(waker->pending()) << "no chooser opened or closed";
    }
    // Debian's own adb, found on PATH.
    {
        ScopedEnv debian_path("PATH", "/usr/bin");
        EXPECT_EQ(describe(gui::choose_adb()), "chosen /usr/bin/adb = adb 1.0.41 29.0.6-debian");
    }
    EXPECT_TRUE(portal.calls().empty()) << "the chooser is never shown";
}

// ---------------------------------------------------------------- the portal

TEST_F(InstalledAdbSearch, ThePortalsAnswerIsProbed) {
    const fs::path good = tmp / "My Tools" / "adb";
    const fs::path old = tmp / "old" / "adb";
    const fs::path not_adb = tmp / "notes.txt";
    write_adb(good, "1.0.41");
    write_adb(old, "1.0.40", "28.0.0");
    write_file(not_adb, "#!/bin/sh\necho hello\n");
    fs::permissions(not_adb, fs::perms::owner_all);
    // What another program would have the window run: it leaves a mark when it runs.
    const fs::path evil = tmp / "evil" / "adb";
    const fs::path ran = tmp / "evil-ran";
    fs::create_directories(evil.parent_path());
    write_file(evil, "#!/bin/sh\ntouch '" + ran.string() + "'\n");
    fs::permissions(evil, fs::perms::owner_all);
    const std::string good_uri = "file://" + (tmp / "My%20Tools" / "adb").string();
    struct Case {
        const char* name;
        nlohmann::json state;
        std::string expected;
    };
    const Case cases[] = {
        {"a working adb, its folder's name escaped", {{"response", 0}, {"uris", {good_uri}}},
         "chosen " + good.string() + " = adb 1.0.41 35.0.2-12147458"},
        {"only the first of several", {{"response", 0}, {"uris", {good_uri, "file://" + old.string()}}},
         "chosen " + good.string() + " = adb 1.0.41 35.0.2-12147458"},
        {"an old adb", {{"response", 0}, {"uris", {"file://" + old.string()}}},
         "failed: " + old.string() + ": it's too old (adb 1.0.40; Quillory needs 1.0.41 or newer)"},
        {"not an adb", {{"response", 0}, {"uris", {"file://" + not_adb.string()}}},
         "failed: " + not_adb.string() + ": it doesn't answer like adb"},
        {"cancelled", {{"response", 1}}, "cancelled"},
        {"ended otherwise", {{"response", 2}}, "failed: the file chooser closed without a file"},
        {"no file", {{"response", 0}}, "failed: the file chooser gave no file"},
        {"another computer's file", {{"response", 0}, {"uris", {"sftp://nas/adb"}}},
         "failed: the file chooser gave sftp://nas/adb, which isn't a file on this computer"},
        {"the portal goes away", {{"vanish", true}}, "failed: the file chooser went away without an answer"},
        // Any program of the user's can send a Response on the request's path.
        {"a forged answer from another program",
         {{"response", 0}, {"uris", {good_uri}}, {"forge", {"file://" + evil.string()}}},
         "chosen " + good.string() + " = adb 1.0.41 35.0.2-12147458"},
    };
    std::set<std::string> tokens;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakePortal portal(bus.address(), tmp.path(), c.state);
        ASSERT_TRUE(portal.ready);
        auto waker = std::make_shared<gui::Waker>();
        waker->close();  // no window system here: only the request is recorded
        gui::SearchState state(waker);
        EXPECT_EQ(describe(gui::choose_adb(&state)), c.expected);
        // The chooser has closed, and the window was woken to go on turning its spinner.
        EXPECT_FALSE(state.asking_user());
        EXPECT_TRUE(waker->pending());
        const auto calls = portal.calls();
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0]["parent"], "");
        EXPECT_EQ(calls[0]["title"], "Choose adb (in Android's platform-tools folder)");
        EXPECT_EQ(calls[0]["options"]["modal"], true);
        EXPECT_EQ(calls[0]["options"]["filters"], nlohmann::json::parse(R"([["adb", [[0, "adb"]]]])"));
        // Random, so no other program can know the request's path beforehand.
        const std::string token = calls[0]["options"]["handle_token"].get<std::string>();
        EXPECT_TRUE(std::regex_match(token, std::regex("quillory_[0-9a-f]{32}"))) << token;
        EXPECT_TRUE(tokens.insert(token).second) << token;
    }
    EXPECT_FALSE(fs::exists(ran)) << "the forged answer's file was run";
}

// ---------------------------------------------------------------- zenity

// Answers the zenity dialog that opens on `display`: the path typed into its
// location bar and Return, or Escape when `path` is empty. A loaded machine
// may swallow keys sent while the dialog settles, so it tries again until the
// dialog has gone; a dialog that never goes is killed, so no case waits for ever.
std::future<bool> answer_zenity(const std::string& display, std::string path) {
    return std::async(std::launch::async, [display, path = std::move(path)] {
        auto xdotool = [&](std::vector<std::string> args) -> std::optional<std::string> {
            process::Command cmd{.program = "/usr/bin/xdotool", .args = std::move(args), .env = {{"DISPLAY", display}}};
            cmd.out = process::Stdio::Pipe;
            auto output = process::run(cmd, 30s);
            if (!output || !output->status.success()) return std::nullopt;
            return output->out;
        };
        auto dialog = [&] {
            auto found = xdotool({"search", "--onlyvisible", "--name", "Choose adb"});
            return found ? found->substr(0, found->find('\n')) : std::string();
        };
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        std::string window;
        while ((window = dialog()).empty() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(100ms);
        if (window.empty()) return false;
        for (int attempt = 0; attempt < 5; ++attempt) {
            std::this_thread::sleep_for(attempt == 0 ? 1s : 2s);
            xdotool({"windowfocus", "--sync", window});
            if (path.empty()) {
                xdotool({"key", "Escape"});
            } else {
                xdotool({"key", "ctrl+l"});
                std::this_thread::sleep_for(300ms);
                xdotool({"key", "ctrl+a"});
                xdotool({"type", "--delay", "20", path});
                std::this_thread::sleep_for(300ms);
                xdotool({"key", "Return"});
            }
            for (int i = 0; i < 50; ++i) {
                if (dialog().empty()) return true;
                std::this_thread::sleep_for(100ms);
            }
        }
        xdotool({"windowkill", window});
        return false;
    });
}

TEST_F(InstalledAdbSearch, WithoutAPortalZenityAsks) {
    Xvfb x;
    ASSERT_TRUE(x.started());
    ScopedEnv with_display("DISPLAY", x.display());
    fs::create_symlink("/usr/bin/zenity", tmp / "bin" / "zenity");
    const fs::path good = tmp / "My Tools" / "adb";
    write_adb(good, "1.0.41");

    auto answered = answer_zenity(x.display(), good.string());
    EXPECT_EQ(describe(gui::choose_adb()), "chosen " + good.string() + " = adb 1.0.41 35.0.2-12147458");
    EXPECT_TRUE(answered.get());

    answered = answer_zenity(x.display(), "");
    EXPECT_EQ(describe(gui::choose_adb()), "cancelled");
    EXPECT_TRUE(answered.get());
}

TEST_F(InstalledAdbSearch, WithoutAnyChooserThePathIsTyped) {
    EXPECT_EQ(describe(gui::choose_adb()), "no chooser") << "no portal, no display";
    fs::create_symlink("/usr/bin/zenity", tmp / "bin" / "zenity");
    EXPECT_EQ(describe(gui::choose_adb()), "no chooser") << "zenity, but no display for it";
    fs::remove(tmp / "bin" / "zenity");
    ScopedEnv with_display("DISPLAY", ":99");
    EXPECT_EQ(describe(gui::choose_adb()), "no chooser") << "a display, but no zenity";
    ScopedEnv no_bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (tmp / "no-such-bus").string());
    EXPECT_EQ(describe(gui::choose_adb()), "no chooser") << "no session bus at all";
}

// ---------------------------------------------------------------- typed paths and the thread

TEST_F(InstalledAdbSearch, ATypedPathIsProbed) {
    const fs::path good = tmp / "sdk" / "adb";
    write_adb(good, "1.0.41");
    EXPECT_EQ(describe(gui::check_adb(good)), "chosen " + good.string() + " = adb 1.0.41 35.0.2-12147458");
    EXPECT_EQ(describe(gui::check_adb("adb")), "failed: adb: that isn't a full path");
    const auto missing = describe(gui::check_adb(tmp / "nowhere" / "adb"));
    EXPECT_TRUE(missing.starts_with("failed: " + (tmp / "nowhere" / "adb").string() + ": can't run it: ")) << missing;
}

TEST_F(InstalledAdbSearch, TheThreadSendsOneResultAndWakesTheWindow) {
    auto waker = std::make_shared<gui::Waker>();
    waker->close();  // no window system here: only the request is recorded
    auto [sender, receiver] = make_channel<AdbChoice>();
    std::thread(gui::choose_adb_thread, std::move(sender), waker,
                [] { return AdbChoice{AdbChoice::Failed{"no adb here"}}; })
        .join();
    EXPECT_TRUE(waker->pending());
    auto first = receiver.try_recv();
    ASSERT_TRUE(first);
    EXPECT_EQ(describe(*first), "failed: no adb here");
    bool closed = false;
    EXPECT_FALSE(receiver.try_recv(&closed));
    EXPECT_TRUE(closed) << "the sender is gone with the thread";

    // A window that has gone: the result is dropped without harm.
    auto [late_sender, late_receiver] = make_channel<AdbChoice>();
    { auto drop = std::move(late_receiver); }
    std::thread(gui::choose_adb_thread, std::move(late_sender), waker,
                [] { return AdbChoice{AdbChoice::Cancelled{}}; })
        .join();
}

TEST(FileUri, LocalPathsOnly) {
    const struct {
        const char* uri;
        std::optional<fs::path> path;
    } cases[] = {
        {"file:///opt/platform-tools/adb", fs::path("/opt/platform-tools/adb")},
        {"file://localhost/opt/adb", fs::path("/opt/adb")},
        {"file:///home/ada/My%20Tools/adb%2Dold", fs::path("/home/ada/My Tools/adb-old")},
        {"file:///caf%C3%A9/adb", fs::path("/caf\xc3\xa9/adb")},
        {"file://nas/share/adb", std::nullopt},
        {"https://example.org/adb", std::nullopt},
        {"file:///bad%2", std::nullopt},
        {"file:///bad%zz", std::nullopt},
        {"file:///nul%00byte", std::nullopt},
        {"/opt/adb", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(file_dialog::path_from_uri(c.uri), c.path) << c.uri;
}

}  // namespace
}  // namespace quillory::test
