/*
 * Turns the argument list into a Cli record or an exit status with the CLI11 parser. A Definition
 * builds the grammar on each call and binds every option to one of its own members. parse runs the
 * parser and answers `help` itself by walking to the named subcommand. Otherwise it copies the
 * members into a Cli, turning the port text into a number, the page name into a Page and the
 * single parsed subcommand into the command.
 */
#include "startup/cli.hpp"

#include <array>
#include <iostream>
#include <vector>

#include <CLI/CLI.hpp>

#include "quillory/core/native_text.hpp"

namespace quillory::cli {

namespace {

// Plain decimal digits only: the general integer reader would also take "0x10", or read "010" as octal.
// Leading zeros are allowed, as for any integer ("00080" is 80).
std::optional<std::uint16_t> port_value(std::string_view text) {
    // Rejects empty text and any sign, space or letter before doing arithmetic, so "+80", " 80"
    // and "0x10" all fail here.
    if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    std::uint32_t value = 0;
    for (char c : text) {
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        // Checking after each digit keeps the value at most 655359, so long input cannot overflow:
        // "65536" reaches 6553, then 65536, and fails.
        if (value > 65535) return std::nullopt;
    }
    return static_cast<std::uint16_t>(value);
}

// Validator callback: an empty string accepts the value, while any other text is the message the
// parser prints before parse returns status 2.
std::string check_port(std::string& text) {
    if (!port_value(text)) return "invalid value '" + text + "' for '--port <PORT>': not a number from 0 to 65535";
    return {};
}

// Holds the parser and the variables its options write into; the options keep references to these
// members, so the object is built and used in place within one parse call.
struct Definition {
    CLI::App app{"Quillory PC companion", "quillory"};
    Cli cli;
    std::string config_dir;
    std::string port;
    std::string page = gui::page_default();
    std::string install_dir;
    std::string stop_dir;
    std::vector<std::string> help_topic;
    CLI::App* run = nullptr;
    CLI::App* console = nullptr;
    CLI::App* devices = nullptr;
    CLI::App* paths = nullptr;
    CLI::App* licenses = nullptr;
    CLI::App* install_adb = nullptr;
    CLI::App* stop_adb = nullptr;
    CLI::App* help = nullptr;

    Definition() {
        app.set_version_flag("-V,--version", "quillory " QUILLORY_VERSION, "Print version");
        app.add_flag("--dry-run", cli.dry_run, "Log pen input instead of injecting it");
        app.add_option("--config-dir", config_dir, "Use this directory for config and keys instead of the platform default")
            ->type_name("<CONFIG_DIR>");
        app.add_option("--port", port, "Override the configured TCP/UDP port")
            ->type_name("<PORT>")
            ->check(CLI::Validator(check_port, ""));
        app.add_flag("--pair", cli.pair, "Open the pairing window right away");
        app.add_flag("--minimized", cli.minimized, "Start in the tray without showing the window (Windows)");
        std::vector<std::string> values(gui::page_names().begin(), gui::page_names().end());
        // The help text stays a line of its own; the value that has a help text of its own follows it.
        app.add_option("--page", page,
                       "Page to show first\n"
                       "  licences: Licence agreement and third-party notices, reached from Help (not in the sidebar)")
            ->type_name("<PAGE>")
            ->check(CLI::IsMember(values));
        // Zero or one subcommand: none leaves Cli::command empty, which counts as run.
        app.require_subcommand(0, 1);

        run = app.add_subcommand("run", "Run with the window (default)");
        console = app.add_subcommand("console", "Run with a text interface instead of the window");
        devices = app.add_subcommand("devices", "List paired devices");
        paths = app.add_subcommand("paths", "Print the config and data paths");
        licenses = app.add_subcommand("licenses", "Print the licence agreement and the third-party notices");
        install_adb = app.add_subcommand(
            "install-adb",
            "Download Google's platform-tools into DIR. The installer's \"USB connectivity support\" runs this after "
            "the user accepted Google's licence on its own page");
        install_adb->add_option("dir", install_dir, "")->type_name("<DIR>")->required();
        // An empty group keeps the subcommand out of the help listing, while it still parses.
        install_adb->group("");
        stop_adb = app.add_subcommand(
            "stop-adb",
            "End the adb processes running from DIR (Quillory's copy), so the installer can replace or remove it. Any "
            "other adb, like the user's own, keeps running");
        stop_adb->add_option("dir", stop_dir, "")->type_name("<DIR>")->required();
        stop_adb->group("");
        help = app.add_subcommand("help", "Print this message or the help of the given subcommand(s)");
        help->add_option("subcommand", help_topic, "");
    }
};

}  // namespace

ParseOutcome parse(std::span<const std::string> args) {
    Definition def;
    // The parser's vector overload consumes arguments from the back, so the list is handed over
    // reversed.
    std::vector<std::string> reversed(args.rbegin(), args.rend());
    try {
        def.app.parse(reversed);
    } catch (const CLI::ParseError& e) {
        const int status = def.app.exit(e, std::cout, std::cerr);
        // Help and version arrive as parse errors whose status is 0 after their text is printed;
        // every other failure becomes 2.
        return CliExit{status == 0 ? 0 : 2};
    }

    if (def.help->parsed()) {
        CLI::App* topic = &def.app;
        // Walks one level per name: "help install-adb" ends at that subcommand, and no name stays
        // at the top level.
        for (const auto& name : def.help_topic) {
            try {
                topic = topic->get_subcommand(name);
            } catch (const CLI::OptionNotFound&) {
                std::cerr << "error: unrecognized subcommand '" << name << "'\n";
                return CliExit{2};
            }
        }
        // help() would describe the parsed "help" subcommand itself.
        std::cout << (topic == &def.app ? def.app.get_formatter()->make_help(&def.app, "quillory", CLI::AppFormatMode::Normal)
                                        : topic->help("quillory"));
        return CliExit{0};
    }

    Cli cli = def.cli;
    // An explicit but empty --config-dir still sets config_dir, to an empty path, because the
    // option count is checked as well.
    if (!def.config_dir.empty() || def.app.count("--config-dir") > 0) cli.config_dir = native_text::to_path(def.config_dir);
    // The validator has already accepted the text, so this yields its number, for example "08080"
    // gives 8080.
    if (!def.port.empty()) cli.port = port_value(def.port);
    cli.page = gui::parse_page(def.page).value_or(Page::Home);
    // At most one subcommand can be parsed, so at most one of these assignments takes effect.
    if (def.run->parsed()) cli.command = Run{};
    if (def.console->parsed()) cli.command = Console{};
    if (def.devices->parsed()) cli.command = Devices{};
    if (def.paths->parsed()) cli.command = Paths{};
    if (def.licenses->parsed()) cli.command = Licenses{};
    if (def.install_adb->parsed()) cli.command = InstallAdb{native_text::to_path(def.install_dir)};
    if (def.stop_adb->parsed()) cli.command = StopAdb{native_text::to_path(def.stop_dir)};
    return cli;
}

ParseOutcome parse(int argc, const char* const* argv) {
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    return parse(args);
}

}  // namespace quillory::cli
