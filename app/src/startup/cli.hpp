#pragma once
// The command line: options before at most one subcommand.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "gui/page.hpp"

namespace quillory::cli {

// The page the window shows first.
using Page = gui::Page;

struct Run {};
struct Console {};
struct Devices {};
struct Paths {};
struct Licenses {};
struct InstallAdb {
    std::filesystem::path dir;
};
struct StopAdb {
    std::filesystem::path dir;
};
using CliCommand = std::variant<Run, Console, Devices, Paths, Licenses, InstallAdb, StopAdb>;

struct Cli {
    bool dry_run = false;
    std::optional<std::filesystem::path> config_dir;
    std::optional<std::uint16_t> port;
    bool pair = false;
    bool minimized = false;
    Page page = Page::Home;
    std::optional<CliCommand> command;  // none means run

    // The subcommand main acts on: none counts as `run`.
    CliCommand effective_command() const { return command.value_or(Run{}); }
};

// What parsing produced: the record, or the end of the process with this
// status after the parser has printed its text (help and version: 0 on
// standard output; a command-line error: 2 with the message on standard error).
struct CliExit {
    int status;
};
using ParseOutcome = std::variant<Cli, CliExit>;

// Parses the arguments after the program name.
ParseOutcome parse(std::span<const std::string> args);
ParseOutcome parse(int argc, const char* const* argv);

}  // namespace quillory::cli
