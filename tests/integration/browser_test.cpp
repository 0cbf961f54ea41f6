// Opening links: which addresses are refused, and the exact argument vector
// that xdg-open gets (a stand-in script first on PATH records it).

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "integration/browser.hpp"
#include "log_capture.hpp"
#include "test_env.hpp"
#include "test_files.hpp"

namespace quillory::browser {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class OpenLinks : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(bin);
        // Each call appends its argument count and arguments, NUL-terminated;
        // an address containing "slow" takes a while first.
        install_xdg_open(
            "case \"$1\" in *slow*) sleep 0.5 ;; esac\n"
            "printf '%s\\0' \"$#\" \"$@\" >> '" + record.string() + "'\n");
    }

    void install_xdg_open(const std::string& body) {
        test::write_file(bin / "xdg-open", "#!/bin/sh\n" + body);
        fs::permissions(bin / "xdg-open", fs::perms::owner_all);
    }

    // The argument vectors of the calls so far.
    std::vector<std::vector<std::string>> calls() const {
        const std::string text = test::read_file(record);
        std::vector<std::string> fields;
        for (std::size_t start = 0, end; (end = text.find('\0', start)) != std::string::npos; start = end + 1) {
            fields.push_back(text.substr(start, end - start));
        }
        std::vector<std::vector<std::string>> out;
        for (std::size_t i = 0; i < fields.size();) {
            const std::size_t count = std::stoul(fields[i++]);
            out.emplace_back(fields.begin() + i, fields.begin() + i + count);
            i += count;
        }
        return out;
    }

    std::vector<std::vector<std::string>> wait_for_calls(std::size_t n) const {
        for (int i = 0; i < 2000 && calls().size() < n; ++i) std::this_thread::sleep_for(10ms);
        return calls();
    }

    test::TempDir dir;
    fs::path bin = dir / "bin";
    fs::path record = dir / "record";
    test::ScopedEnv path{"PATH", bin.string() + ":" + std::getenv("PATH")};
};

TEST_F(OpenLinks, OnlyExactHttpsAddressesAreOpened) {
    const char* refused[] = {
        "http://example.com/", "file:///etc/passwd", "HTTPS://example.com/", "Https://example.com/",
        " https://example.com/", "https:/", "https:", "", "javascript:alert(1)", "example.com",
    };
    {
        test::LogCapture log;
        for (const char* address : refused) open(address);
        for (const char* address : refused) {
            EXPECT_EQ(log.count(std::string("quillory::browser: not opening ") + address +
                                ": only https links are opened"),
                      1u)
                << address << "\n" << log.text();
        }
    }
    // Openings keep their order, so had any refused address started one, it
    // would be recorded before this.
    open("https://example.com/");
    EXPECT_EQ(wait_for_calls(1), (std::vector<std::vector<std::string>>{{"https://example.com/"}}));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(calls().size(), 1u);
}

TEST_F(OpenLinks, TheAddressIsTheOnlyArgumentAsItIs) {
    const std::string tricky = "https://example.com/a b?q=\"x\"&r='y';$(touch " + (dir / "owned").string() + ")`id`#f";
    open(tricky);
    open("https://");  // the scheme alone: handed over, the system decides
    EXPECT_EQ(wait_for_calls(2), (std::vector<std::vector<std::string>>{{tricky}, {"https://"}}));
    EXPECT_FALSE(fs::exists(dir / "owned"));
}

TEST_F(OpenLinks, TwoLinksOpenInTheOrderAsked) {
    // The first one's xdg-open takes half a second; the second waits its turn.
    open("https://first.example/slow");
    open("https://second.example/");
    EXPECT_EQ(wait_for_calls(2), (std::vector<std::vector<std::string>>{{"https://first.example/slow"},
                                                                         {"https://second.example/"}}));
}

TEST_F(OpenLinks, FailuresAreWarnings) {
    test::LogCapture log;
    install_xdg_open("exit 4\n");
    open_url("https://example.com/x");
    fs::remove(bin / "xdg-open");
    test::ScopedEnv no_xdg_open("PATH", bin.string());
    open_url("https://example.com/y");
    EXPECT_EQ(log.count("quillory::browser: can't open https://example.com/x: xdg-open exited with status 4"), 1u)
        << log.text();
    EXPECT_EQ(log.count("quillory::browser: can't open https://example.com/y: xdg-open isn't installed "
                        "(package xdg-utils)"),
              1u)
        << log.text();
}

}  // namespace
}  // namespace quillory::browser
