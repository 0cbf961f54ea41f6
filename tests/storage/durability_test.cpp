// The store's key file under a full disk and a process killed between the
// steps of writing it: afterwards the key is whole or absent, and the paired
// devices can be saved and read back.

#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "child_process.hpp"
#include "storage/protector.hpp"
#include "storage/store.hpp"

namespace quillory::store {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using ::testing::HasSubstr;

std::vector<engine::PairedPhone> two_phones() {
    std::vector<engine::PairedPhone> phones(2);
    for (std::size_t i = 0; i < phones.size(); ++i) {
        phones[i].name = i == 0 ? "Tab" : "Phone";
        phones[i].id.fill(static_cast<std::uint8_t>(i + 1));
        phones[i].key[0] = static_cast<std::uint8_t>(0xA0 + i);
    }
    return phones;
}

std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// A file system of `size` mounted at `at` while the test runs (this binary
// has a mount namespace of its own).
class SmallDisk {
public:
    SmallDisk(fs::path at, const std::string& size) : at_(std::move(at)) {
        fs::create_directories(at_);
        mounted_ = ::mount("tmpfs", at_.c_str(), "tmpfs", 0, ("size=" + size + ",mode=0700").c_str()) == 0;
    }
    ~SmallDisk() {
        if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
    }
    bool mounted() const { return mounted_; }
    // Takes every free byte with one file.
    void fill() {
        std::ofstream filler(at_ / "filler", std::ios::binary);
        const std::string block(4096, 'x');
        while (filler.write(block.data(), block.size())) filler.flush();
    }
    void free_space() { fs::remove(at_ / "filler"); }

private:
    fs::path at_;
    bool mounted_ = false;
};

TEST(StoreKeyFile, AFullDiskLeavesNoKeyAndTheNextSaveWorks) {
    TempDir dir;
    SmallDisk disk(dir / "data", "64k");
    ASSERT_TRUE(disk.mounted());
    auto make_store = [&] { return DeviceStore(dir / "cfg" / "phones.dpapi", std::make_unique<DpapiProtector>(dir / "data")); };

    disk.fill();
    auto store = make_store();
    auto failed = store.save(two_phones(), 1);
    ASSERT_FALSE(failed);
    EXPECT_THAT(failed.error().joined(), HasSubstr("No space left on device"));
    EXPECT_EQ(names_in(dir / "data"), std::vector<std::string>{"filler"}) << "no key and no temporary file";
    EXPECT_FALSE(fs::exists(dir / "cfg" / "phones.dpapi"));

    disk.free_space();
    ASSERT_TRUE(store.save(two_phones(), 1));
    auto loaded = make_store().load();
    ASSERT_TRUE(loaded) << loaded.error().joined();
    ASSERT_EQ(loaded->size(), 2u);
    EXPECT_EQ(loaded->at(1).name, "Phone");
    EXPECT_EQ(fs::file_size(dir / "data" / "store.key"), 32u);
}

// The real writer process, stopped with SIGKILL by strace at the n-th call of
// each system call that writes, flushes or places the key and the store. After
// each kill, the key is whole or absent, a store that exists reads back, and
// the next save (a new process) works.
TEST(StoreKeyFile, AProcessKilledBetweenTheStepsLeavesAWholeKeyOrNone) {
    int kills = 0;
    for (const std::string call : {"write", "fsync", "renameat2", "link", "rename"}) {
        for (int nth = 1;; ++nth) {
            SCOPED_TRACE(call + " #" + std::to_string(nth));
            ASSERT_LT(nth, 20);
            TempDir dir;
            const fs::path store = dir / "cfg" / "phones.dpapi";
            const fs::path data = dir / "data";
            // LeakSanitizer can't run under a tracer.
            auto r = test::run({"/usr/bin/strace", "-qq", "-o", "/dev/null", "-e", "trace=" + call, "-e",
                                "inject=" + call + ":signal=KILL:when=" + std::to_string(nth), STORE_WRITER_BINARY,
                                store.string(), data.string()},
                               {"ASAN_OPTIONS=detect_leaks=0"});
            if (r.status == 0) break;  // the writer got through: no more calls of this kind
            ASSERT_EQ(r.status, 128 + SIGKILL) << r.err;
            ++kills;

            const fs::path key = data / "store.key";
            if (fs::exists(key)) {
                EXPECT_EQ(fs::file_size(key), 32u) << "a key file is always whole";
            }
            if (fs::exists(store)) {
                auto loaded = DeviceStore(store, std::make_unique<DpapiProtector>(data)).load();
                ASSERT_TRUE(loaded) << loaded.error().joined();
                EXPECT_EQ(loaded->size(), 2u);
            }
            auto again = test::run({STORE_WRITER_BINARY, store.string(), data.string()});
            ASSERT_EQ(again.status, 0) << again.err;
            auto loaded = DeviceStore(store, std::make_unique<DpapiProtector>(data)).load();
            ASSERT_TRUE(loaded) << loaded.error().joined();
            EXPECT_EQ(loaded->size(), 2u);
        }
    }
    // At least the two writes, four flushes and two renames were each cut once
    // (the sanitizer's runtime makes a few writes of its own as well).
    EXPECT_GE(kills, 8);
}

}  // namespace
}  // namespace quillory::store
