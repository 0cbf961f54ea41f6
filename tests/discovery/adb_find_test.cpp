/*
 * Tests how adb is located and checked. candidates lists executable adb files from ANDROID_HOME,
 * ANDROID_SDK_ROOT, the home SDK folder and PATH, in that order. probe runs one with the argument
 * version and returns a description or a reason it can't be used. find returns the first candidate
 * whose probe succeeds, together with its description. The AdbSearch fixture isolates the
 * environment so each test sets only the variables it needs, while the last two tests rely on an
 * adb installed at /usr/bin.
 */
#include <chrono>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "quillory/server/adb.hpp"
#include "support.hpp"

namespace quillory::adb {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ScopedEnv;
using testing::TempDir;

// Builds a shell script that prints the given text verbatim on standard output whatever its
// arguments; the quoted heredoc delimiter stops the shell from expanding anything in it, and the
// text must end in a newline so END stands on its own line.
std::string fake_adb(const std::string& version_output) {
    return "#!/bin/sh\n/bin/cat <<'END'\n" + version_output + "END\n";
}

// A clean environment: no SDK variables, HOME and PATH inside a temporary folder.
class AdbSearch : public ::testing::Test {
protected:
    // Declared first so its path exists for the ScopedEnv members below; members are destroyed in
    // reverse order, so the environment is restored before the folder goes.
    TempDir dir;
    ScopedEnv home{"HOME", (dir.path() / "home").string()};
    // nullopt unsets the variable for the duration of the test.
    ScopedEnv android_home{"ANDROID_HOME", std::nullopt};
    ScopedEnv sdk_root{"ANDROID_SDK_ROOT", std::nullopt};
    ScopedEnv path{"PATH", std::nullopt};

    // Writes script as an executable file named adb inside folder under the temporary directory,
    // creating folders as needed, and returns its full path.
    fs::path put(const fs::path& folder, const std::string& script) {
        fs::create_directories(dir.path() / folder);
        const auto p = dir.path() / folder / "adb";
        testing::write_script(p, script);
        return p;
    }
};

TEST_F(AdbSearch, CandidatesInOrderWithoutDuplicatesFoldersOrRelativeEntries) {
    const auto sdk = put("sdk/platform-tools", fake_adb("x"));
    const auto root = put("root/platform-tools", fake_adb("x"));
    const auto home_sdk = put("home/Android/Sdk/platform-tools", fake_adb("x"));
    const auto bin = put("bin", fake_adb("x"));
    fs::create_directories(dir.path() / "folder/adb");  // a folder named adb
    put("relative", fake_adb("x"));
    ScopedEnv a("ANDROID_HOME", (dir.path() / "sdk").string());
    ScopedEnv b("ANDROID_SDK_ROOT", (dir.path() / "root").string());
    // Empty and relative entries would run an adb from the current folder.
    fs::current_path(dir.path());
    // PATH holds two empty entries, a relative one, a folder where adb is a directory, bin, the
    // sdk folder again spelled with a doubled slash, and a missing folder; only bin may add a
    // candidate, and the sdk spelling is not counted twice.
    const std::string p = "::relative:" + (dir.path() / "folder").string() + ":" + (dir.path() / "bin").string() + ":" +
                          (dir.path() / "sdk//platform-tools").string() + ":/nonexistent";
    ScopedEnv c("PATH", p);
    EXPECT_EQ(candidates(), (std::vector<fs::path>{sdk, root, home_sdk, bin}));
    // Relative SDK folders would mean the current folder too.
    put("platform-tools", fake_adb("x"));
    // An empty ANDROID_HOME and a relative ANDROID_SDK_ROOT are both ignored, so sdk now appears
    // only through its PATH entry after home_sdk and bin, and the adb just made in the current
    // folder must not appear.
    ScopedEnv d("ANDROID_HOME", "");
    ScopedEnv e("ANDROID_SDK_ROOT", ".");
    EXPECT_EQ(candidates(), (std::vector<fs::path>{home_sdk, bin, sdk}));
    // Leaves the temporary folder before TempDir removes it.
    fs::current_path("/");
}

TEST_F(AdbSearch, NothingSetFindsNothing) {
    EXPECT_TRUE(candidates().empty());
    // With no candidates at all, find has nothing to return.
    EXPECT_FALSE(find());
}

TEST_F(AdbSearch, ProbeOfFakeAdbs) {
    struct Case {
        std::string script;
        std::string expected;
    };
    const Case cases[] = {
        {fake_adb("Android Debug Bridge version 1.0.41\nVersion 36.0.0\n"), "adb 1.0.41 36.0.0"},
        {fake_adb("Android Debug Bridge version 1.0.39\n"), "it's too old (adb 1.0.39; Quillory needs 1.0.41 or newer)"},
        {fake_adb("hello\n"), "it doesn't answer like adb"},
        // The version line on standard error does not count.
        {"#!/bin/sh\necho 'Android Debug Bridge version 1.0.41' >&2\n", "it doesn't answer like adb"},
        // The exit code is not looked at.
        {"#!/bin/sh\necho 'Android Debug Bridge version 1.0.41'\nexit 1\n", "adb 1.0.41"},
        // The argument is "version", alone.
        {"#!/bin/sh\n[ \"$#\" = 1 ] && [ \"$1\" = version ] && echo 'Android Debug Bridge version 1.0.41'\n", "adb 1.0.41"},
    };
    // Every case writes into the same probe folder, so each probe runs only the script of its own
    // case.
    for (const auto& c : cases) {
        const auto p = put("probe", c.script);
        const auto r = probe(p);
        // A success carries the description and a failure the reason, so both compare against one
        // expected string.
        EXPECT_EQ(r ? *r : r.error(), c.expected) << c.script;
    }
}

TEST_F(AdbSearch, ProbeOfSomethingThatIsNotAProgram) {
    const auto missing = probe(dir.path() / "missing");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "can't run it: No such file or directory (os error 2)");
    testing::write_file(dir.path() / "plain", "not a program");
    const auto plain = probe(dir.path() / "plain");
    ASSERT_FALSE(plain);
    // Only the prefix is checked for a file that exists but can't be run.
    EXPECT_THAT(plain.error(), ::testing::StartsWith("can't run it: "));
}

TEST_F(AdbSearch, ProbeGivesUpOnAFileThatNeverEnds) {
    const auto p = put("hang", "#!/bin/sh\necho 'Android Debug Bridge version 1.0.41'\nexec sleep 60\n");
    const auto start = std::chrono::steady_clock::now();
    // The script prints a valid version line and then sleeps, so only the time limit ends the
    // probe; the message gives the limit in seconds, 300 ms as 0.3 s.
    const auto r = probe(p, 300ms);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "can't run it: didn't finish within 0.3 s");
    // Shows the probe did not wait out the child's 60 s sleep.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST_F(AdbSearch, FindSkipsUnusableCandidates) {
    // Version 1.0.32 is below the minimum, so find moves past this first candidate to the one on
    // PATH.
    put("sdk/platform-tools", fake_adb("Android Debug Bridge version 1.0.32\n"));
    const auto good = put("bin", fake_adb("Android Debug Bridge version 1.0.41\nVersion 35.0.2-12147458\n"));
    ScopedEnv a("ANDROID_HOME", (dir.path() / "sdk").string());
    ScopedEnv c("PATH", (dir.path() / "bin").string());
    const auto found = find();
    ASSERT_TRUE(found);
    EXPECT_EQ(found->first, good);
    EXPECT_EQ(found->second, "adb 1.0.41 35.0.2-12147458");
}

// Needs an adb installed at /usr/bin; the expected description is that build's own version output.
TEST(AdbProbe, DebiansAdb) {
    const auto r = probe("/usr/bin/adb");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, "adb 1.0.41 29.0.6-debian");
}

TEST(AdbProbe, DebiansAdbIsFoundOnThePath) {
    ScopedEnv home("HOME", "/nonexistent");
    ScopedEnv a("ANDROID_HOME", std::nullopt);
    ScopedEnv b("ANDROID_SDK_ROOT", std::nullopt);
    // A missing folder comes first on PATH to show it is skipped.
    ScopedEnv path("PATH", "/nonexistent:/usr/bin");
    const auto found = find();
    ASSERT_TRUE(found);
    EXPECT_EQ(found->first, fs::path("/usr/bin/adb"));
    EXPECT_EQ(found->second, "adb 1.0.41 29.0.6-debian");
}

}  // namespace
}  // namespace quillory::adb
