/*
 * Tests the settings file. toml_string picks a TOML string form for each text, and save writes a
 * header and a fixed key order by way of config.tmp, leaving the old file as it was when anything
 * fails. Written files are read back both by tomllib, through a test helper, and by parse. parse
 * refuses text over max_file_size or keys nested more than 512 levels before the TOML reader runs.
 * load creates the file or rewrites it when pc-id is missing, and leaves it untouched on any
 * failure.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "child_process.hpp"
#include "quillory/core/random.hpp"
#include "storage/config.hpp"
#include "toml_reader.hpp"

namespace quillory::config {
namespace {

using test::TempDir;

// tomllib's view of a file, as JSON (addresses and paths are plain strings).
nlohmann::json read_with_tomllib(const std::filesystem::path& path) {
    auto read = test::read_with_tomllib(path);
    // On failure this records a non-fatal error and returns an empty JSON value, so the rest of
    // the test still runs.
    EXPECT_TRUE(read) << read.error().joined();
    return read ? *read : nlohmann::json();
}

TEST(ConfigWriter, StringFormsAndTheirReadBack) {
    struct Case {
        std::string text;
        std::string written;
    };
    const Case cases[] = {
        {"My PC", "\"My PC\""},
        {"tab\there", "\"tab\\there\""},
        {"C:\\Tools\\adb.exe", "'C:\\Tools\\adb.exe'"},
        {"Ann's \"PC\"", "\"\"\"Ann's \"PC\"\"\"\""},
        {"say \"hi\"", "'say \"hi\"'"},
        {"two\nlines", "\"\"\"\ntwo\nlines\"\"\""},
        {"it's\n\\back", "'''\nit's\n\\back'''"},
        {"\\ and ''' and \"\"\"", "\"\\\\ and ''' and \\\"\\\"\\\"\""},
        {"bell\x07", "\"bell\\u0007\""},
        {"cr\r'", "\"cr\\r'\""},
        {"del\x7f", "\"del\\u007f\""},
        {"a\nb\"\"\"c\\'''", "\"\"\"\na\nb\"\"\\\"c\\\\'''\"\"\""},
        {"ends with \"", "'ends with \"'"},
        {"x'\"", "\"\"\"x'\"\"\"\""},
        {"Zoë's PC", "\"Zoë's PC\""},
        {"", "\"\""},
    };
    TempDir dir;
    // Every case is written into one file under keys k0, k1 and so on, so tomllib reads them all
    // as a single document.
    std::string file;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].text);
        EXPECT_EQ(toml_string(cases[i].text), cases[i].written);
        write_string(file, "k" + std::to_string(i), cases[i].text);
    }
    test::write_file(dir / "strings.toml", file);
    const auto back = read_with_tomllib(dir / "strings.toml");
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        // The "<missing>" default turns a key that tomllib did not read into a visible mismatch.
        EXPECT_EQ(back.value("k" + std::to_string(i), std::string("<missing>")), cases[i].text) << i;
    }
}

AppConfig sample() {
    AppConfig c;
    c.pc_id = "AAECAwQFBgcICQoLDA0ODw";
    c.pc_name = "Studio PC";
    return c;
}

// Nine lines means the header plus eight keys: monitor and adb-path are optional and left out
// while unset.
TEST(ConfigWriter, FreshFileHasTheNineLines) {
    TempDir dir;
    ASSERT_TRUE(sample().save(dir / "config.toml"));
    EXPECT_EQ(test::read_file(dir / "config.toml"),
              "# Quillory settings. pc-id identifies this PC to paired devices; don't change it.\n"
              "pc-id = \"AAECAwQFBgcICQoLDA0ODw\"\n"
              "pc-name = \"Studio PC\"\n"
              "port = 47100\n"
              "udp = true\n"
              "aspect = \"keep-proportions\"\n"
              "mdns = true\n"
              "adb = true\n"
              "advertised-hosts = []\n");
    // A successful save leaves no temporary file behind.
    EXPECT_FALSE(std::filesystem::exists(dir / "config.tmp"));
}

TEST(ConfigWriter, EveryKeyWrittenAndReadBackByTomllibAndOurselves) {
    struct Case {
        const char* name;
        void (*edit)(AppConfig&);
        const char* expected_lines;  // the lines after the header, pc-id and pc-name
    };
    const Case cases[] = {
        {"one host",
         [](AppConfig& c) {
             c.monitor = "\\\\.\\DISPLAY2";
             c.aspect = Aspect::Stretch;
             c.adb_path = std::filesystem::path("C:\\Tools\\adb.exe");
             c.advertised_hosts = {*parse_address("192.168.1.20")};
         },
         "port = 47100\nudp = true\nmonitor = '\\\\.\\DISPLAY2'\naspect = \"stretch\"\nmdns = true\nadb = true\n"
         "adb-path = 'C:\\Tools\\adb.exe'\nadvertised-hosts = [\"192.168.1.20\"]\n"},
        {"two hosts",
         [](AppConfig& c) {
             c.port = 0;
             c.udp = false;
             c.mdns = false;
             c.adb = false;
             // An empty but present monitor is still written as "", unlike an unset one, and so it
             // reads back as present.
             c.monitor = "";
             // Two or more hosts switch the array to one per line with a trailing comma, and IPv6
             // is written compressed and lowercase: FE80:0:0:0:0:0:0:1 becomes fe80::1.
             c.advertised_hosts = {*parse_address("10.0.0.1"), *parse_address("FE80:0:0:0:0:0:0:1")};
         },
         "port = 0\nudp = false\nmonitor = \"\"\naspect = \"keep-proportions\"\nmdns = false\nadb = false\n"
         "advertised-hosts = [\n    \"10.0.0.1\",\n    \"fe80::1\",\n]\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        AppConfig config = sample();
        c.edit(config);
        ASSERT_TRUE(config.save(dir / "config.toml"));
        const std::string text = test::read_file(dir / "config.toml");
        // Cutting at the first "port = " skips the header and the two name lines, which come from
        // sample().
        const std::string after_names = text.substr(text.find("port = "));
        EXPECT_EQ(after_names, c.expected_lines);

        const auto back = read_with_tomllib(dir / "config.toml");
        EXPECT_EQ(back["pc-name"], config.pc_name);
        EXPECT_EQ(back["port"], config.port);
        EXPECT_EQ(back.contains("monitor"), config.monitor.has_value());
        if (config.adb_path) {
            EXPECT_EQ(back["adb-path"], config.adb_path->string());
        }
        EXPECT_EQ(back["advertised-hosts"].size(), config.advertised_hosts.size());

        auto ours = parse(text);
        ASSERT_TRUE(ours) << ours.error().joined();
        // The whole parsed AppConfig is compared, so every field must survive the round trip.
        EXPECT_EQ(*ours, config);
    }
}

TEST(ConfigWriter, NonUtf8AdbPathFailsBeforeTheFileIsTouched) {
    TempDir dir;
    test::write_file(dir / "config.toml", "port = 1\n");
    AppConfig config = sample();
    // The 0xFF byte can't be turned into UTF-8, so save fails before the existing file is opened.
    config.adb_path = std::filesystem::path("/opt/\xff/adb");
    auto saved = config.save(dir / "config.toml");
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().joined(), "path contains invalid UTF-8 characters");
    EXPECT_EQ(test::read_file(dir / "config.toml"), "port = 1\n");
}

TEST(ConfigWriter, AFailedWriteLeavesTheOldFileWhole) {
    TempDir dir;
    test::write_file(dir / "config.toml", "pc-id = \"AAECAwQFBgcICQoLDA0ODw\"\n");
    // With a folder at the temporary path, the write fails there; the error names config.tmp and
    // the old file keeps its content.
    std::filesystem::create_directory(dir / "config.tmp");  // the temporary file can't be created
    auto saved = sample().save(dir / "config.toml");
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().message(), "writing " + (dir / "config.tmp").string());
    EXPECT_EQ(test::read_file(dir / "config.toml"), "pc-id = \"AAECAwQFBgcICQoLDA0ODw\"\n");
}

// A key of `parts` parts: "a.a.….a = 1".
std::string dotted_key(std::size_t parts) {
    // The text is 2n + 4 bytes: dotted_key(30'000) gives 60,004 bytes, within the size limit,
    // while dotted_key(50'000) gives 100,004 bytes, over it.
    std::string text = "a";
    for (std::size_t i = 1; i < parts; ++i) text += ".a";
    return text + " = 1\n";
}

// A comment padded to `size` bytes after a port line.
std::string file_of_size(std::size_t size) {
    std::string text = "port = 5000\n#";
    // "port = 5000\n#" is 13 bytes; padding to size - 1 and adding the newline gives exactly
    // `size` bytes.
    text.resize(size - 1, 'x');
    return text + "\n";
}

// `count` IPv4 addresses as the writer puts them in the file.
std::string many_hosts(std::size_t count) {
    std::string text = "advertised-hosts = [\n";
    // Octets cycle from 1 to 250, so i = 299 gives 192.168.1.50.
    for (std::size_t i = 0; i < count; ++i) text += fmt::format("    \"192.168.{}.{}\",\n", i / 250, i % 250 + 1);
    return text + "]\n";
}

// The TOML reader nests one table per part of a dotted key or a header and
// walks and frees them recursively: a long key ended the process on a full
// stack. What nests is bounded; dots that nest nothing (in strings,
// comments, numbers, times) don't count, so a flat file within the size reads.
TEST(ConfigReader, TextBeyondTheBoundsIsRefusedBeforeTheReader) {
    struct Case {
        const char* name;
        std::string text;
        std::string error;  // empty: read
    };
    // The key alone is 2 × 512 - 1 = 1023 characters; the cut drops " = 1\n".
    const std::string key_512 = dotted_key(512).substr(0, 1023);  // "a.….a", 512 parts
    const std::string key_300 = dotted_key(300).substr(0, 599);
    std::string floats_and_times;
    for (int i = 0; i < 600; ++i) floats_and_times += "1.5, 07:32:00.999, ";
    const std::string dots(600, '.');
    // A plain key of n parts nests n - 1 levels, since its last part holds the value, while every
    // part of a header nests one. So 514 parts give 513 levels, a 513-part header gives 513, and
    // [[ ]] adds one level for the array element.
    const Case cases[] = {
        {"the reported key of 50,000 parts", dotted_key(50'000), "larger than the 65536 bytes a settings file may have"},
        {"30,000 parts within the size", dotted_key(30'000),
         "line 1: keys nested 29999 levels deep, more than the 512 a settings file may have"},
        {"513 parts", dotted_key(513), ""},
        {"514 parts", dotted_key(514), "line 1: keys nested 513 levels deep"},
        {"a header of 512 parts", "[" + key_512 + "]\nx = 1\n", ""},
        {"a header of 513 parts", "[a." + key_512 + "]\nx = 1\n", "line 1: keys nested 513 levels deep"},
        {"an array of tables", "[[" + key_512 + "]]\nx = 1\n", "line 1: keys nested 513 levels deep"},
        {"a key below a header", "port = 1\n[a.b]\n" + dotted_key(512), "line 3: keys nested 513 levels deep"},
        {"keys nested through inline tables and arrays", "x = { " + key_300 + " = [{ " + key_300 + " = 1 }] }\n",
         "line 1: keys nested 601 levels deep"},
        {"the reported 300 addresses", many_hosts(300), ""},
        {"dots in strings of every form",
         "pc-name = \"" + dots + "\"\nmonitor = '" + dots + "'\na = \"\"\"\n\"\" " + dots + "\"\"\"\"\"\n" +
             "b = '''\n" + dots + "'''''\nc = \"\\\" = { " + dots + "\"\n",
         ""},
        {"dots in comments, numbers and times", "# " + dots + "\nx = [ # " + dots + "\n" + floats_and_times + "]\n", ""},
        {"dots in quoted keys", "\"" + dots + "\" = 1\n'y" + dots + "' = 2\n[\"x" + dots + "\"]\n", ""},
        {"the largest file", file_of_size(max_file_size), ""},
        {"a byte more", file_of_size(max_file_size + 1), "larger than the 65536 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto parsed = parse(c.text);
        if (c.error.empty()) {
            EXPECT_TRUE(parsed) << parsed.error().joined();
        } else {
            ASSERT_FALSE(parsed);
            // Errors are matched by prefix, so a case may give only the start of the message.
            EXPECT_TRUE(parsed.error().joined().starts_with(c.error)) << parsed.error().joined();
        }
    }
}

// What the reader would refuse must not replace a file it reads.
TEST(ConfigWriter, SettingsThatWouldNotReadBackAreNotWritten) {
    TempDir dir;
    test::write_file(dir / "config.toml", "port = 1\n");
    AppConfig config = sample();
    // 40,000 tabs take 80,000 bytes once escaped, so the size check on the produced text fails
    // even though the name holds 40,000 characters.
    config.pc_name = std::string(40'000, '\t');  // a tab is written as two characters
    auto saved = config.save(dir / "config.toml");
    ASSERT_FALSE(saved);
    EXPECT_TRUE(saved.error().joined().starts_with("the settings can't be written: larger than the 65536 bytes"))
        << saved.error().joined();
    EXPECT_EQ(test::read_file(dir / "config.toml"), "port = 1\n");
    EXPECT_FALSE(std::filesystem::exists(dir / "config.tmp"));

    // Written settings never nest, whatever their texts hold.
    AppConfig fits = sample();
    fits.pc_name = std::string(20'000, '.');
    // The dots sit inside a string and the 1000 host lines take 16 bytes each, about 36 KB in all
    // with the name, so the result is under the size limit and nests nothing.
    fits.advertised_hosts.assign(1000, *parse_address("10.0.0.1"));
    auto text = fits.to_text();
    ASSERT_TRUE(text) << text.error().joined();
    auto back = parse(*text);
    ASSERT_TRUE(back) << back.error().joined();
    EXPECT_EQ(*back, fits);
}

TEST(ConfigReader, Table) {
    struct Case {
        const char* text;
        bool ok;
        const char* error_part;  // for failures
        void (*check)(const AppConfig&);
    };
    const Case cases[] = {
        {"", true, "", [](const AppConfig& c) { EXPECT_EQ(c, AppConfig::defaults()); }},
        {"port = 5000\n", true, "", [](const AppConfig& c) {
             EXPECT_EQ(c.port, 5000);
             EXPECT_TRUE(c.udp);
             EXPECT_EQ(c.pc_id, "");
         }},
        {"Port = 5000\n", true, "", [](const AppConfig& c) { EXPECT_EQ(c.port, 47100); }},
        {"future = { a = 1 }\n[section]\nx = [1, 2]\n", true, "", [](const AppConfig& c) { EXPECT_EQ(c.port, 47100); }},
        {"aspect = \"stretch\"\n", true, "", [](const AppConfig& c) { EXPECT_EQ(c.aspect, Aspect::Stretch); }},
        {"monitor = \"\"\nadb-path = \"\"\n", true, "", [](const AppConfig& c) {
             EXPECT_EQ(c.monitor, std::string());
             EXPECT_EQ(c.adb_path, std::filesystem::path());
         }},
        {"advertised-hosts = []\n", true, "", [](const AppConfig& c) { EXPECT_TRUE(c.advertised_hosts.empty()); }},
        {"advertised-hosts = [\"::1\", \"1.2.3.4\"]\n", true, "", [](const AppConfig& c) {
             ASSERT_EQ(c.advertised_hosts.size(), 2u);
             EXPECT_EQ(c.advertised_hosts[0].to_string(), "::1");
             EXPECT_EQ(c.advertised_hosts[1].to_string(), "1.2.3.4");
         }},
        {"port = 65536\n", false, "u16", nullptr},
        {"port = -1\n", false, "u16", nullptr},
        {"port = \"80\"\n", false, "invalid type: string", nullptr},
        {"port = 47100.0\n", false, "invalid type: float", nullptr},
        {"pc-name = 5\n", false, "expected a string", nullptr},
        {"udp = { a = 1 }\n", false, "expected a boolean", nullptr},
        {"aspect = \"Stretch\"\n", false, "unknown variant `Stretch`, expected `keep-proportions` or `stretch`", nullptr},
        {"advertised-hosts = [\"[::1]\"]\n", false, "IP address", nullptr},
        {"advertised-hosts = [\"fe80::1%eth0\"]\n", false, "IP address", nullptr},
        {"advertised-hosts = [\"1.2.3\"]\n", false, "IP address", nullptr},
        {"advertised-hosts = \"1.2.3.4\"\n", false, "expected a sequence", nullptr},
        {"port = 1\nport = 2\n", false, "", nullptr},
        {"port = \n", false, "TOML parse error", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto parsed = parse(c.text);
        ASSERT_EQ(parsed.has_value(), c.ok) << (parsed ? "" : parsed.error().joined());
        if (c.ok) {
            c.check(*parsed);
        } else {
            EXPECT_NE(parsed.error().joined().find(c.error_part), std::string::npos) << parsed.error().joined();
        }
    }
}

TEST(ConfigLoad, FirstStartCreatesTheFileWithANewId) {
    TempDir dir;
    auto loaded = AppConfig::load(dir.path());
    ASSERT_TRUE(loaded) << loaded.error().joined();
    // The new id is 22 characters long and must pass decode_pc_id; the second load must return the
    // same id rather than generate another.
    EXPECT_EQ(loaded->pc_id.size(), 22u);
    EXPECT_TRUE(decode_pc_id(loaded->pc_id));
    const std::string text = test::read_file(dir / "config.toml");
    // Nine newlines match the fresh file from FreshFileHasTheNineLines.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 9);
    EXPECT_NE(text.find("pc-id = \"" + loaded->pc_id + "\"\n"), std::string::npos);
    auto again = AppConfig::load(dir.path());
    ASSERT_TRUE(again);
    EXPECT_EQ(again->pc_id, loaded->pc_id);
}

TEST(ConfigLoad, AFileWithoutIdIsRewrittenWithAllKeys) {
    TempDir dir;
    // With no pc-id, load rewrites the file from the AppConfig: known values stay, while unknown
    // keys and comments are dropped.
    test::write_file(dir / "config.toml", "# mine\nport = 5000\nextra = 1\n");
    auto loaded = AppConfig::load(dir.path());
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->port, 5000);
    const std::string text = test::read_file(dir / "config.toml");
    EXPECT_NE(text.find("port = 5000\n"), std::string::npos);
    EXPECT_EQ(text.find("extra"), std::string::npos);
    EXPECT_EQ(text.find("# mine"), std::string::npos);
}

TEST(ConfigLoad, PaddedIdIsAcceptedAndUsedUnpadded) {
    TempDir dir;
    const std::string file = "pc-id = \"AAECAwQFBgcICQoLDA0ODw==\"\n";
    test::write_file(dir / "config.toml", file);
    auto loaded = AppConfig::load(dir.path());
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->pc_id, "AAECAwQFBgcICQoLDA0ODw");
    EXPECT_EQ(loaded->pc_id_bytes()[15], 15);
    // An id is present, so no rewrite happens even though the value is stored without its padding.
    EXPECT_EQ(test::read_file(dir / "config.toml"), file);  // the file stays as written
}

// A flat file of 12 KB was refused for the dots in its addresses.
TEST(ConfigLoad, ManyAdvertisedHostsLoadAndSaveAgain) {
    TempDir dir;
    test::write_file(dir / "config.toml", many_hosts(300));
    auto loaded = AppConfig::load(dir.path());
    ASSERT_TRUE(loaded) << loaded.error().joined();
    ASSERT_EQ(loaded->advertised_hosts.size(), 300u);
    EXPECT_EQ(loaded->advertised_hosts[299].to_string(), "192.168.1.50");
    auto again = AppConfig::load(dir.path());  // the file as the first load rewrote it, with a PC id
    ASSERT_TRUE(again) << again.error().joined();
    EXPECT_EQ(*again, *loaded);
}

TEST(ConfigLoad, FailuresLeaveTheFileAsItWas) {
    struct Case {
        std::string content;
        // message() is the outermost error only, and joined() adds the causes below it.
        std::string first;   // outermost message; {} stands for the path
        std::string cause;   // part of the chain below it
    };
    const Case cases[] = {
        {"pc-id = \"AAECAwQFBgcICQoLDA0O\"\n", "{}: pc-id is not a 16-byte base64url value", ""},
        {"pc-id = \"AAECAwQFBgcICQoLDA0OD+\"\n", "{}: pc-id is not a 16-byte base64url value", ""},
        {"aspect = \"Stretch\"\n", "invalid {}", "unknown variant `Stretch`"},
        {"this is not toml\n", "invalid {}", "TOML parse error"},
        {"pc-name = \"\xff\"\n", "reading {}", "UTF-8"},
        {dotted_key(50'000), "invalid {}", "larger than the 65536 bytes a settings file may have"},
        {std::string(3 << 20, '#'), "invalid {}", "larger than the 65536 bytes"},
    };
    for (const auto& c : cases) {
        // Only the first 40 characters go into the trace, since some contents are megabytes long.
        SCOPED_TRACE(c.content.substr(0, 40));
        TempDir dir;
        test::write_file(dir / "config.toml", c.content);
        auto loaded = AppConfig::load(dir.path());
        ASSERT_FALSE(loaded);
        std::string first = c.first;
        first.replace(first.find("{}"), 2, (dir / "config.toml").string());
        EXPECT_EQ(loaded.error().message(), first);
        EXPECT_NE(loaded.error().joined().find(c.cause), std::string::npos) << loaded.error().joined();
        EXPECT_EQ(test::read_file(dir / "config.toml"), c.content);
    }
}

TEST(ConfigLoad, AFolderInPlaceOfTheFileIsAReadError) {
    TempDir dir;
    // A folder where the file should be is a read error, and load must not go on to create a
    // temporary file.
    std::filesystem::create_directory(dir / "config.toml");
    auto loaded = AppConfig::load(dir.path());
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().message(), "reading " + (dir / "config.toml").string());
    EXPECT_FALSE(std::filesystem::exists(dir / "config.tmp"));
}

TEST(ConfigDefaults, PcNameSources) {
    struct Case {
        const char* computername;
        const char* hostname;
        std::string expected;
    };
    // COMPUTERNAME is trimmed and preferred. If it is blank after trimming, the fixed name is used
    // and HOSTNAME is not consulted; only when COMPUTERNAME is unset does HOSTNAME apply.
    const Case cases[] = {
        {"  WORKSTATION \n", "ignored", "WORKSTATION"},
        {"   ", "ignored", "Quillory PC"},
        {nullptr, "host-1", "host-1"},
    };
    for (const auto& c : cases) {
        if (c.computername) setenv("COMPUTERNAME", c.computername, 1); else unsetenv("COMPUTERNAME");
        if (c.hostname) setenv("HOSTNAME", c.hostname, 1); else unsetenv("HOSTNAME");
        EXPECT_EQ(default_pc_name(), c.expected);
    }
    // The environment belongs to the whole process, so both variables are cleared before later
    // tests run.
    unsetenv("COMPUTERNAME");
    unsetenv("HOSTNAME");
}

}  // namespace
}  // namespace quillory::config
