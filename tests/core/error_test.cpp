/*
 * Checks how an Error grows a chain of messages: context() wraps an outer message around the
 * existing one, message() gives the outermost, root_cause() the first, and joined() and report()
 * print the chain outermost first.
 */
#include "quillory/core/error.hpp"

#include <gtest/gtest.h>

namespace quillory {
namespace {

TEST(Error, ChainPrintsOutermostFirst) {
    // context() returns the Error, so it chains onto a temporary here.
    Error e = Error("expected `=`").context("invalid /cfg/config.toml");
    EXPECT_EQ(e.joined(), "invalid /cfg/config.toml: expected `=`");
    EXPECT_EQ(e.message(), "invalid /cfg/config.toml");
    EXPECT_EQ(e.root_cause(), "expected `=`");
}

TEST(Error, ReportForms) {
    struct Case {
        std::vector<std::string> chain;  // root first, as contexts are added
        std::string expected;
    };
    const Case cases[] = {
        {{"alone"}, "alone"},
        {{"root", "outer"}, "outer\n\nCaused by:\n    root"},
        {{"root", "middle", "outer"}, "outer\n\nCaused by:\n    0: middle\n    1: root"},
    };
    for (const auto& c : cases) {
        Error e(c.chain.front());
        // context() changes e in place; its return value is not needed.
        for (std::size_t i = 1; i < c.chain.size(); ++i) e.context(c.chain[i]);
        // Three forms: one message alone; two give one indented cause; three or more number the
        // causes from 0, nearest the outer message first.
        EXPECT_EQ(e.report(), c.expected);
    }
}

TEST(Error, ErrnoKeepsCodeUnderContext) {
    Result<int> r = fail_errno(ENOENT, "reading x");
    r = with_context(std::move(r), "loading");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), std::errc::no_such_file_or_directory);
    // fail_errno leaves two entries and with_context adds a third, while code() still reports the
    // errno.
    EXPECT_EQ(r.error().chain().size(), 3u);
    EXPECT_EQ(r.error().message(), "loading");
}

}  // namespace
}  // namespace quillory
