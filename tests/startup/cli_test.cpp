/*
 * Tests the command-line parser on plain word lists, without running the program. They check the
 * defaults when no words are given, each option's parsed value, each subcommand with its
 * arguments, and the mapping between page names and the Page enum in both directions.
 */
#include <gtest/gtest.h>

#include "startup/cli.hpp"

namespace quillory::cli {
namespace {

// The vector is held by value, so the span over it stays valid for the whole parse call.
ParseOutcome parse_words(std::vector<std::string> words) { return parse(std::span<const std::string>(words)); }

TEST(Cli, NoArgumentsIsTheWindowWithDefaults) {
    auto outcome = parse_words({});
    ASSERT_TRUE(std::holds_alternative<Cli>(outcome));
    const Cli& cli = std::get<Cli>(outcome);
    EXPECT_FALSE(cli.dry_run);
    EXPECT_FALSE(cli.config_dir);
    EXPECT_FALSE(cli.port);
    EXPECT_FALSE(cli.pair);
    EXPECT_FALSE(cli.minimized);
    EXPECT_EQ(cli.page, Page::Home);
    EXPECT_FALSE(cli.command);
    // With no subcommand given, effective_command treats the start as Run.
    EXPECT_TRUE(std::holds_alternative<cli::Run>(cli.effective_command()));
}

struct ValueCase {
    std::vector<std::string> words;
    // Each case is a captureless lambda, which converts to this function pointer.
    void (*check)(const Cli&);
};

TEST(Cli, ValuesAreParsed) {
    const ValueCase cases[] = {
        {{"--dry-run", "console"}, [](const Cli& c) {
             EXPECT_TRUE(c.dry_run);
             EXPECT_TRUE(std::holds_alternative<Console>(*c.command));
         }},
        {{"--port", "65535"}, [](const Cli& c) { EXPECT_EQ(c.port, 65535); }},
        {{"--port", "0"}, [](const Cli& c) { EXPECT_EQ(c.port, 0); }},
        {{"--port", "000080"}, [](const Cli& c) { EXPECT_EQ(c.port, 80); }},
        {{"--page", "licences"}, [](const Cli& c) { EXPECT_EQ(c.page, Page::Licences); }},
        {{"--page", "usb"}, [](const Cli& c) { EXPECT_EQ(static_cast<int>(c.page), 3); }},
        {{"--config-dir", "some dir/x", "paths"}, [](const Cli& c) {
             EXPECT_EQ(c.config_dir, std::filesystem::path("some dir/x"));
             EXPECT_TRUE(std::holds_alternative<Paths>(*c.command));
         }},
        {{"--pair", "--minimized", "run"}, [](const Cli& c) {
             EXPECT_TRUE(c.pair);
             EXPECT_TRUE(c.minimized);
             EXPECT_TRUE(std::holds_alternative<cli::Run>(*c.command));
         }},
        {{"devices"}, [](const Cli& c) { EXPECT_TRUE(std::holds_alternative<Devices>(*c.command)); }},
        {{"licenses"}, [](const Cli& c) { EXPECT_TRUE(std::holds_alternative<Licenses>(*c.command)); }},
        {{"install-adb", "C:\\Tools dir"}, [](const Cli& c) {
             EXPECT_EQ(std::get<InstallAdb>(*c.command).dir, std::filesystem::path("C:\\Tools dir"));
         }},
        {{"stop-adb", "../rel"}, [](const Cli& c) {
             EXPECT_EQ(std::get<StopAdb>(*c.command).dir, std::filesystem::path("../rel"));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.words));
        auto outcome = parse_words(c.words);
        ASSERT_TRUE(std::holds_alternative<Cli>(outcome));
        c.check(std::get<Cli>(outcome));
    }
}

TEST(Cli, PagesRoundTripInDeclarationOrder) {
    const char* names[] = {"home", "pair", "devices", "usb", "settings", "help", "licences"};
    // Index i must equal the enum's value, which requires Page to declare its pages in this order
    // starting at 0.
    for (int i = 0; i < 7; ++i) {
        EXPECT_EQ(gui::parse_page(names[i]), static_cast<Page>(i));
        EXPECT_EQ(gui::page_name(static_cast<Page>(i)), names[i]);
    }
    // Names are case-sensitive: Home is not home and parses to nothing.
    EXPECT_FALSE(gui::parse_page("Home"));
    EXPECT_EQ(gui::page_default(), "home");
}

}  // namespace
}  // namespace quillory::cli
