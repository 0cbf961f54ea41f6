#pragma once
// Test fixtures for the platform-tools code: a throw-away certificate
// authority, a small HTTPS server on 127.0.0.1, zip archives built in
// memory, and child processes started from copies of a real binary.

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "integration/platform_tools.hpp"
#include "test_files.hpp"

namespace quillory::testing {

namespace fs = std::filesystem;

using Bytes = std::vector<std::uint8_t>;

using test::read_file;
using test::TempDir;
using test::write_file;

// Certificates made with the openssl tool at run time: two unrelated CAs,
// a server certificate for 127.0.0.1 from the first, and one for another
// host name from the same CA.
struct Certificates {
    fs::path ca;             // the CA the client trusts
    fs::path other_ca;       // a CA the client does not trust
    fs::path server_cert;    // 127.0.0.1 and localhost, signed by `ca`
    fs::path server_key;
    fs::path foreign_cert;   // 127.0.0.1 and localhost, signed by `other_ca`
    fs::path foreign_key;
    fs::path misnamed_cert;  // only "elsewhere.invalid", signed by `ca`
    fs::path misnamed_key;

    // Made once per test program.
    static const Certificates& get();
};

struct Response {
    int status = 200;
    Bytes body;
    std::string extra_headers;  // each ending in "\r\n"
    // Sends only this much of the body, then holds the connection open
    // without a word until the client leaves or the server ends: a download
    // that stalls.
    std::optional<std::size_t> stall_after{};
};

// An HTTPS server on 127.0.0.1 that answers each path from a fixed table
// (404 for others), one connection at a time, on its own thread.
class HttpsServer {
public:
    HttpsServer(const fs::path& cert, const fs::path& key, std::map<std::string, Response> routes);
    ~HttpsServer();
    HttpsServer(const HttpsServer&) = delete;
    HttpsServer& operator=(const HttpsServer&) = delete;

    std::uint16_t port() const { return port_; }
    std::string url(const std::string& path) const;
    // Connections that have reached a stall so far.
    int stalled() const { return stalled_; }

private:
    void serve();

    std::map<std::string, Response> routes_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    void* ctx_ = nullptr;  // SSL_CTX
    std::atomic<bool> stop_{false};
    std::atomic<int> stalled_{0};
    std::thread thread_;
};

struct ZipEntry {
    enum class Kind { File, Dir, Symlink };
    std::string name;
    Kind kind = Kind::File;
    std::string content;  // file content, or the link target
    unsigned mode = 0644;
};

// A zip archive made by libarchive's writer.
Bytes make_zip(const std::vector<ZipEntry>& entries);

// The archive the tests install: platform-tools/adb is a shell script that
// answers `version` like adb, plus source.properties as in Google's
// archive, a notice and `padding` bytes of noise (so a download takes
// several chunks).
Bytes fixture_archive(const std::string& marker = "fixture", std::size_t padding = 0);

// The release facts for an archive served at `url` and trusted through `ca`.
platform_tools::Release release_for(const std::string& url, const Bytes& archive, const fs::path& ca);

// What the sha256sum tool says of these bytes.
std::string sha256sum_of(const Bytes& bytes);
// Runs a command line through the shell and returns its standard output.
std::string run_output(const std::string& command);

// A running copy of /bin/sleep, started from `exe` (e.g. a folder's "adb").
class Child {
public:
    explicit Child(const fs::path& exe);
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    pid_t pid() const { return pid_; }
    bool running();
    // The signal that ended it (0 if it exited or still runs); reaps it.
    int wait_signal();

private:
    pid_t pid_ = -1;
    bool reaped_ = false;
    int status_ = 0;
};

// Copies /bin/sleep to `folder`/adb and returns the path.
fs::path copy_sleep_as_adb(const fs::path& folder);

// The fixture archive served at "/pt.zip", and a temporary folder.
class ServedArchiveTest : public ::testing::Test {
protected:
    const Certificates& certs = Certificates::get();
    Bytes archive = fixture_archive();
    HttpsServer server{certs.server_cert, certs.server_key, {{"/pt.zip", {200, archive, ""}}}};
    TempDir tmp;

    // The release facts for the archive, fetched from `path` on the server.
    platform_tools::Release release(const std::string& path) const {
        return release_for(server.url(path), archive, certs.ca);
    }
};

}  // namespace quillory::testing
