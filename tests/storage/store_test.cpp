/*
 * Tests for the paired-device store: the stored-file reader and writer on raw documents,
 * DeviceStore's load and save through PlainProtector, and the same store through the real
 * DpapiProtector with its key file. Reader cases call parse_stored_file directly, while load cases
 * write the document to disk, so that load's own checks (version, id and key decoding, read and
 * decrypt errors) wrap the reader's message. Save cases check that writes go through a temporary
 * file beside the target and that pairing times survive later saves. The real-protector cases
 * check the sealed layout by decrypting it independently in Python, and check the advice that key
 * failures add to their errors.
 */
#include <sys/resource.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <functional>

#include <nlohmann/json.hpp>

#include "child_process.hpp"
#include "phones.hpp"
#include "plain_protector.hpp"
#include "quillory/core/base64.hpp"
#include "storage/config.hpp"
#include "storage/protector.hpp"
#include "storage/store.hpp"

namespace quillory::store {
namespace {

using test::TempDir;

// Views the string's own bytes without copying, so the span is valid only while `s` lives and is
// unchanged.
std::span<const std::uint8_t> bytes_of(const std::string& s) {
    return std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

using test::phone;

// Written without padding; the load table shows that the same text with `==` appended is also
// accepted.
const std::string id16 = "AAECAwQFBgcICQoLDA0ODw";                       // 16 bytes
const std::string key32 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";  // 32 bytes

// Puts phoneId and key first and appends `rest` unchanged, so a case can add duplicate, extra or
// badly typed fields; the default gives name "Tab" and pairedAt 5, which DocumentChecks expects
// back.
std::string record(const std::string& id, const std::string& key, const std::string& rest = "\"name\":\"Tab\",\"pairedAt\":5") {
    return "{\"phoneId\":\"" + id + "\",\"key\":\"" + key + "\"," + rest + "}";
}

// Both the object form and the four-element array form are read. Unknown fields are ignored even
// when they hold repeated keys or odd nesting, but a repeated known field in the document or a
// phone is refused. Errors are matched as substrings of the joined chain.
TEST(StoredFileReader, Table) {
    struct Case {
        std::string document;
        std::string error_part;  // empty: accepted
        // Checked only for accepted cases.
        std::size_t phones = 0;
    };
    const Case cases[] = {
        {"{\"version\":1,\"phones\":[]}", "", 0},
        {"  \n{\"phones\":[],\"version\":1}\n ", "", 0},
        {"[1, [[\"" + id16 + "\",\"" + key32 + "\",\"Tab\",0]]]", "", 1},
        {"{\"version\":1,\"phones\":[" + record(id16, key32, "\"name\":\"A\",\"pairedAt\":18446744073709551615,\"future\":{\"x\":[1,{}]}") + "]}", "", 1},
        {"{\"version\":1,\"phones\":[" + record(id16, key32) + "],\"extra\":{\"version\":2,\"version\":3}}", "", 1},
        {"{\"version\":1,\"phones\":[{\"phoneId\":\"x\"}]}", "missing field `key`"},
        {"{\"version\":1,\"phones\":[" + record(id16, key32, "\"name\":\"A\",\"phoneId\":\"B\",\"pairedAt\":1") + "]}", "duplicate field `phoneId`"},
        {"{\"version\":1,\"version\":1,\"phones\":[]}", "duplicate field `version`"},
        {"[1, [" + record(id16, key32, "\"name\":\"A\",\"phoneId\":\"B\",\"pairedAt\":1") + "]]", "duplicate field `phoneId`"},
        {"{\"version\":1,\"phones\":[[\"a\",\"b\",\"c\"]]}", "invalid length 3, expected struct StoredPhone with 4 elements"},
        {"{\"version\":1,\"phones\":[[\"a\",\"b\",\"c\",1,2]]}", "trailing"},
        {"{\"version\":1,\"phones\":[" + record(id16, key32, "\"name\":\"A\",\"pairedAt\":-1") + "]}", "invalid value: integer `-1`, expected u64"},
        {"{\"version\":1,\"phones\":[" + record(id16, key32, "\"name\":\"A\",\"pairedAt\":1.5") + "]}", "invalid type: floating point"},
        {"{\"version\":1,\"phones\":[" + record(id16, key32, "\"name\":\"A\",\"pairedAt\":\"5\"") + "]}", "invalid type: string"},
        {"{\"version\":1,\"phones\":[" + record(id16, key32, "\"pairedAt\":5") + "]}", "missing field `name`"},
        {"{\"version\":1,\"phones\":{}}", "expected a sequence"},
        {"{\"version\":1,\"phones\":[5]}", "expected struct StoredPhone"},
        {"\"text\"", "expected struct StoredFile"},
        {"{\"version\":1,\"phones\":[],}", "parse error"},
        {"{\"version\":1,\"phones\":[]} x", "parse error"},
        {"{\"version\":-1,\"phones\":[]}", "expected u32"},
    };
    // Parses the bytes directly, with no protector or file involved, so the errors carry no load
    // prefix.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.document);
        auto file = parse_stored_file(bytes_of(c.document));
        if (c.error_part.empty()) {
            ASSERT_TRUE(file) << file.error().joined();
            EXPECT_EQ(file->phones.size(), c.phones);
        } else {
            ASSERT_FALSE(file);
            EXPECT_NE(file.error().joined().find(c.error_part), std::string::npos) << file.error().joined();
        }
    }
}

TEST(StoredFileReader, EscapedNamesReadAsPlainText) {
    const std::string doc = "{\"version\":1,\"phones\":[" + record(id16, key32, "\"name\":\"\\\"Zo\\u00eb\\\"\",\"pairedAt\":0") + "]}";
    auto file = parse_stored_file(bytes_of(doc));
    ASSERT_TRUE(file);
    EXPECT_EQ(file->phones[0].name, "\"Zoë\"");
}

TEST(StoredFileWriter, PrettyFormWithElevenLinesForOneDevice) {
    // Brace order here is {version, phones} and, for a phone, {phoneId, key, name, pairedAt},
    // matching the field order the writer emits.
    StoredFile file{1, {{id16, key32, "Zoë \"Tab\"", 7}}};
    const SecretBytes written = write_stored_file(file);
    const std::string text(reinterpret_cast<const char*>(written.data()), written.size());
    // Two-space indent, fields in declaration order, quotes in the name escaped, and no newline
    // after the closing brace.
    EXPECT_EQ(text,
              "{\n  \"version\": 1,\n  \"phones\": [\n    {\n      \"phoneId\": \"" + id16 +
                  "\",\n      \"key\": \"" + key32 +
                  "\",\n      \"name\": \"Zoë \\\"Tab\\\"\",\n      \"pairedAt\": 7\n    }\n  ]\n}");
    // A default StoredFile is written with version 1 and an empty array on one line.
    const SecretBytes empty = write_stored_file(StoredFile{});
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(empty.data()), empty.size()),
              "{\n  \"version\": 1,\n  \"phones\": []\n}");
}

struct LoadCase {
    std::string document;  // what unprotect yields
    std::string error;     // the whole chain joined; empty: loads
};

// PlainProtector hands the file bytes through unchanged, so these cases reach the checks load
// makes after parsing succeeds: the version and the decoded id and key lengths.
TEST(DeviceStoreLoad, DocumentChecks) {
    const LoadCase cases[] = {
        {"{\"version\":2,\"phones\":[]}", "paired-device list version 2 is newer than this Quillory"},
        {"{\"version\":0,\"phones\":[]}", "paired-device list version 0 is newer than this Quillory"},
        {"{\"version\":1,\"phones\":[" + record(id16 + "==", key32) + "]}", ""},
        {"{\"version\":1,\"phones\":[" + record("AAECAwQFBgcICQoLDA0OD+", key32) + "]}", "bad phoneId in the paired-device list"},
        {"{\"version\":1,\"phones\":[" + record("AAECAwQFBgcICQoLDA0OD/", key32) + "]}", "bad phoneId in the paired-device list"},
        {"{\"version\":1,\"phones\":[" + record("AAECAwQFBgcICQoLDA0ODx", key32) + "]}", "bad phoneId in the paired-device list"},
        {"{\"version\":1,\"phones\":[" + record(id16, id16) + "]}", "bad key in the paired-device list"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.document);
        TempDir dir;
        test::write_file(dir / "phones.dpapi", c.document);
        DeviceStore store(dir / "phones.dpapi", std::make_unique<PlainProtector>());
        auto phones = store.load();
        if (c.error.empty()) {
            ASSERT_TRUE(phones) << phones.error().joined();
            ASSERT_EQ(phones->size(), 1u);
            EXPECT_EQ(base64::encode_url(phones->front().id), id16);
            EXPECT_EQ(base64::encode_url(phones->front().key.span()), key32);
            // pairedAt is not on PairedPhone; the store keeps it in a map keyed by phone id.
            EXPECT_EQ(store.paired_at().at(phones->front().id), 5u);
        } else {
            ASSERT_FALSE(phones);
            EXPECT_EQ(phones.error().joined(), c.error);
        }
    }
}

// A missing file loads as no phones, while an empty one is an error: PlainProtector's "empty file"
// under the decrypt message.
TEST(DeviceStoreLoad, CorruptAndEmptyFiles) {
    TempDir dir;
    DeviceStore store(dir / "phones.dpapi", std::make_unique<PlainProtector>());
    auto none = store.load();
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());

    test::write_file(dir / "phones.dpapi", "");
    EXPECT_EQ(store.load().error().joined(), "can't decrypt the paired-device list: empty file");

    // The record lacks `name`, so message() gives the outer context and root_cause() the reader's
    // innermost message.
    test::write_file(dir / "phones.dpapi", "{\"version\":1,\"phones\":[{\"phoneId\":\"x\",\"key\":\"y\",\"pairedAt\":1}]}");
    auto corrupt = store.load();
    ASSERT_FALSE(corrupt);
    EXPECT_EQ(corrupt.error().message(), "paired-device list is corrupt");
    EXPECT_EQ(corrupt.error().root_cause(), "missing field `name`");
}

// Nesting is bounded as in the wire protocol's reader (64 levels): a store
// nested many thousand levels deep is reported as corrupt, never walked
// recursively.
TEST(DeviceStoreLoad, NestingDeeperThan64LevelsIsCorrupt) {
    // The document object is the first level; `extra` adds `levels` - 1 more.
    auto nested = [](std::size_t levels) {
        // Example: levels 64 gives 63 opening brackets inside the document object, 64 levels in
        // all, which loads; 65 is refused. 300000 checks that depth is counted without recursion
        // deep enough to exhaust the stack.
        return "{\"version\":1,\"phones\":[" + record(id16, key32) + "],\"extra\":" + std::string(levels - 1, '[') +
               std::string(levels - 1, ']') + "}";
    };
    for (std::size_t levels : {std::size_t{300000}, std::size_t{65}, std::size_t{64}}) {
        SCOPED_TRACE(levels);
        TempDir dir;
        test::write_file(dir / "phones.dpapi", nested(levels));
        DeviceStore store(dir / "phones.dpapi", std::make_unique<PlainProtector>());
        auto phones = store.load();
        if (levels == 64) {
            ASSERT_TRUE(phones) << phones.error().joined();
            EXPECT_EQ(phones->size(), 1u);
        } else {
            ASSERT_FALSE(phones);
            EXPECT_EQ(phones.error().joined(), "paired-device list is corrupt: nesting deeper than 64 levels");
        }
    }
    // The phones array counts too: a phone given as an array nested below it.
    const std::string deep_phone = "{\"version\":1,\"phones\":" + std::string(70, '[') + std::string(70, ']') + "}";
    EXPECT_EQ(parse_stored_file(bytes_of(deep_phone)).error().joined(), "nesting deeper than 64 levels");
}

// A folder at the store's path is a read error, not treated like a missing file that loads as
// empty.
TEST(DeviceStoreLoad, AFolderInPlaceOfTheFileIsAReadError) {
    TempDir dir;
    std::filesystem::create_directory(dir / "phones.dpapi");
    DeviceStore store(dir / "phones.dpapi", std::make_unique<PlainProtector>());
    auto loaded = store.load();
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().message(), "reading " + (dir / "phones.dpapi").string());
}

TEST(DeviceStoreSave, KeepsPairingTimesAndOrder) {
    TempDir dir;
    // The cfg folder does not exist yet; save must create it.
    DeviceStore store(dir / "cfg" / "phones.dpapi", std::make_unique<PlainProtector>());  // folder made on save
    std::vector<engine::PairedPhone> phones;
    phones.push_back(phone(1, "One"));
    phones.push_back(phone(50, "Two"));
    // The second save passes 2000, yet the first phone keeps 1000: times recorded for ids already
    // paired are kept, and only new ids take the given time.
    ASSERT_TRUE(store.save(phones, 1000));
    phones[0].name = "Renamed";
    phones.push_back(phone(90, "Three"));
    ASSERT_TRUE(store.save(phones, 2000));
    // The temporary file is renamed over the target, so none remains after a successful save.
    EXPECT_FALSE(std::filesystem::exists(dir / "cfg" / "phones.tmp"));

    DeviceStore reread(dir / "cfg" / "phones.dpapi", std::make_unique<PlainProtector>());
    auto loaded = reread.load();
    ASSERT_TRUE(loaded);
    ASSERT_EQ(loaded->size(), 3u);
    EXPECT_EQ((*loaded)[0].name, "Renamed");
    EXPECT_EQ(reread.paired_at().at(phones[0].id), 1000u);
    EXPECT_EQ(reread.paired_at().at(phones[2].id), 2000u);
    EXPECT_TRUE((*loaded)[2].key == phones[2].key);

    // An empty list is still written as a document, with an empty phones array.
    ASSERT_TRUE(store.save({}, 3000));
    EXPECT_NE(test::read_file(dir / "cfg" / "phones.dpapi").find("\"phones\": []"), std::string::npos);
}

TEST(DeviceStoreSave, AFailedSaveLeavesTheStoreAndTheNextOneReplacesIt) {
    TempDir dir;
    DeviceStore store(dir / "phones.dpapi", std::make_unique<PlainProtector>());
    std::vector<engine::PairedPhone> phones{phone(1, "One")};
    ASSERT_TRUE(store.save(phones, 1));
    const std::string before = test::read_file(dir / "phones.dpapi");
    // A folder where the temporary file goes makes the write fail before the rename, so the old
    // store must be left byte for byte.
    std::filesystem::create_directory(dir / "phones.tmp");
    phones[0].name = "Changed";
    auto failed = store.save(phones, 2);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "writing " + (dir / "phones.tmp").string());
    EXPECT_EQ(test::read_file(dir / "phones.dpapi"), before);
    std::filesystem::remove(dir / "phones.tmp");
    ASSERT_TRUE(store.save(phones, 2));
    EXPECT_NE(test::read_file(dir / "phones.dpapi").find("Changed"), std::string::npos);
}

// Writes that would make a file larger than `bytes` fail with EFBIG, as on
// a full disk, while it lives.
class FileSizeLimit {
public:
    // SIGXFSZ is ignored before the limit is lowered; otherwise a write past the limit would kill
    // the test process instead of failing with EFBIG.
    explicit FileSizeLimit(rlim_t bytes) : old_handler_(std::signal(SIGXFSZ, SIG_IGN)) {
        getrlimit(RLIMIT_FSIZE, &saved_);
        rlimit limit = saved_;
        limit.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &limit);
    }
    // Restores in reverse order: the size limit first, then the old handler.
    ~FileSizeLimit() {
        setrlimit(RLIMIT_FSIZE, &saved_);
        std::signal(SIGXFSZ, old_handler_);
    }
    // Not copyable, so the saved limit and handler are restored exactly once.
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    void (*old_handler_)(int);
    rlimit saved_{};
};

// Both files written through a temporary file: a write that fails midway
// leaves the old file and no temporary file.
TEST(FailedWrites, LeaveTheOldFilesAndNoTemporaryFile) {
    TempDir dir;
    DeviceStore store(dir / "phones.dpapi", std::make_unique<PlainProtector>());
    // The empty store and the default settings are written before the limit; with the limit at 64
    // bytes the one-phone store and the renamed settings both fail to write.
    ASSERT_TRUE(store.save({}, 1));
    config::AppConfig settings = config::AppConfig::defaults();
    settings.pc_id = id16;
    ASSERT_TRUE(settings.save(dir / "config.toml"));
    const std::string store_before = test::read_file(dir / "phones.dpapi");
    const std::string settings_before = test::read_file(dir / "config.toml");
    {
        FileSizeLimit full_disk(64);
        std::vector<engine::PairedPhone> phones{phone(1, "One")};
        auto stored = store.save(phones, 2);
        ASSERT_FALSE(stored);
        // os error 27 is EFBIG on Linux; the failure is reported against the temporary path, not
        // the target.
        EXPECT_EQ(stored.error().joined(), "writing " + (dir / "phones.tmp").string() + ": File too large (os error 27)");
        settings.pc_name = "Another name";
        auto saved = settings.save(dir / "config.toml");
        ASSERT_FALSE(saved);
        EXPECT_EQ(saved.error().joined(), "writing " + (dir / "config.tmp").string() + ": File too large (os error 27)");
    }
    std::vector<std::string> names;
    // Only the two original files may remain: no phones.tmp or config.tmp from the failed writes.
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"config.toml", "phones.dpapi"}));
    EXPECT_EQ(test::read_file(dir / "phones.dpapi"), store_before);
    EXPECT_EQ(test::read_file(dir / "config.toml"), settings_before);
}

// The real protector: files are encrypted, and python's AES-GCM reads them by
// the documented layout.
class RealProtector : public testing::Test {
protected:
    TempDir dir;
    // The key lives in this data folder, apart from the store file, and is created there on the
    // first save.
    std::filesystem::path data = dir / "data";
    std::filesystem::path store_path = dir / "phones.dpapi";
    DeviceStore make_store() { return DeviceStore(store_path, std::make_unique<DpapiProtector>(data)); }
};

TEST_F(RealProtector, RoundTripAndIndependentDecryption) {
    std::vector<engine::PairedPhone> phones{phone(1, "Zoë's tablet"), phone(7, "Phone")};
    auto store = make_store();
    ASSERT_TRUE(store.save(phones, 1234));

    const std::string sealed = test::read_file(store_path);
    EXPECT_EQ(sealed.find("Phone"), std::string::npos);
    EXPECT_EQ(sealed.find(base64::encode_url(phones[0].key.span())), std::string::npos);
    struct stat st {};
    ASSERT_EQ(stat((data / "store.key").c_str(), &st), 0);
    // The key file must be readable by its owner only.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    auto loaded = make_store().load();
    ASSERT_TRUE(loaded) << loaded.error().joined();
    ASSERT_EQ(loaded->size(), 2u);
    EXPECT_EQ((*loaded)[0].name, "Zoë's tablet");
    EXPECT_TRUE((*loaded)[1].key == phones[1].key);

    // The layout as read here: four magic bytes, a version byte of 1, a 12-byte nonce, then
    // ciphertext with tag, and the first five bytes as associated data, so changing the header
    // fails decryption.
    auto decrypted = test::python(
        "import sys\n"
        "from cryptography.hazmat.primitives.ciphers.aead import AESGCM\n"
        "blob = open(sys.argv[1], 'rb').read(); key = open(sys.argv[2], 'rb').read()\n"
        "assert blob[:4] == b'QLPR' and blob[4] == 1\n"
        "sys.stdout.write(AESGCM(key).decrypt(blob[5:17], blob[17:], blob[:5]).decode('utf-8'))\n",
        {store_path.string(), (data / "store.key").string()});
    ASSERT_EQ(decrypted.status, 0) << decrypted.err;
    const auto doc = nlohmann::ordered_json::parse(decrypted.out);
    EXPECT_EQ(doc["version"], 1);
    EXPECT_EQ(doc["phones"][1]["key"], base64::encode_url(phones[1].key.span()));
    EXPECT_EQ(doc["phones"][0]["pairedAt"], 1234);
    // ordered_json keeps the written order, so this checks that phoneId is each phone's first
    // field on disk.
    EXPECT_EQ(doc["phones"][0].begin().key(), "phoneId");
}

TEST_F(RealProtector, ChangedByteOrForeignFileIsNotDecryptedNorOverwritten) {
    auto store = make_store();
    ASSERT_TRUE(store.save(std::vector<engine::PairedPhone>{phone(3, "Tab")}, 1));
    std::string sealed = test::read_file(store_path);
    // Flips one bit in the nonce, in the middle of the ciphertext and in the last byte; each must
    // fail authentication.
    for (std::size_t at : {std::size_t{6}, sealed.size() / 2, sealed.size() - 1}) {
        std::string changed = sealed;
        changed[at] = static_cast<char>(changed[at] ^ 0x01);
        test::write_file(store_path, changed);
        auto loaded = make_store().load();
        ASSERT_FALSE(loaded);
        EXPECT_EQ(loaded.error().message(), "can't decrypt the paired-device list");
        // A failed load must not rewrite the file it could not read.
        EXPECT_EQ(test::read_file(store_path), changed);
    }
    // Plain JSON lacks the magic header, so it is refused before any decryption is tried.
    test::write_file(store_path, "{\"version\":1,\"phones\":[]}");
    auto foreign = make_store().load();
    ASSERT_FALSE(foreign);
    EXPECT_EQ(foreign.error().joined(), "can't decrypt the paired-device list: not a protected Quillory file");
}

TEST_F(RealProtector, KeyFileOthersCanReadIsRefused) {
    auto store = make_store();
    ASSERT_TRUE(store.save(std::vector<engine::PairedPhone>{phone(3, "Tab")}, 1));
    // A key readable by others is refused on load, and a save with it fails too.
    ASSERT_EQ(chmod((data / "store.key").c_str(), 0644), 0);
    auto loaded = make_store().load();
    ASSERT_FALSE(loaded);
    EXPECT_NE(loaded.error().joined().find("too open"), std::string::npos) << loaded.error().joined();
    auto saved = make_store().save(std::vector<engine::PairedPhone>{phone(4, "Other")}, 2);
    EXPECT_FALSE(saved);

    ASSERT_EQ(chmod((data / "store.key").c_str(), 0600), 0);
    std::filesystem::remove(data / "store.key");
    auto without_key = make_store().load();
    ASSERT_FALSE(without_key);
    EXPECT_NE(without_key.error().joined().find("is missing"), std::string::npos);
}

// When the key can't read the store, the error says which files to delete
// to start with no paired devices, and doing so works.
TEST_F(RealProtector, AKeyProblemSaysWhatToDelete) {
    const std::string key = (data / "store.key").string();
    const std::string store = store_path.string();
    struct Case {
        const char* name;
        std::function<void()> spoil;
        std::string error;
    };
    const Case cases[] = {
        {"missing key", [&] { std::filesystem::remove(key); },
         "can't decrypt the paired-device list: the key file " + key + " is missing; to start with no paired devices, delete " + store},
        {"another key", [&] { std::filesystem::remove(key); ASSERT_TRUE(make_store().encode({}, 1)); },
         "can't decrypt the paired-device list: the data is invalid (changed, or protected with another key); "
         "to start with no paired devices, delete " + store},
        {"a key cut short", [&] { std::filesystem::resize_file(key, 31); },
         "can't decrypt the paired-device list: " + key + " is not a 32-byte key; to start with no paired devices, delete " +
             store + " and " + key},
        {"a folder in place of the key", [&] { std::filesystem::remove(key); std::filesystem::create_directory(key); },
         "can't decrypt the paired-device list: " + key + " is not a regular file; to start with no paired devices, delete " +
             store + " and " + key},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts without key or store, so the save makes a new key.
        std::filesystem::remove_all(data);
        std::filesystem::remove(store_path);
        ASSERT_TRUE(make_store().save(std::vector<engine::PairedPhone>{phone(3, "Tab")}, 1));
        c.spoil();
        auto loaded = make_store().load();
        ASSERT_FALSE(loaded);
        EXPECT_EQ(loaded.error().joined(), c.error);
        EXPECT_EQ(loaded.error().message(), "can't decrypt the paired-device list");

        // Following the advice: the store starts empty and saves again.
        std::filesystem::remove(store_path);
        // remove_all because in one case the key path is a folder.
        if (c.error.ends_with(" and " + key)) std::filesystem::remove_all(key);
        auto fresh = make_store();
        auto none = fresh.load();
        ASSERT_TRUE(none) << none.error().joined();
        EXPECT_TRUE(none->empty());
        ASSERT_TRUE(fresh.save(std::vector<engine::PairedPhone>{phone(4, "New")}, 2));
        auto again = make_store().load();
        ASSERT_TRUE(again) << again.error().joined();
        EXPECT_EQ(again->at(0).name, "New");
    }
}

// Only what the key is about gets the advice; a store that is not ours keeps its plain error.
TEST_F(RealProtector, OtherFailuresGetNoAdvice) {
    // An empty file is refused by the protector before any key is used, so no advice is appended.
    test::write_file(store_path, "");
    EXPECT_EQ(make_store().load().error().joined(), "can't decrypt the paired-device list: empty file");
}

// The key appears whole or not at all, with no temporary file left beside it.
TEST_F(RealProtector, TheKeyIsWrittenWholeAndKeptByTheFirstWriter) {
    ASSERT_TRUE(make_store().save(std::vector<engine::PairedPhone>{phone(3, "Tab")}, 1));
    const std::string first = test::read_file(data / "store.key");
    EXPECT_EQ(first.size(), 32u);
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(data)) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"store.key"});
    // A second store with the key already on disk must read it rather than make a new one.
    ASSERT_TRUE(make_store().save(std::vector<engine::PairedPhone>{phone(4, "Other")}, 2));
    EXPECT_EQ(test::read_file(data / "store.key"), first) << "an existing key is never replaced";
}

}  // namespace
}  // namespace quillory::store
