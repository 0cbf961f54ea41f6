// Download, check and installation of the platform-tools against a local
// HTTPS server, and ending the adb processes of one folder.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <stop_token>
#include <thread>
#include <tuple>

#include "fixtures.hpp"
#include "integration/platform_tools.hpp"

namespace quillory::testing {
namespace {

namespace pt = platform_tools;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Proxies of the machine must not catch the loopback requests.
const bool no_proxy_for_loopback = [] {
    ::setenv("no_proxy", "127.0.0.1,localhost", 1);
    ::setenv("NO_PROXY", "127.0.0.1,localhost", 1);
    // Runs during static initialization, before any test. Both spellings are overwritten, since
    // clients may read either. The bool exists only to trigger the call.
    return true;
}();

// A download's result together with every progress report, in the order the reports arrived.
struct Download {
    Result<Bytes> result;
    std::vector<std::uint64_t> progress;
};

// The callback appends to d by reference. d outlives the download call, so every report is in d
// when it is returned.
Download fetch(const pt::Release& release) {
    Download d;
    d.result = pt::download([&](std::uint64_t received) { d.progress.push_back(received); }, release);
    return d;
}

// Each test gets its own HTTPS server, trusted through the test CA, that serves a 400000-byte
// fixture archive under four paths.
class DownloadTest : public ::testing::Test {
protected:
    const Certificates& certs = Certificates::get();
    Bytes archive = fixture_archive("fixture", 400000);
    // Relies on archive being declared, and so initialized, before it. The result is 400001 bytes,
    // one more than the expected size.
    Bytes one_too_many = [this] {
        Bytes b = archive;
        b.push_back(0);
        return b;
    }();
    // Each route gives a status, a body and extra header lines ending in CRLF. /moved.zip
    // redirects to /pt.zip on the same server.
    HttpsServer server{certs.server_cert,
                       certs.server_key,
                       {{"/pt.zip", {200, archive, ""}},
                        {"/long.zip", {200, one_too_many, ""}},
                        {"/gone.zip", {503, Bytes{'d', 'o', 'w', 'n'}, ""}},
                        {"/moved.zip", {302, {}, "Location: /pt.zip\r\n"}}}};

    // A release that expects the fixture's exact size and digest and trusts only the test CA.
    pt::Release release(const std::string& path) { return release_for(server.url(path), archive, certs.ca); }
};

TEST_F(DownloadTest, FetchesTheArchiveWithProgressEndingAtItsSize) {
    for (const char* path : {"/pt.zip", "/moved.zip"}) {
        auto d = fetch(release(path));
        ASSERT_TRUE(d.result) << d.result.error().joined();
        EXPECT_EQ(*d.result, archive);
        // More than one report shows that progress came in steps, not as a single final call.
        ASSERT_GT(d.progress.size(), 1u);
        EXPECT_TRUE(std::is_sorted(d.progress.begin(), d.progress.end()));
        // Reports never go backwards and the last one equals the size (400000), both for the
        // direct path and after the redirect.
        EXPECT_EQ(d.progress.back(), archive.size());
    }
}

// /missing.zip has no route, so the server answers 404. Bodies of error answers, such as the 4
// bytes of /gone.zip, are never reported as progress.
TEST_F(DownloadTest, AnswersOtherThan200Fail) {
    for (auto [path, text] : {std::pair{"/missing.zip", "the server answered HTTP 404"},
                              std::pair{"/gone.zip", "the server answered HTTP 503"}}) {
        auto d = fetch(release(path));
        ASSERT_FALSE(d.result);
        EXPECT_EQ(d.result.error().joined(), text);
        EXPECT_TRUE(d.progress.empty());
    }
}

// The body reaches 400001 bytes against an expected 400000. The download fails, and no report ever
// exceeds 400000, so the extra byte is never counted.
TEST_F(DownloadTest, ABodyOneByteTooLongFailsWithoutReportingPastTheSize) {
    auto d = fetch(release("/long.zip"));
    ASSERT_FALSE(d.result);
    EXPECT_EQ(d.result.error().joined(), "the download is larger than expected");
    ASSERT_FALSE(d.progress.empty());
    for (auto p : d.progress) EXPECT_LE(p, archive.size());
}

// The redirect points at plain http on the same port. Following it is refused, and the error says
// the failure happened while following the redirect.
TEST_F(DownloadTest, RedirectsOnlyToHttps) {
    HttpsServer downgrade(certs.server_cert, certs.server_key,
                          {{"/pt.zip", {301, {}, "Location: http://127.0.0.1:" + std::to_string(server.port()) +
                                                     "/pt.zip\r\n"}}});
    auto d = fetch(release_for(downgrade.url("/pt.zip"), archive, certs.ca));
    ASSERT_FALSE(d.result);
    EXPECT_THAT(d.result.error().joined(), StartsWith("following a redirect: "));
}

// Both servers present certificates the client rejects while connecting. The failure therefore
// comes before any body byte, and no progress is reported.
TEST_F(DownloadTest, RefusesServersTheClientCannotVerify) {
    HttpsServer foreign(certs.foreign_cert, certs.foreign_key, {{"/pt.zip", {200, archive, ""}}});
    HttpsServer misnamed(certs.misnamed_cert, certs.misnamed_key, {{"/pt.zip", {200, archive, ""}}});
    for (const HttpsServer* s : {&foreign, &misnamed}) {
        auto d = fetch(release_for(s->url("/pt.zip"), archive, certs.ca));
        ASSERT_FALSE(d.result);
        EXPECT_THAT(d.result.error().joined(), StartsWith("connecting: "));
        EXPECT_TRUE(d.progress.empty());
    }
}

// A download asked to stop ends at once wherever it waits: in the TLS
// handshake with a server that never answers, or for the rest of a body
// that has stalled. Without the stop both would fail after 30 s without a
// byte, with another error.
TEST_F(DownloadTest, AStopEndsTheTransferWhereverItWaits) {
    // The fourth value makes this route's body stall partway through the archive. stalled() then
    // counts the requests waiting there.
    HttpsServer stalling(certs.server_cert, certs.server_key, {{"/pt.zip", {200, archive, "", archive.size() / 2}}});
    // Takes connections into its backlog and never accepts one.
    const int mute = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The zeroed address asks for any free loopback port; getsockname below reads the port the
    // system chose.
    ASSERT_GE(mute, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::bind(mute, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // The kernel completes connections into this backlog, so connect succeeds while the TLS
    // handshake never gets a reply.
    ASSERT_EQ(::listen(mute, 4), 0);
    ASSERT_EQ(::getsockname(mute, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    const std::string mute_url = "https://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/pt.zip";

    const std::function<bool()> waiting_in_handshake = [&] {
        // A zero timeout makes this a check, not a wait. A listening socket is readable once a
        // connection is queued.
        pollfd p{.fd = mute, .events = POLLIN, .revents = 0};
        return ::poll(&p, 1, 0) > 0;  // a connection waits to be accepted
    };
    const std::function<bool()> waiting_for_the_body = [&] { return stalling.stalled() > 0; };
    // Pointers to the predicates tie each case's check to the objects above without copying the
    // functions.
    const std::vector<std::tuple<const char*, pt::Release, const std::function<bool()>*>> cases = {
        {"handshake", release_for(mute_url, archive, certs.ca), &waiting_in_handshake},
        {"stalled body", release_for(stalling.url("/pt.zip"), archive, certs.ca), &waiting_for_the_body},
    };
    for (const auto& [name, facts, waiting] : cases) {
        std::stop_source stop;
        std::atomic<std::uint64_t> received = 0;
        Result<Bytes> result = fail("not run");
        // facts is captured through its own named reference because it is a structured binding.
        // result is read only after the join.
        std::thread downloading([&, &facts = facts] {
            // The callback runs on the download thread, so received is atomic.
            result = pt::download([&](std::uint64_t r) { received = r; }, facts, stop.get_token());
        });
        // Bounds the wait if the download never reaches its waiting point. The stop is requested
        // either way, so the join still returns.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!(*waiting)() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_TRUE((*waiting)()) << name;
        // Requested only once the download is seen waiting. This tests ending a blocked wait, not
        // a stop issued before the transfer starts.
        stop.request_stop();
        downloading.join();
        ASSERT_FALSE(result) << name;
        // pt::stopped tells an error caused by the stop apart from timeouts and other failures.
        EXPECT_TRUE(pt::stopped(result.error())) << name << ": " << result.error().joined();
        EXPECT_LT(received, archive.size()) << name;
    }
    ::close(mute);
}

// Flipping the lowest bit of the middle byte keeps the size but changes the digest. Dropping the
// last byte changes the size, and that case reports the byte counts rather than the digest.
TEST(Verify, ChecksSizeAndDigest) {
    const Bytes archive = fixture_archive();
    // Only size and sha256 matter to verify; the URL and CA file stay empty.
    const pt::Release facts{.url = {}, .size = archive.size(), .sha256 = sha256sum_of(archive), .ca_file = {}};
    Bytes flipped = archive;
    flipped[flipped.size() / 2] ^= 0x01;
    const Bytes shorter(archive.begin(), archive.end() - 1);

    EXPECT_TRUE(pt::verify(archive, facts));
    auto wrong = pt::verify(flipped, facts);
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().joined(),
              "the download isn't the expected file (SHA-256 " + sha256sum_of(flipped) + ")");
    auto short_ = pt::verify(shorter, facts);
    ASSERT_FALSE(short_);
    EXPECT_EQ(short_.error().joined(), "the download has " + std::to_string(shorter.size()) + " bytes instead of " +
                                           std::to_string(archive.size()));
}

// The built-in release must name exactly this archive, size and digest, with no CA file of its
// own.
TEST(Release, BuiltInFactsNameGooglesArchiveForThisSystem) {
    const auto& r = pt::release();
    EXPECT_EQ(r.url, "https://dl.google.com/android/repository/platform-tools_r37.0.1-linux.zip");
    EXPECT_EQ(r.size, 9054187u);
    EXPECT_EQ(r.sha256, "d230f13842f60f782a8645f9c813f8f845bf36089ea7289f28c48f17979313f1");
    EXPECT_TRUE(r.ca_file.empty());
}

// ---------------------------------------------------------------- install

class InstallTest : public ::testing::Test {
protected:
    // Each test gets a fresh temporary folder. dest sits under a non-ASCII parent that doesn't
    // exist yet.
    TempDir tmp;
    // A name outside ASCII, as in many user folders.
    fs::path dest = tmp.path() / "dätä" / "platform-tools";

    static std::string adb_version(const fs::path& adb) { return run_output(adb.string() + " version"); }
    // What an installation left beside its destination: the staging folders.
    std::vector<std::string> leftovers() const {
        std::vector<std::string> names;
        std::error_code ec;
        // The error_code overload gives an empty walk, instead of an exception, while the parent
        // doesn't exist yet.
        for (const auto& entry : fs::directory_iterator(dest.parent_path(), ec)) {
            const std::string name = entry.path().filename().string();
            if (name != dest.filename().string()) names.push_back(name);
        }
        // Sorted so the result can be compared with an expected list.
        std::sort(names.begin(), names.end());
        return names;
    }
};

TEST_F(InstallTest, InstallsTwiceAndLeavesNoStagingFolder) {
    for (const std::string marker : {"first", "second"}) {
        auto adb = pt::install(fixture_archive(marker), dest);
        ASSERT_TRUE(adb) << adb.error().joined();
        EXPECT_EQ(*adb, dest / "adb");
        EXPECT_THAT(adb_version(*adb), HasSubstr("Version 37.0.1-" + marker));
        EXPECT_EQ(read_file(dest / "NOTICE.txt"), "notice " + marker + "\n");
        // front() is evaluated only when the expectation fails, that is, only when the list is not
        // empty.
        EXPECT_TRUE(leftovers().empty()) << leftovers().front();
    }
    // The installed adb must be executable by its owner and not writable by others.
    const auto perms = fs::status(dest / "adb").permissions();
    EXPECT_NE(perms & fs::perms::owner_exec, fs::perms::none);
    EXPECT_EQ(perms & fs::perms::others_write, fs::perms::none);
}

// A folder with the name the installer once used for its staging folder
// is someone's: it was deleted with the notes in it.
TEST_F(InstallTest, FoldersBesideTheDestinationAreLeftAlone) {
    // The exact name, with no suffix. The staging folders seen later carry a hex suffix, so this
    // folder never counts as one of them.
    const fs::path theirs = dest.parent_path() / "platform-tools.download";
    fs::create_directories(theirs / "my-stuff");
    write_file(theirs / "my-stuff" / "notes.txt", {'m', 'i', 'n', 'e'});
    fs::create_directories(theirs / "platform-tools");
    write_file(theirs / "platform-tools" / "stale", {'x'});
    auto untouched = [&] {
        EXPECT_EQ(read_file(theirs / "my-stuff" / "notes.txt"), "mine");
        EXPECT_TRUE(fs::exists(theirs / "platform-tools" / "stale"));
        EXPECT_EQ(leftovers(), std::vector<std::string>{"platform-tools.download"}) << "and nothing else";
    };
    auto adb = pt::install(fixture_archive(), dest);
    ASSERT_TRUE(adb) << adb.error().joined();
    // The stale file in their folder must not reach the installation.
    EXPECT_FALSE(fs::exists(dest / "stale"));
    untouched();
    // The input is not a zip, so the install fails. Their folder stays as it was, and the previous
    // copy keeps working.
    EXPECT_FALSE(pt::install(Bytes{'n', 'o', 't', ' ', 'a', ' ', 'z', 'i', 'p'}, dest));
    untouched();
    EXPECT_THAT(adb_version(dest / "adb"), HasSubstr("37.0.1-fixture"));
}

// Each suffix names dest itself, so the installed adb is dest / "adb" and no staging folder is
// left beside it.
TEST_F(InstallTest, TrailingSeparatorsNameTheSameFolder) {
    for (const std::string suffix : {"/", "//", "/."}) {
        auto adb = pt::install(fixture_archive(), dest.string() + suffix);
        ASSERT_TRUE(adb) << suffix << ": " << adb.error().joined();
        EXPECT_EQ(*adb, dest / "adb");
        EXPECT_TRUE(fs::is_regular_file(dest / "adb"));
        EXPECT_TRUE(leftovers().empty());
    }
}

TEST_F(InstallTest, AnArchiveWithoutAdbKeepsTheOldCopy) {
    // Installs an old copy first, so the failure below has something to keep.
    ASSERT_TRUE(pt::install(fixture_archive("old"), dest));
    // A well-formed archive whose platform-tools folder lacks adb. The failure leaves the old copy
    // in place.
    const Bytes no_adb = make_zip({{"platform-tools/", ZipEntry::Kind::Dir, "", 0755},
                                   {"platform-tools/fastboot", ZipEntry::Kind::File, "x", 0755}});
    auto r = pt::install(no_adb, dest);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().joined(), "the archive has no platform-tools/adb");
    EXPECT_THAT(adb_version(dest / "adb"), HasSubstr("37.0.1-old"));
    EXPECT_TRUE(leftovers().empty()) << "a failed installation takes its staging folder with it";
}

// Three destinations that are not installations: a folder with an unrelated file, a plain file,
// and a folder that holds an adb but no source.properties. check_destination gives the very error
// install reports, and every file survives untouched.
TEST_F(InstallTest, RefusesADestinationThatIsNotAnInstallation) {
    fs::create_directories(dest);
    write_file(dest / "thesis.txt", {'m', 'i', 'n', 'e'});
    const fs::path file = tmp.path() / "dätä" / "notes";
    write_file(file, {'n'});
    // A folder of the user's own programs that happens to hold an adb, like ~/bin.
    const fs::path bin = tmp.path() / "bin";
    fs::create_directories(bin);
    write_file(bin / "adb", {'a'});
    write_file(bin / "my-tool", {'t'});
    for (const fs::path& wrong : {dest, file, bin}) {
        auto r = pt::install(fixture_archive(), wrong);
        ASSERT_FALSE(r) << wrong;
        EXPECT_THAT(r.error().joined(), HasSubstr("refusing to replace it"));
        EXPECT_EQ(pt::check_destination(wrong).error().joined(), r.error().joined());
    }
    EXPECT_EQ(read_file(dest / "thesis.txt"), "mine");
    EXPECT_EQ(read_file(file), "n");
    EXPECT_EQ(read_file(bin / "my-tool"), "t");
    EXPECT_EQ(read_file(bin / "adb"), "a");
    // Besides the refused file, nothing was created beside dest, so no staging folder was left.
    EXPECT_EQ(leftovers(), std::vector<std::string>{"notes"});

    // What the archive leaves (adb beside source.properties) is an installation.
    ASSERT_TRUE(pt::install(fixture_archive("old"), tmp.path() / "pt"));
    // An absent destination is accepted too, since nothing would be replaced.
    EXPECT_TRUE(pt::check_destination(tmp.path() / "pt"));
    EXPECT_TRUE(pt::check_destination(tmp.path() / "absent"));
}

// An existing but empty folder counts as replaceable, unlike a folder holding files.
TEST_F(InstallTest, AnEmptyDestinationIsReplaced) {
    fs::create_directories(dest);
    auto adb = pt::install(fixture_archive(), dest);
    ASSERT_TRUE(adb) << adb.error().joined();
    EXPECT_TRUE(fs::is_regular_file(dest / "adb"));
}

// Every archive carries a valid adb, so each failure comes from its one unsafe entry: a name or
// link leaving the folder, or a file written through a link.
TEST_F(InstallTest, UnsafeArchivesWriteNothingOutsideTheStagingFolder) {
    using K = ZipEntry::Kind;
    const ZipEntry adb{"platform-tools/adb", K::File, "#!/bin/sh\n", 0755};
    const std::vector<std::pair<std::string, std::vector<ZipEntry>>> cases = {
        {"dot-dot name", {adb, {"platform-tools/../../escaped", K::File, "x", 0644}}},
        {"absolute name", {adb, {(tmp.path() / "escaped").string(), K::File, "x", 0644}}},
        {"link upwards", {adb, {"platform-tools/up", K::Symlink, "../../..", 0777}}},
        {"absolute link", {adb, {"platform-tools/abs", K::Symlink, tmp.path().string(), 0777}}},
        {"through a link",
         {adb, {"platform-tools/here", K::Symlink, ".", 0777}, {"platform-tools/here/escaped", K::File, "x", 0644}}},
    };
    // An old copy is put in place first, to show that each failed install leaves it working.
    ASSERT_TRUE(pt::install(fixture_archive("old"), dest));
    for (const auto& [name, entries] : cases) {
        auto r = pt::install(make_zip(entries), dest);
        ASSERT_FALSE(r) << name;
        EXPECT_THAT(r.error().joined(), StartsWith("unpacking failed: ")) << name;
        // Nothing may appear in tmp, the place the escaping entries aim at.
        EXPECT_FALSE(fs::exists(tmp.path() / "escaped")) << name;
        EXPECT_THAT(adb_version(dest / "adb"), HasSubstr("37.0.1-old")) << name;
        EXPECT_TRUE(leftovers().empty()) << name;
    }
}

TEST_F(InstallTest, LinksInsideTheArchiveAreKept) {
    // A relative link to a sibling file stays inside the folder. It is unpacked as a link, and
    // reading it gives the target's content.
    auto entries = std::vector<ZipEntry>{{"platform-tools/lib/libx.so.1", ZipEntry::Kind::File, "lib", 0644},
                                         {"platform-tools/lib/libx.so", ZipEntry::Kind::Symlink, "libx.so.1", 0777},
                                         {"platform-tools/adb", ZipEntry::Kind::File, "#!/bin/sh\n", 0755}};
    auto adb = pt::install(make_zip(entries), dest);
    ASSERT_TRUE(adb) << adb.error().joined();
    EXPECT_EQ(read_file(dest / "lib" / "libx.so"), "lib");
}

TEST_F(InstallTest, EndsTheAdbRunningFromTheDestination) {
    // copy_sleep_as_adb leaves a running process whose program is an adb inside that folder.
    Child old(copy_sleep_as_adb(dest));
    // Without source.properties the folder would be refused as not an installation.
    write_file(dest / "source.properties", {'P'});  // an installation, as the archive leaves it
    Child other(copy_sleep_as_adb(tmp.path() / "elsewhere"));
    auto adb = pt::install(fixture_archive(), dest);
    ASSERT_TRUE(adb) << adb.error().joined();
    // Only the process running from dest is killed, with SIGKILL; the one elsewhere keeps running.
    EXPECT_EQ(old.wait_signal(), SIGKILL);
    EXPECT_TRUE(other.running());
    EXPECT_THAT(adb_version(*adb), HasSubstr("37.0.1-fixture"));
}

// When the new copy can't be moved into place after the old one was moved
// aside, the old one goes back. The move is failed from outside the real
// installer process: strace makes its second rename (the new copy into
// place; the first moves the old copy aside) return EXDEV.
TEST_F(InstallTest, AFailedMoveIntoPlacePutsTheOldCopyBack) {
    // The old copy installed here is what must survive the failed move.
    ASSERT_TRUE(pt::install(fixture_archive("old"), dest));
    const fs::path zip = tmp.path() / "new.zip";
    write_file(zip, fixture_archive("new"));
    // The installer with the renames numbered `when` failing as across devices;
    // every path quoted for the shell (a build path may hold a space).
    const auto installer_failing_renames = [&](const std::string& when) {
        // strace makes the renames numbered by when fail with EXDEV. -qq and -o /dev/null keep
        // strace's own output away, detect_leaks=0 keeps a sanitizer leak report out, and 2>&1
        // collects the installer's error text.
        return "ASAN_OPTIONS=detect_leaks=0 strace -qq -o /dev/null -e trace=rename -e inject=rename:error=EXDEV:when=" +
               when + " '" + std::string(INSTALLER_BINARY) + "' '" + zip.string() + "' '" + dest.string() + "' 2>&1";
    };
    // The echo appends the exit status, so the output shows both the message and status 1.
    const std::string output = run_output(installer_failing_renames("2") + "; echo \"status $?\"");
    EXPECT_EQ(output, "moving platform-tools to " + dest.string() + ": Invalid cross-device link (os error 18)\nstatus 1\n");
    EXPECT_THAT(adb_version(dest / "adb"), HasSubstr("37.0.1-old"));
    EXPECT_EQ(read_file(dest / "NOTICE.txt"), "notice old\n");
    EXPECT_TRUE(pt::check_destination(dest)) << "still an installation";

    EXPECT_TRUE(leftovers().empty());

    // When the old copy can't go back either, the staging folder keeps it and the error says where.
    const std::string kept = run_output(installer_failing_renames("2..3"));
    // With "2..3", both the move into place and the move back fail, so exactly one staging folder
    // stays behind.
    const auto staging = leftovers();
    ASSERT_EQ(staging.size(), 1u) << kept;
    // The staging folder is named platform-tools.download- followed by 12 lowercase hex digits,
    // and the old copy sits under previous inside it.
    EXPECT_THAT(staging[0], ::testing::MatchesRegex("platform-tools\\.download-[0-9a-f]{12}"));
    const fs::path previous = dest.parent_path() / staging[0] / "previous";
    EXPECT_EQ(kept, "the old platform-tools stay in " + previous.string() + ": moving platform-tools to " + dest.string() +
                        ": Invalid cross-device link (os error 18)\n");
    EXPECT_THAT(adb_version(previous / "adb"), HasSubstr("37.0.1-old"));
    // dest is gone: the old copy was moved aside and couldn't return.
    EXPECT_FALSE(fs::exists(dest));

    // The next installation puts a copy in place again.
    auto adb = pt::install(fixture_archive("new"), dest);
    // Installing into the now absent dest succeeds and leaves the kept folder alone.
    ASSERT_TRUE(adb) << adb.error().joined();
    EXPECT_THAT(adb_version(*adb), HasSubstr("37.0.1-new"));
    EXPECT_EQ(leftovers(), staging) << "the kept copy is the user's to remove";
}

// ---------------------------------------------------------------- ending adb

TEST(EndAdbProcesses, EndsOnlyTheAdbsDirectlyInTheFolder) {
    // Three adb processes: one directly in mine, one in theirs, and one in a subfolder of mine.
    TempDir tmp;
    Child mine(copy_sleep_as_adb(tmp.path() / "mine"));
    Child theirs(copy_sleep_as_adb(tmp.path() / "theirs"));
    Child nested(copy_sleep_as_adb(tmp.path() / "mine" / "sub"));

    // The path reaches mine through theirs/.., yet still names mine. Only the one adb directly in
    // mine is ended, so the count is 1.
    auto ended = pt::end_adb_processes(tmp.path() / "theirs" / ".." / "mine");
    ASSERT_TRUE(ended) << ended.error().joined();
    EXPECT_EQ(*ended, 1u);
    EXPECT_EQ(mine.wait_signal(), SIGKILL);
    EXPECT_TRUE(theirs.running());
    EXPECT_TRUE(nested.running());
}

TEST(EndAdbProcesses, AFolderThatDoesNotExistEndsNothing) {
    TempDir tmp;
    // A missing folder is a success with a count of 0, not an error.
    auto ended = pt::end_adb_processes(tmp.path() / "absent");
    ASSERT_TRUE(ended);
    EXPECT_EQ(*ended, 0u);
}

}  // namespace
}  // namespace quillory::testing
