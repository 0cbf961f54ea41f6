// Sign-in autostart through the XDG autostart entry: the file, its Exec
// quoting (checked by desktop-file-validate, by GLib, which reads and starts
// the entry as a desktop session does, and by systemd's autostart
// generator, which makes a unit of it as systemd sessions do), and the
// reason texts.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "integration/autostart.hpp"
#include "integration/xdg_autostart.hpp"
#include "quillory/core/process.hpp"
#include "test_env.hpp"
#include "test_files.hpp"

namespace quillory::autostart {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// desktop-file-validate's verdict: its output, empty for a clean file.
process::Output validate(const fs::path& entry) {
    process::Command cmd{.program = "/usr/bin/desktop-file-validate", .args = {entry.string()}};
    cmd.out = cmd.err = process::Stdio::Pipe;
    auto out = process::run(cmd, 30s);
    EXPECT_TRUE(out) << out.error().joined();
    return out ? *out : process::Output{};
}

// Starts the entry the way a desktop session does, through GLib.
process::Output launch_entry(const fs::path& entry) {
    static const char* script =
        "import sys, gi\n"
        "gi.require_version('Gio', '2.0')\n"
        "from gi.repository import Gio\n"
        "info = Gio.DesktopAppInfo.new_from_filename(sys.argv[1])\n"
        "if info is None: sys.exit('GLib refuses the entry')\n"
        "if not info.launch([], None): sys.exit('GLib could not start it')\n";
    process::Command cmd{.program = "/usr/bin/python3", .args = {"-c", script, entry.string()}};
    cmd.out = cmd.err = process::Stdio::Pipe;
    auto out = process::run(cmd, 30s);
    EXPECT_TRUE(out) << out.error().joined();
    return out ? *out : process::Output{};
}

// The unit systemd's autostart generator makes of the entries in
// `config_home`/autostart, in a folder below `scratch`; empty when it makes
// none (it skips an entry whose program it can't find).
std::string generated_unit(const fs::path& config_home, const fs::path& scratch) {
    const fs::path out = scratch / "units";
    fs::create_directories(out);
    process::Command cmd{.program = "/usr/lib/systemd/user-generators/systemd-xdg-autostart-generator",
                         .args = {out.string(), out.string(), out.string()},
                         .env = {{"XDG_CONFIG_HOME", config_home.string()}, {"XDG_CONFIG_DIRS", (scratch / "none").string()}}};
    cmd.out = cmd.err = process::Stdio::Pipe;
    auto run = process::run(cmd, 30s);
    EXPECT_TRUE(run && run->status.success()) << (run ? run->err : run.error().joined());
    for (const auto& file : fs::recursive_directory_iterator(out)) {
        if (file.path().extension() == ".service") return test::read_file(file.path());
    }
    return run ? run->err : std::string();
}

TEST(XdgAutostart, ExecQuotingTable) {
    const Launch dry{.dry_run = true};
    const Launch elsewhere{.dry_run = true, .config_dir = "/home/ada/My \"Q\" $cfg"};
    const struct {
        const char* path;
        Launch launch;
        const char* exec;  // as written in the file
    } cases[] = {
        {"/usr/bin/quillory", {}, R"("/usr/bin/quillory" --minimized)"},
        {"/usr/bin/quillory", dry, R"("/usr/bin/quillory" --dry-run --minimized)"},
        {"/usr/bin/quillory", elsewhere,
         R"("/usr/bin/quillory" --dry-run --config-dir "/home/ada/My \\"Q\\" \\$cfg" --minimized)"},
        {"/opt/My Apps/quillory", {}, R"("/opt/My Apps/quillory" --minimized)"},
        {R"(/a/"q"/x)", {}, R"("/a/\\"q\\"/x" --minimized)"},
        {"/a/$HOME/x", {}, R"("/a/\\$HOME/x" --minimized)"},
        {"/a/`id`/x", {}, R"("/a/\\`id\\`/x" --minimized)"},
        {"/a;b|c&d<e>f~g*h?i#j(k)l'm/x", {}, R"("/a;b|c&d<e>f~g*h?i#j(k)l'm/x" --minimized)"},
        {"/tab\there/new\nline/x", {}, R"("/tab\there/new\nline/x" --minimized)"},
        {"/caf\xC3\xA9/x", {}, "\"/caf\xC3\xA9/x\" --minimized"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto exec = xdg::exec_value(c.path, c.launch);
        ASSERT_TRUE(exec) << exec.error().joined();
        EXPECT_EQ(*exec, c.exec);
    }
    // What an entry can't carry, and what GLib (which looks for the program
    // before it undoes "%%") or systemd's generator (which undoes
    // backslashes its own way) would refuse to start.
    const struct {
        const char* path;
        Launch launch;
        const char* reason;
    } refused[] = {
        {"/bell\a/x", {}, "the program's path holds a control character"},
        {"/del\x7F/x", {}, "the program's path holds a control character"},
        {"/latin1\xE9/x", {}, "the program's path isn't valid UTF-8"},
        {"/100%/x", {}, "the program's path holds \"%\", which desktop sessions don't start from autostart"},
        {R"(/a\b/x)", {}, "the program's path holds \"\\\", which desktop sessions don't start from autostart"},
        {"/usr/bin/quillory", {.config_dir = "/home/ada/100%"},
         "the configuration folder's path holds \"%\", which desktop sessions don't start from autostart"},
        {"/usr/bin/quillory", {.config_dir = "/home/ada/\x01"},
         "the configuration folder's path holds a control character"},
    };
    for (const auto& c : refused) {
        auto exec = xdg::exec_value(c.path, c.launch);
        ASSERT_FALSE(exec) << c.path;
        EXPECT_EQ(exec.error().joined(), c.reason);
    }
}

TEST(XdgAutostart, AnAwkwardPathStartsExactlyThatProgramWithTheLaunchsOptions) {
    test::TempDir dir;
    // Every character the quoting rules name, and then some; the table above
    // covers the refused ones.
    const std::string awkward = "Quillory \"dev\" 'x' $HOME `id` ~;&|<>*?#() \t caf\xC3\xA9\nend";
    const fs::path folder = dir / awkward;
    fs::create_directories(folder);
    const fs::path program = folder / "quillory";
    const fs::path record = dir / "record";
    test::write_file(program, "#!/bin/sh\nprintf '%s\\0' \"$0\" \"$@\" > '" + record.string() + "'\n");
    fs::permissions(program, fs::perms::owner_all);
    const Launch launch{.dry_run = true, .config_dir = dir / ("settings " + awkward)};

    auto entry = xdg::desktop_entry(program, launch);
    ASSERT_TRUE(entry) << entry.error().joined();
    const fs::path file = dir / "config" / "autostart" / "quillory.desktop";
    fs::create_directories(file.parent_path());
    test::write_file(file, *entry);

    const auto checked = validate(file);
    EXPECT_TRUE(checked.status.success()) << checked.out << checked.err;
    EXPECT_EQ(checked.out + checked.err, "") << *entry;

    const auto launched = launch_entry(file);
    ASSERT_TRUE(launched.status.success()) << launched.err;
    for (int i = 0; i < 1000 && test::read_file(record).empty(); ++i) std::this_thread::sleep_for(10ms);
    using namespace std::string_literals;
    EXPECT_EQ(test::read_file(record), program.string() + '\0' + "--dry-run\0--config-dir\0"s +
                                           launch.config_dir->string() + '\0' + "--minimized" + '\0');

    // systemd's sessions start autostart entries as units its generator makes.
    const auto unit = generated_unit(dir / "config", dir.path());
    EXPECT_NE(unit.find("\nExecStart="), std::string::npos) << "no unit made of " << *entry << unit;
}

class Autostart : public ::testing::Test {
protected:
    test::TempDir dir;
    test::ScopedEnv config{"XDG_CONFIG_HOME", (dir / "config").string()};
    fs::path entry = dir / "config" / "autostart" / "quillory.desktop";
};

TEST_F(Autostart, SwitchOnAndOff) {
    EXPECT_EQ(xdg::entry_path(), entry);
    EXPECT_FALSE(is_enabled());
    EXPECT_TRUE(set_enabled(false));  // nothing to remove: still a success
    ASSERT_TRUE(set_enabled(true));
    EXPECT_TRUE(is_enabled());

    const std::string text = test::read_file(entry);
    const auto exe = process::current_exe();
    ASSERT_TRUE(exe);
    EXPECT_NE(text.find("\nExec=\"" + exe->string() + "\" --minimized\n"), std::string::npos) << text;
    const auto checked = validate(entry);
    EXPECT_EQ(checked.out + checked.err, "") << text;

    ASSERT_TRUE(set_enabled(true));  // again: replaced in place, no leftovers
    EXPECT_EQ(test::read_file(entry), text);
    EXPECT_EQ(std::distance(fs::directory_iterator(entry.parent_path()), fs::directory_iterator()), 1);

    ASSERT_TRUE(set_enabled(false));
    EXPECT_FALSE(fs::exists(entry));
    EXPECT_FALSE(is_enabled());
}

// The entry starts what this run is: a dry run with its configuration
// folder, given relative to where this run started.
TEST_F(Autostart, TheEntryRepeatsTheLaunch) {
    ASSERT_TRUE(set_enabled(true, {.dry_run = true, .config_dir = "relative/settings"}));
    const auto exe = process::current_exe();
    ASSERT_TRUE(exe);
    const std::string text = test::read_file(entry);
    const std::string exec = "\nExec=\"" + exe->string() + "\" --dry-run --config-dir \"" +
                             (fs::current_path() / "relative/settings").string() + "\" --minimized\n";
    EXPECT_NE(text.find(exec), std::string::npos) << text;
}

TEST_F(Autostart, AnyEntryCountsAsOn) {
    fs::create_directories(entry.parent_path());
    test::write_file(entry, "not even a desktop entry");
    EXPECT_TRUE(is_enabled());
    fs::remove(entry);
    fs::create_symlink(dir / "nowhere", entry);
    EXPECT_TRUE(is_enabled());
}

TEST_F(Autostart, TheFolderFollowsXdgConfigHome) {
    test::ScopedEnv home("HOME", (dir / "home").string());
    for (const char* value : {"", "relative/config"}) {
        test::ScopedEnv unusable("XDG_CONFIG_HOME", value);
        EXPECT_EQ(xdg::entry_path(), dir / "home" / ".config" / "autostart" / "quillory.desktop") << value;
    }
    test::ScopedEnv unset("XDG_CONFIG_HOME", std::nullopt);
    EXPECT_EQ(xdg::entry_path(), dir / "home" / ".config" / "autostart" / "quillory.desktop");
    ASSERT_TRUE(set_enabled(true));
    EXPECT_TRUE(fs::is_regular_file(dir / "home" / ".config" / "autostart" / "quillory.desktop"));
}

TEST_F(Autostart, FailuresNameTheFile) {
    // The autostart folder is a file: the entry can't be written.
    fs::create_directories(dir / "config");
    test::write_file(dir / "config" / "autostart", "");
    auto on = set_enabled(true);
    ASSERT_FALSE(on);
    EXPECT_TRUE(on.error().starts_with("can't write " + entry.string() + ": ")) << on.error();
    EXPECT_FALSE(is_enabled());

    // The entry is a folder with something in it: it can't be removed.
    fs::remove(dir / "config" / "autostart");
    fs::create_directories(entry / "inside");
    EXPECT_TRUE(is_enabled());
    auto off = set_enabled(false);
    ASSERT_FALSE(off);
    EXPECT_TRUE(off.error().starts_with("can't remove " + entry.string() + ": ")) << off.error();
}

}  // namespace
}  // namespace quillory::autostart
