/*
 * Runs the built program as a child process for each subcommand and checks its exit status,
 * standard output, standard error and the files it leaves. Paired-device stores are written
 * beforehand through DeviceStore with a DpapiProtector over the same temporary folder, so the
 * child reads them as its own. The failure cases replace the settings file, store or key with a
 * broken one, or give a bad folder. The exit-status table checks usage errors (status 2), help and
 * version output (status 0), and that the installer subcommands stay out of the help listing.
 */
#include <sys/stat.h>

#include <functional>

#include <gtest/gtest.h>

#include "child_process.hpp"
#include "gui/licenses.hpp"
#include "quillory/core/base64.hpp"
#include "storage/protector.hpp"
#include "storage/store.hpp"
#include "test_env.hpp"

namespace quillory::main {
namespace {

using test::TempDir;

TEST(Subcommands, PathsOnAFirstStart) {
    TempDir dir;
    const auto cfg = dir / "Cfg";
    auto r = test::run_quillory({"--config-dir", cfg.string(), "paths"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string text = test::read_file(cfg / "config.toml");
    // 9 is the length of the text `pc-id = "`, so the id starts right after the quote. The 22
    // characters that follow are compared with the printed value.
    const auto at = text.find("pc-id = \"") + 9;
    const std::string pc_id = text.substr(at, 22);
    EXPECT_EQ(r.out, "config: " + (cfg / "config.toml").string() + "\n" +
                         "keys:   " + (cfg / "phones.dpapi").string() + "\n" +
                         "secret: " + (cfg / "store.key").string() + "\n" +
                         "log:    " + (cfg / "quillory.log").string() + "\n" +
                         "adb:    " + (cfg / "platform-tools").string() + " (if downloaded)\n" +
                         "pc-id:  " + pc_id + "\n");
    // A first start creates the log file but no platform-tools folder.
    EXPECT_TRUE(std::filesystem::exists(cfg / "quillory.log"));
    EXPECT_FALSE(std::filesystem::exists(cfg / "platform-tools"));
    // Like the other files: the log holds ports, session ids and, at debug, pen positions.
    struct stat st {};
    ASSERT_EQ(stat((cfg / "quillory.log").c_str(), &st), 0);
    // Only the owner's read and write bits are set.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(Subcommands, PathsUseTheXdgFoldersByDefault) {
    TempDir dir;
    // Without --config-dir, settings go under XDG_CONFIG_HOME and adb under XDG_DATA_HOME, each in
    // a quillory subfolder.
    auto r = test::run_quillory({"paths"}, {"XDG_CONFIG_HOME=" + (dir / "conf").string(),
                                            "XDG_DATA_HOME=" + (dir / "data").string()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("config: " + (dir / "conf" / "quillory" / "config.toml").string() + "\n"), std::string::npos);
    EXPECT_NE(r.out.find("adb:    " + (dir / "data" / "quillory" / "platform-tools").string()), std::string::npos);
}

TEST(Subcommands, DevicesListsTheStoreInFileOrderWithoutKeys) {
    TempDir dir;
    auto none = test::run_quillory({"--config-dir", dir.path().string(), "devices"});
    EXPECT_EQ(none.status, 0) << none.err;
    // No store yet means an empty listing and exit status 0, not an error.
    EXPECT_EQ(none.out, "");

    std::vector<engine::PairedPhone> phones(3);
    const char* names[] = {"Tab S9", "Zoë's phone", "Spare"};
    for (std::size_t i = 0; i < 3; ++i) {
        phones[i].name = names[i];
        // Distinct ids (all 1s, all 2s, all 3s) so each line can be told apart. A non-zero first
        // key byte gives the key an encoding that must never be printed.
        phones[i].id.fill(static_cast<std::uint8_t>(i + 1));
        phones[i].key[0] = 0xAB;
    }
    store::DeviceStore store(dir / "phones.dpapi", std::make_unique<store::DpapiProtector>(dir.path()));
    ASSERT_TRUE(store.save(phones, 1));
    auto listed = test::run_quillory({"--config-dir", dir.path().string(), "devices"});
    ASSERT_EQ(listed.status, 0) << listed.err;
    std::string expected;
    for (std::size_t i = 0; i < 3; ++i) {
        // Expected format: the index in saved order, the name, then the id in URL-safe base64
        // inside parentheses.
        expected += std::to_string(i) + ": " + names[i] + " (" + base64::encode_url(phones[i].id) + ")\n";
    }
    EXPECT_EQ(listed.out, expected);
    EXPECT_EQ(listed.out.find(base64::encode_url(phones[0].key.span())), std::string::npos);
}

// A device chooses its own name: what `devices` prints must not drive the
// terminal, nor let one name pose as another.
TEST(Subcommands, DevicesPrintsNamesWithoutControlOrFormatCharacters) {
    TempDir dir;
    std::vector<engine::PairedPhone> phones(3);
    // Each name mixes printable text with control or Unicode format characters.
    const char* names[] = {"Evil\x1b]0;PWNED\x07\x1b[2J", "Tab\u202egpj.exe", "Pay\u200bPal \u2066Pen\u2069"};
    for (std::size_t i = 0; i < 3; ++i) {
        phones[i].name = names[i];
        phones[i].id.fill(static_cast<std::uint8_t>(i + 1));
    }
    store::DeviceStore store(dir / "phones.dpapi", std::make_unique<store::DpapiProtector>(dir.path()));
    ASSERT_TRUE(store.save(phones, 1));
    auto listed = test::run_quillory({"--config-dir", dir.path().string(), "devices"});
    ASSERT_EQ(listed.status, 0) << listed.err;
    // The expected names keep only their printable characters, so nothing else reaches the
    // terminal.
    EXPECT_EQ(listed.out, "0: Evil]0;PWNED[2J (" + base64::encode_url(phones[0].id) + ")\n" +
                              "1: Tabgpj.exe (" + base64::encode_url(phones[1].id) + ")\n" +
                              "2: PayPal Pen (" + base64::encode_url(phones[2].id) + ")\n");
}

// The start-up error for a key that is missing says which file to delete
// to start with no paired devices.
TEST(Subcommands, DevicesWithoutTheKeySaysWhatToDo) {
    TempDir dir;
    std::vector<engine::PairedPhone> phones(1);
    phones[0].name = "Tab";
    store::DeviceStore store(dir / "phones.dpapi", std::make_unique<store::DpapiProtector>(dir.path()));
    ASSERT_TRUE(store.save(phones, 1));
    // A store whose key file has been deleted cannot be read. Status 1, and the error names both
    // files.
    std::filesystem::remove(dir / "store.key");
    auto r = test::run_quillory({"--config-dir", dir.path().string(), "devices"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Error: can't decrypt the paired-device list\n\nCaused by:\n    the key file " +
                         (dir / "store.key").string() + " is missing; to start with no paired devices, delete " +
                         (dir / "phones.dpapi").string() + "\n"),
              std::string::npos)
        << r.err;
    // Once the store is deleted as well, the start succeeds with an empty listing.
    std::filesystem::remove(dir / "phones.dpapi");
    auto fresh = test::run_quillory({"--config-dir", dir.path().string(), "devices"});
    EXPECT_EQ(fresh.status, 0) << fresh.err;
    EXPECT_EQ(fresh.out, "");
}

TEST(Subcommands, DevicesReportsABrokenStore) {
    TempDir dir;
    test::write_file(dir / "phones.dpapi", "");
    auto r = test::run_quillory({"--config-dir", dir.path().string(), "devices"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Error: can't decrypt the paired-device list\n\nCaused by:\n    empty file\n"), std::string::npos)
        << r.err;
    // A broken store is reported and left as it was, not overwritten.
    EXPECT_EQ(test::read_file(dir / "phones.dpapi"), "");
}

TEST(Subcommands, InvalidSettingsStopTheStart) {
    std::string long_key = "a";
    // 50,000 segments joined by dots make 1 + 2 × 49,999 = 99,999 bytes. That is over the
    // 65536-byte limit, so the size check rejects the file.
    for (int i = 1; i < 50'000; ++i) long_key += ".a";
    struct Case {
        std::string text;
        std::string cause;
    };
    const Case cases[] = {
        {"aspect = \"Stretch\"\n", "unknown variant"},
        // A key the TOML reader would nest 50,000 tables deep: the start used to end on a full stack.
        {long_key + " = 1\n", "larger than the 65536 bytes a settings file may have\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cause);
        TempDir dir;
        test::write_file(dir / "config.toml", c.text);
        auto r = test::run_quillory({"--config-dir", dir.path().string(), "paths"});
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("Error: invalid " + (dir / "config.toml").string() + "\n\nCaused by:\n    " + c.cause),
                  std::string::npos)
            << r.err;
        // An invalid settings file stops even the paths subcommand before anything is printed.
        EXPECT_EQ(r.out, "");
    }
}

// A settings file, key or store that isn't a file: a FIFO kept every start
// waiting in open() for a writer, for ever and holding the instance lock; a
// link to /dev/zero filled memory without end. Each start now ends at once
// with an error naming the file. The program runs under `timeout`, so a
// start that waits fails its case instead of hanging the suite.
TEST(Subcommands, FilesThatAreNoFilesStopTheStartAtOnce) {
    struct Case {
        const char* name;
        const char* file;  // in the configuration folder
        std::function<void(const std::filesystem::path&)> make;
        const char* command;
        // The placeholders are replaced with real paths before matching.
        std::string error;  // {file}, {store} and {key} stand for the paths
    };
    // mkfifo creates a named pipe owned by the current user.
    const auto fifo = [](const std::filesystem::path& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); };
    const std::string not_a_file = "Error: reading {file}\n\nCaused by:\n    not a regular file but ";
    const Case cases[] = {
        {"settings FIFO", "config.toml", fifo, "paths", not_a_file + "a FIFO\n"},
        {"settings FIFO, console", "config.toml", fifo, "console", not_a_file + "a FIFO\n"},
        {"store FIFO", "phones.dpapi", fifo, "devices", not_a_file + "a FIFO\n"},
        {"store linked to /dev/zero", "phones.dpapi",
         [](const std::filesystem::path& p) { std::filesystem::create_symlink("/dev/zero", p); }, "devices",
         not_a_file + "a device\n"},
        {"store beyond any real one", "phones.dpapi",
         [](const std::filesystem::path& p) {
             test::write_file(p, "");
             // A file one byte past the store limit, made by resizing rather than writing.
             std::filesystem::resize_file(p, store::max_file_size + 1);
         },
         "devices", "Error: reading {file}\n\nCaused by:\n    larger than the 16777216 bytes a paired-device list may have\n"},
        {"key FIFO", "store.key", fifo, "devices",
         "Error: can't decrypt the paired-device list\n\nCaused by:\n    {key} is not a regular file; to start with no "
         "paired devices, delete {store} and {key}\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        // The key is read only to decrypt a store, so a store comes first.
        store::DeviceStore store(dir / "phones.dpapi", std::make_unique<store::DpapiProtector>(dir.path()));
        ASSERT_TRUE(store.save(std::vector<engine::PairedPhone>(1), 1));
        // The save above created both the store and the key. The file under test is removed so the
        // case can put its own kind of file in its place.
        std::filesystem::remove(dir / c.file);
        c.make(dir / c.file);

        // SIGKILL after 60 s turns a hang into a failed case. --dry-run goes before the
        // subcommand.
        std::vector<std::string> args{"/usr/bin/timeout", "-s", "KILL", "60", QUILLORY_BINARY,
                                      "--config-dir", dir.path().string(), "--dry-run", c.command};
        // The console subcommand runs inside a private network.
        if (std::string_view(c.command) == "console") args = test::in_private_network(args);
        auto r = test::run(args, {"NO_COLOR=1"});
        std::string error = c.error;
        for (const auto& [name, path] : {std::pair{"{file}", dir / c.file}, std::pair{"{store}", dir / "phones.dpapi"},
                                         std::pair{"{key}", dir / "store.key"}}) {
            // Searching again after each replacement replaces every occurrence; the key case names
            // {key} twice.
            for (auto at = error.find(name); at != std::string::npos; at = error.find(name)) {
                error.replace(at, std::string_view(name).size(), path.string());
            }
        }
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find(error), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
    }

    // The guard's lock file is only asked whether someone holds it.
    TempDir dir;
    ASSERT_EQ(mkfifo((dir / "instance.lock").c_str(), 0600), 0);
    auto r = test::run({"/usr/bin/timeout", "-s", "KILL", "60", QUILLORY_BINARY, "--config-dir", dir.path().string(), "paths"},
                       {"NO_COLOR=1"});
    // A FIFO as the lock file still lets paths finish with status 0.
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out.starts_with("config: ")) << r.out;
}

// The system's text alone ("Invalid argument") would not say which folder.
TEST(Subcommands, FolderErrorsNameTheFolder) {
    TempDir dir;
    test::write_file(dir / "file", "");
    // A path whose parent is a regular file cannot be created: the system reports error 20.
    const auto under_a_file = (dir / "file" / "sub").string();
    struct Case {
        std::string config_dir;
        std::string error;
    };
    const Case cases[] = {
        {"", "Error: the configuration folder given with --config-dir is empty\n"},
        {under_a_file, "Error: creating " + under_a_file + "\n\nCaused by:\n    Not a directory (os error 20)\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.config_dir);
        auto r = test::run_quillory({"--config-dir", c.config_dir, "paths"});
        EXPECT_EQ(r.status, 1);
        // The whole of standard error is compared, so nothing beyond these messages may appear.
        EXPECT_EQ(r.err, c.error);
        EXPECT_EQ(r.out, "");
    }
}

TEST(Subcommands, LicensesPrintsBothTextsAndTouchesNoFolder) {
    TempDir dir;
    // HOME and XDG_CONFIG_HOME point into the temporary folder. An empty folder afterwards shows
    // that licenses creates neither folders nor files.
    auto r = test::run_quillory({"licenses"}, {"XDG_CONFIG_HOME=" + (dir / "conf").string(), "HOME=" + dir.path().string()});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string first_line = "Quillory 0.1.4 " + std::string(licenses::copyright_line()) + "\n";
    EXPECT_EQ(r.out, first_line + "\n" + std::string(licenses::agreement()) + "\n\n" + std::string(licenses::notices()) + "\n");
    EXPECT_FALSE(std::filesystem::exists(dir / "conf"));
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));

    EXPECT_EQ(licenses::copyright_line().find('\n'), std::string_view::npos);
    EXPECT_EQ(licenses::agreement().substr(0, 8), "Quillory");
    EXPECT_EQ(licenses::agreement().back(), '\n');
    EXPECT_EQ(licenses::notices().back(), '\n');
    for (const char* component : {"OpenSSL", "spdlog", "toml++", "CLI11", "Asio", "Avahi", "libcurl", "libarchive",
                                  "Dear ImGui", "GLFW", "libXrandr", "Fontconfig", "FreeType", "stb", "libglvnd",
                                  "Apache License"}) {
        EXPECT_NE(licenses::notices().find(component), std::string_view::npos) << component;
    }
}

TEST(Subcommands, ConsoleStartsUpToTheHandOffAndShutsDown) {
    TempDir dir;
    // A whole console with its server and mDNS advertisement: kept off the
    // machine's network, and with no adb found, so no adb server starts beside the test.
    test::NoInstalledAdb no_installed_adb;
    test::Child console(test::in_private_network({QUILLORY_BINARY, "--config-dir", dir.path().string(), "--dry-run", "console"}),
                        {"NO_COLOR=1"});
    // quit on standard input ends the console, which must then exit 0.
    console.write_stdin("quit\n");
    auto r = console.finish();
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string log = test::read_file(dir / "quillory.log");
    // The log shows that the start got as far as mapping to a monitor.
    EXPECT_NE(log.find("mapping to monitor"), std::string::npos) << log;
    EXPECT_TRUE(std::filesystem::exists(dir / "config.toml"));
}

// Exit statuses and texts come from the real program.
struct ExitCase {
    std::vector<std::string> words;
    int status;
    std::string in_out;  // expected in standard output
    std::string in_err;  // expected in standard error
};

TEST(Cli, ExitStatusesOfTheProgram) {
    const ExitCase cases[] = {
        {{"--page", "Home"}, 2, "", "home,pair,devices,usb,settings,help,licences"},
        {{"--port", "65536"}, 2, "", "--port"},
        {{"--port", "-1"}, 2, "", ""},
        {{"--port", "0x10"}, 2, "", "--port"},
        {{"--port", "010x"}, 2, "", "--port"},
        {{"console", "--dry-run"}, 2, "", "--dry-run"},
        {{"install-adb"}, 2, "", ""},
        {{"frobnicate"}, 2, "", ""},
        {{"--help"}, 0, "Quillory PC companion", ""},
        {{"-h"}, 0, "--config-dir <CONFIG_DIR>", ""},
        {{"--help"}, 0, "Page to show first\n", ""},
        {{"--version"}, 0, "quillory 0.1.4\n", ""},
        {{"-V"}, 0, "quillory 0.1.4\n", ""},
        {{"help"}, 0, "Subcommands:", ""},
        {{"install-adb", "--help"}, 0, "\"USB connectivity support\"", ""},
        {{"help", "stop-adb"}, 0, "Quillory's copy", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.words));
        auto finished = test::run_quillory(c.words);
        EXPECT_EQ(finished.status, c.status) << finished.err;
        // An empty expected text is always found, so only the non-empty ones constrain the output.
        EXPECT_NE(finished.out.find(c.in_out), std::string::npos) << finished.out;
        EXPECT_NE(finished.err.find(c.in_err), std::string::npos) << finished.err;
    }
}

TEST(Cli, InstallerSubcommandsAreHiddenFromHelp) {
    auto help = test::run_quillory({"--help"});
    ASSERT_EQ(help.status, 0);
    for (const char* listed : {"run", "console", "devices", "paths", "licenses"}) {
        // Listed subcommands appear on lines indented by two spaces and followed by a space.
        EXPECT_NE(help.out.find(std::string("\n  ") + listed + " "), std::string::npos) << listed;
    }
    // The installer subcommands stay out of the listing, though their own help still answers.
    EXPECT_EQ(help.out.find("install-adb"), std::string::npos);
    EXPECT_EQ(help.out.find("stop-adb"), std::string::npos);
}

}  // namespace
}  // namespace quillory::main
