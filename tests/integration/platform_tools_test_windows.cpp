// The download through WinHTTP against a loopback server of the test's own
// (plain http: the system's HTTPS can't be made to trust a test
// certificate here), and the unpacking's use of the system's tar.

#include <asio.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <iterator>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "integration/platform_tools.hpp"
#include "quillory/core/process.hpp"
#include "test_files.hpp"

namespace quillory::platform_tools {
namespace {

// Answers each connection with `response`, as it is, then closes it; or,
// holding, keeps the connection open without another word until the server
// goes (a download that stalls).
class CannedServer {
public:
    explicit CannedServer(std::string response, bool hold = false) : response_(std::move(response)), hold_(hold) {
        acceptor_.bind({asio::ip::make_address("127.0.0.1"), 0});
        acceptor_.listen();
        thread_ = std::thread([this] { serve(); });
    }
    ~CannedServer() {
        stopping_ = true;
        asio::error_code ec;
        // Wakes the accept with a connection of our own.
        asio::ip::tcp::socket wake(io_);
        wake.connect(acceptor_.local_endpoint(), ec);
        thread_.join();
    }
    // Connections that have been answered so far.
    int answered() const { return answered_; }
    std::string url(const std::string& path = "/platform-tools.zip") const {
        return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + path;
    }

private:
    void serve() {
        while (!stopping_) {
            asio::error_code ec;
            asio::ip::tcp::socket peer(io_);
            acceptor_.accept(peer, ec);
            if (ec || stopping_) return;
            asio::streambuf request;
            asio::read_until(peer, request, "\r\n\r\n", ec);
            asio::write(peer, asio::buffer(response_), ec);
            ++answered_;
            if (hold_) {
                held_.push_back(std::move(peer));  // open and silent until the server goes
                continue;
            }
            peer.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
        }
    }

    asio::io_context io_;
    asio::ip::tcp::acceptor acceptor_{io_, asio::ip::tcp::v4()};
    std::string response_;
    bool hold_ = false;
    std::vector<asio::ip::tcp::socket> held_;
    std::atomic<int> answered_ = 0;
    std::atomic<bool> stopping_ = false;
    std::thread thread_;
};

std::string answer(const std::string& status, const std::string& body) {
    return "HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
}

Release local(const std::string& url, std::uint64_t size) {
    return Release{.url = url, .size = size, .sha256 = std::string(64, '0'), .ca_file = {}, .loopback_http = true};
}

TEST(WindowsDownload, StatusAndSizeTable) {
    const std::string body(70000, 'x');  // more than one read
    struct Case {
        const char* name;
        std::string response;
        std::uint64_t size;
        const char* error;  // nullptr: the body comes back
    };
    const Case cases[] = {
        {"not found", answer("404 Not Found", "gone"), body.size(), "the server answered HTTP 404"},
        {"unavailable", answer("503 Service Unavailable", ""), body.size(), "the server answered HTTP 503"},
        {"one byte too many", answer("200 OK", body), body.size() - 1, "the download is larger than expected"},
        {"exactly the size", answer("200 OK", body), body.size(), nullptr},
    };
    for (const auto& c : cases) {
        CannedServer server(c.response);
        std::uint64_t most = 0;
        const auto got = download([&](std::uint64_t received) { most = std::max(most, received); },
                                  local(server.url(), c.size));
        EXPECT_LE(most, c.size) << c.name;
        if (c.error) {
            ASSERT_FALSE(got) << c.name;
            EXPECT_EQ(got.error().joined(), c.error) << c.name;
        } else {
            ASSERT_TRUE(got) << c.name << ": " << got.error().joined();
            EXPECT_EQ(std::string(got->begin(), got->end()), body) << c.name;
            EXPECT_EQ(most, body.size()) << c.name;
        }
    }
}

TEST(WindowsDownload, PlainHttpOnlyForTestsAndOnlyToLoopback) {
    CannedServer server(answer("200 OK", "x"));
    Release program_facts = local(server.url(), 1);
    program_facts.loopback_http = false;
    auto got = download({}, program_facts);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().joined(), "only https addresses are downloaded, not " + server.url());

    got = download({}, local("http://example.invalid/platform-tools.zip", 1));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().joined(), "only https addresses are downloaded, not http://example.invalid/platform-tools.zip");
}

TEST(WindowsDownload, NoServerFailsWhileConnectingOrSending) {
    std::string url;
    {
        CannedServer gone(answer("200 OK", ""));
        url = gone.url();
    }
    const auto got = download({}, local(url, 1));
    ASSERT_FALSE(got);
    const auto text = got.error().joined();
    EXPECT_TRUE(text.starts_with("sending the request: ") || text.starts_with("connecting: ")) << text;
}

// A stop ends a download that has stalled halfway through the body at once
// (closing the request cancels the read it waits for), where it would
// otherwise wait out the 30 s receive timeout.
TEST(WindowsDownload, AStopEndsAStalledDownload) {
    const std::string body(70000, 'x');
    std::string half = answer("200 OK", body);
    half.resize(half.size() - body.size() / 2);
    CannedServer server(half, true);
    std::stop_source stop;
    std::atomic<std::uint64_t> received = 0;
    Result<std::vector<std::uint8_t>> got = fail("not run");
    std::thread downloading([&] {
        got = download([&](std::uint64_t r) { received = r; }, local(server.url(), body.size()), stop.get_token());
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (server.answered() == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(server.answered(), 1);
    stop.request_stop();
    downloading.join();
    ASSERT_FALSE(got);
    EXPECT_TRUE(stopped(got.error())) << got.error().joined();
    EXPECT_LT(received, body.size());
}

namespace fs = std::filesystem;

fs::path system_tar() {
    wchar_t folder[MAX_PATH];
    const UINT n = GetSystemDirectoryW(folder, MAX_PATH);
    return fs::path(std::wstring(folder, n)) / L"tar.exe";
}

std::vector<std::uint8_t> zip(const std::string& name) {
    const std::string text = test::read_file(fs::path(QUILLORY_TEST_ZIPS) / name);
    return {text.begin(), text.end()};
}

class WindowsInstall : public ::testing::Test {
protected:
    void SetUp() override {
        if (!fs::exists(system_tar())) GTEST_SKIP() << "this system has no tar.exe";
    }
    test::TempDir dir;
    fs::path destination = dir / "data" / "platform-tools";
};

TEST_F(WindowsInstall, InstallsAndReplacesAnEarlierInstallation) {
    for (int round = 0; round < 2; ++round) {
        const auto adb = install(zip("good.zip"), destination);
        ASSERT_TRUE(adb) << adb.error().joined();
        EXPECT_EQ(*adb, destination / "adb.exe");
        EXPECT_EQ(test::read_file(*adb), "MZ stand-in adb");
        // Nothing but the installation is left beside it (no staging folder).
        EXPECT_EQ(std::distance(fs::directory_iterator(dir / "data"), fs::directory_iterator()), 1);
    }
}

TEST_F(WindowsInstall, BadArchivesLeaveTheInstallationAndEverythingOutsideAlone) {
    ASSERT_TRUE(install(zip("good.zip"), destination));
    struct Case {
        const char* zip;
        const char* error;  // the start of the error
    };
    const Case cases[] = {
        {"no_adb.zip", "the archive has no platform-tools\\adb.exe"},
        {"dotdot.zip", "unpacking failed: unsafe name in the archive: ../escaped.txt"},
        {"absolute.zip", "unpacking failed: unsafe name in the archive: C:/escaped.txt"},
        {"backslash.zip", "unpacking failed: unsafe name in the archive: platform-tools"},
        {"link.zip", "unpacking failed: unsupported entry type in the archive: platform-tools/out"},
    };
    for (const auto& c : cases) {
        const auto got = install(zip(c.zip), destination);
        ASSERT_FALSE(got) << c.zip;
        EXPECT_TRUE(got.error().joined().starts_with(c.error)) << c.zip << ": " << got.error().joined();
        EXPECT_EQ(test::read_file(destination / "adb.exe"), "MZ stand-in adb") << c.zip;
        EXPECT_EQ(std::distance(fs::directory_iterator(dir / "data"), fs::directory_iterator()), 1) << "no staging folder";
        for (const auto& outside : {dir / "escaped.txt", dir / "data" / "escaped.txt", dir / "outside"}) {
            EXPECT_FALSE(fs::exists(fs::symlink_status(outside))) << c.zip << ": " << outside.string();
        }
    }
}

// A profile folder outside the ANSI code page (C:\Users\测试): the system's
// tar reads its arguments in that code page, so it is given none of the
// folder's name.
TEST_F(WindowsInstall, InstallsIntoAFolderOutsideTheCodePage) {
    const fs::path folder = dir.path() / L"Jos\u00e9 \u6d4b\u8bd5" / "data";
    const fs::path target = folder / "platform-tools";
    for (int round = 0; round < 2; ++round) {
        const auto adb = install(zip("good.zip"), target);
        ASSERT_TRUE(adb) << adb.error().joined();
        EXPECT_EQ(*adb, target / "adb.exe");
        EXPECT_EQ(test::read_file(*adb), "MZ stand-in adb");
        EXPECT_FALSE(fs::exists(folder / "platform-tools.download"));
    }
}

// Windows names files without regard to case: an adb started as ADB.EXE
// from the folder is ended too, and one of another folder is left alone.
TEST(WindowsEndAdb, EndsAdbWhateverTheCaseOfItsName) {
    test::TempDir dir;
    const fs::path ours = dir.path() / L"Jos\u00e9" / "platform-tools";
    const fs::path theirs = dir.path() / "elsewhere";
    fs::create_directories(ours);
    fs::create_directories(theirs);
    fs::copy_file(QUILLORY_CHILD_TOOL, ours / "ADB.EXE");
    fs::copy_file(QUILLORY_CHILD_TOOL, theirs / "adb.exe");
    auto running = process::Child::spawn({.program = ours / "ADB.EXE", .args = {"sleep", "60000"}});
    ASSERT_TRUE(running) << running.error().joined();
    auto other = process::Child::spawn({.program = theirs / "adb.exe", .args = {"sleep", "60000"}});
    ASSERT_TRUE(other) << other.error().joined();
    const auto ended = end_adb_processes(ours);
    ASSERT_TRUE(ended) << ended.error().joined();
    EXPECT_EQ(*ended, 1u);
    if (*ended != 1) running->kill();  // no minute-long wait for a test that failed
    const auto status = running->wait();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code, 1);
    const auto still = other->try_wait();
    ASSERT_TRUE(still);
    EXPECT_FALSE(*still) << "the other folder's adb keeps running";
}

TEST(WindowsUnpack, TheAbsenceOfTheSystemsTarIsReported) {
    const fs::path tar = system_tar();
    if (fs::exists(tar)) GTEST_SKIP() << "this system has tar.exe";
    test::TempDir dir;
    const auto got = install(zip("good.zip"), dir / "platform-tools");
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().joined().starts_with("running " + tar.string() + ": ")) << got.error().joined();
    EXPECT_FALSE(fs::exists(dir / "platform-tools"));
}

}  // namespace
}  // namespace quillory::platform_tools
