// The Windows halves of the start-up seams, checked against the system's
// own answers: known folders against the environment Windows sets, the data
// protection against CryptUnprotectData called here, and the instance key
// with the system's case mapping.
#include <windows.h>
#include <dpapi.h>
#include <sddl.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "phones.hpp"
#include "quillory/core/base64.hpp"
#include "quillory/core/win32.hpp"
#include "storage/config.hpp"
#include "storage/dirs.hpp"
#include "storage/instance.hpp"
#include "storage/protector.hpp"
#include "storage/store.hpp"
#include "test_files.hpp"

namespace quillory {
namespace {

namespace fs = std::filesystem;

fs::path from_environment(const char* name) {
    const char* value = std::getenv(name);
    return value ? fs::path(value) : fs::path();
}

TEST(DirsWindows, KnownFoldersAreTheUsersOwn) {
    auto known = dirs::known_folders();
    ASSERT_TRUE(known) << known.error().joined();
    EXPECT_EQ(known->profile, from_environment("USERPROFILE"));
    EXPECT_EQ(known->roaming, from_environment("APPDATA"));
    EXPECT_EQ(known->local, from_environment("LOCALAPPDATA"));
    EXPECT_FALSE(dirs::package_local_base(known->local)) << "not a packaged process";
    EXPECT_FALSE(app::is_packaged());

    auto resolved = dirs::AppDirs::resolve(std::nullopt);
    ASSERT_TRUE(resolved) << resolved.error().joined();
    EXPECT_EQ(resolved->config_dir, from_environment("APPDATA") / "quillory");
    EXPECT_EQ(resolved->data_dir, from_environment("LOCALAPPDATA") / "quillory");
    EXPECT_TRUE(fs::is_directory(resolved->config_dir));
}

// Settings written by hand have no PC id yet: the first start adds one, by
// replacing the file it has just read.
TEST(ConfigWindows, FirstStartSavesAPcIdIntoSettingsWrittenByHand) {
    test::TempDir dir;
    test::write_file(dir.path() / "config.toml", "port = 5555\nmdns = false\n");
    auto first = config::AppConfig::load(dir.path());
    ASSERT_TRUE(first) << first.error().joined();
    EXPECT_EQ(first->port, 5555);
    ASSERT_FALSE(first->pc_id.empty());
    EXPECT_NE(test::read_file(dir.path() / "config.toml").find("\"" + first->pc_id + "\""), std::string::npos);
    auto again = config::AppConfig::load(dir.path());
    ASSERT_TRUE(again) << again.error().joined();
    EXPECT_EQ(again->pc_id, first->pc_id);
    EXPECT_EQ(again->port, 5555);
}

// A configuration folder and an adb path with letters outside the ANSI
// code page: the file holds them as UTF-8, and they come back unchanged
// however often the settings are saved and loaded.
TEST(ConfigWindows, PathsBeyondTheCodePageRoundTrip) {
    test::TempDir dir;
    const fs::path folder = dir.path() / L"Jos\u00e9 \u6d4b\u8bd5";
    fs::create_directories(folder);
    const std::wstring adb = L"C:\\Users\\Jos\u00e9\\\u6d4b\u8bd5\\platform-tools\\adb.exe";
    auto config = config::AppConfig::load(folder);
    ASSERT_TRUE(config) << config.error().joined();
    config->adb_path = fs::path(adb);
    for (int round = 0; round < 3; ++round) {
        ASSERT_TRUE(config->save(folder / "config.toml"));
        EXPECT_NE(test::read_file(folder / "config.toml")
                      .find("adb-path = 'C:\\Users\\Jos\xc3\xa9\\\xe6\xb5\x8b\xe8\xaf\x95\\platform-tools\\adb.exe'\n"),
                  std::string::npos)
            << test::read_file(folder / "config.toml");
        config = config::AppConfig::load(folder);
        ASSERT_TRUE(config) << config.error().joined();
        ASSERT_TRUE(config->adb_path);
        EXPECT_EQ(config->adb_path->native(), adb) << round;
    }
    // A path that is no text (half a surrogate pair) is refused, not changed.
    config->adb_path = fs::path(std::wstring(L"C:\\bad\xd800.exe"));
    const auto refused = config->save(folder / "config.toml");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().joined(), "path contains invalid UTF-8 characters");
}

// A named pipe in place of a file (a --config-dir of \\.\pipe\ makes one
// the settings file): its reads wait for its server, so it is refused
// before any, by what GetFileType says it is.
TEST(FilesWindows, APipeGivenAsAFileIsRefused) {
    struct Pipe {
        HANDLE handle;
        explicit Pipe(const std::wstring& name)
            : handle(CreateNamedPipeW(name.c_str(), PIPE_ACCESS_OUTBOUND, PIPE_TYPE_BYTE | PIPE_WAIT,
                                      PIPE_UNLIMITED_INSTANCES, 0, 0, 0, nullptr)) {}
        ~Pipe() { CloseHandle(handle); }
    };
    const std::wstring store_name = L"\\\\.\\pipe\\quillory-test-" + std::to_wstring(GetCurrentProcessId()) + L"-phones.dpapi";
    const Pipe store_pipe(store_name);
    ASSERT_NE(store_pipe.handle, INVALID_HANDLE_VALUE) << GetLastError();
    test::TempDir dir;
    auto phones = store::DeviceStore(fs::path(store_name), std::make_unique<store::DpapiProtector>(dir.path())).load();
    ASSERT_FALSE(phones);
    EXPECT_EQ(phones.error().joined(), "reading " + win32::narrow(store_name) + ": not a regular file but a pipe");

    const Pipe settings_pipe(L"\\\\.\\pipe\\config.toml");
    ASSERT_NE(settings_pipe.handle, INVALID_HANDLE_VALUE) << GetLastError();
    auto settings = config::AppConfig::load(fs::path(L"\\\\.\\pipe\\"));
    ASSERT_FALSE(settings);
    EXPECT_EQ(settings.error().joined(), "reading \\\\.\\pipe\\config.toml: not a regular file but a pipe");
}

TEST(InstanceWindows, KeyFoldsCaseAsWindowsDoesAndNamesAreSessionLocal) {
    const auto folded = instance::native_folder_case();
    EXPECT_EQ(folded, instance::FolderCase::Fold);
    EXPECT_EQ(instance::key_of_text("C:\\Users\\Demo\\AppData\\Roaming\\quillory", folded), "103dcabd9db80fc2");
    EXPECT_EQ(instance::key_of_text("c:\\users\\demo\\appdata\\roaming\\quillory", folded), "103dcabd9db80fc2");
    EXPECT_EQ(instance::key_of_text("D:\\Donn\xc3\xa9" "es\\\xc3\x89T\xc3\x89", folded),
              instance::key_of_text("d:\\donn\xc3\xa9" "es\\\xc3\xa9t\xc3\xa9", folded));
    EXPECT_EQ(instance::object_name("103dcabd9db80fc2", "instance"), "Local\\quillory-103dcabd9db80fc2-instance");

    // One folder written in two cases is one instance.
    test::TempDir dir;
    auto upper = fs::path(dir.path().string() + "\\Cfg");
    fs::create_directories(upper);
    auto first = instance::acquire(upper, instance::Mode::Console, std::nullopt);
    ASSERT_TRUE(std::holds_alternative<instance::InstanceGuard>(first));
    EXPECT_TRUE(std::holds_alternative<instance::AlreadyRunning>(
        instance::acquire(fs::path(dir.path().string() + "\\cfg"), instance::Mode::Console, std::nullopt)));
}

// Kernel objects of another owner, as those of an instance running as
// administrator are to an ordinary start (`sddl` says who may do what).
struct Foreign {
    HANDLE handle = nullptr;
    Foreign(const std::wstring& name, const wchar_t* sddl, bool event) {
        PSECURITY_DESCRIPTOR sd = nullptr;
        EXPECT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &sd, nullptr));
        SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
        handle = event ? CreateEventW(&sa, FALSE, FALSE, name.c_str()) : CreateMutexW(&sa, FALSE, name.c_str());
        EXPECT_NE(handle, nullptr);
        LocalFree(sd);
    }
    ~Foreign() { CloseHandle(handle); }
};

// The running instance's mutex refuses us full access, or any access (it
// runs elevated): it still counts as running, so no second instance shares
// the folder. Its window can't be signalled then, which is said.
TEST(InstanceWindows, AMutexThatRefusesUsIsARunningInstance) {
    const wchar_t* only_system = L"O:SYD:(A;;GA;;;SY)";
    const wchar_t* everyone_may_wait = L"O:SYD:(A;;GA;;;SY)(A;;0x100000;;;WD)";
    for (const wchar_t* sddl : {only_system, everyone_may_wait}) {
        SCOPED_TRACE(win32::narrow(sddl));
        test::TempDir dir;
        const std::string key = instance::instance_key(dir.path());
        const Foreign mutex(win32::wide(instance::object_name(key, "instance")), sddl, false);
        const Foreign show(win32::wide(instance::object_name(key, "show")), only_system, true);
        ASSERT_EQ(CreateMutexW(nullptr, FALSE, win32::wide(instance::object_name(key, "instance")).c_str()), nullptr);
        ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED)) << "the system refuses the stand-in";

        auto minimized = instance::acquire(dir.path(), instance::Mode::Window, std::nullopt);
        EXPECT_TRUE(std::holds_alternative<instance::AlreadyRunning>(minimized));
        auto shown = instance::acquire(dir.path(), instance::Mode::Window, instance::Signal::Show);
        const auto* running = std::get_if<instance::AlreadyRunning>(&shown);
        ASSERT_NE(running, nullptr);
        ASSERT_EQ(running->warnings.size(), 1u);
        EXPECT_TRUE(running->warnings[0].starts_with("can't reach the running Quillory: ")) << running->warnings[0];
        EXPECT_TRUE(instance::held_elsewhere(dir.path()));
    }
}

using test::phone;

// What the system itself makes of the file, without our code.
std::optional<std::pair<std::string, std::wstring>> system_unprotect(const std::string& sealed) {
    DATA_BLOB in{static_cast<DWORD>(sealed.size()), reinterpret_cast<BYTE*>(const_cast<char*>(sealed.data()))};
    DATA_BLOB out{};
    LPWSTR description = nullptr;
    if (!CryptUnprotectData(&in, &description, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)) return std::nullopt;
    std::pair<std::string, std::wstring> result{std::string(reinterpret_cast<char*>(out.pbData), out.cbData),
                                                description ? description : L""};
    LocalFree(out.pbData);
    LocalFree(description);
    return result;
}

TEST(ProtectorWindows, StoreRoundTripReadableByTheSystemAlone) {
    test::TempDir dir;
    const auto path = dir / "phones.dpapi";
    store::DeviceStore saved(path, std::make_unique<store::DpapiProtector>(dir.path()));
    const std::vector<engine::PairedPhone> phones{phone(1, "Zo\xc3\xab's tablet"), phone(7, "Phone")};
    ASSERT_TRUE(saved.save(phones, 1234));
    EXPECT_FALSE(fs::exists(dir / "store.key")) << "the system keeps the key";

    const std::string sealed = test::read_file(path);
    EXPECT_EQ(sealed.find("Phone"), std::string::npos);
    const auto plain = system_unprotect(sealed);
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->second, L"Quillory paired phones");
    const auto doc = nlohmann::ordered_json::parse(plain->first);
    EXPECT_EQ(doc["version"], 1);
    EXPECT_EQ(doc["phones"][1]["key"], base64::encode_url(phones[1].key.span()));
    EXPECT_EQ(doc["phones"][0]["name"], "Zo\xc3\xab's tablet");

    store::DeviceStore loaded(path, std::make_unique<store::DpapiProtector>(dir.path()));
    auto back = loaded.load();
    ASSERT_TRUE(back) << back.error().joined();
    ASSERT_EQ(back->size(), 2u);
    EXPECT_EQ((*back)[0].name, "Zo\xc3\xab's tablet");
    EXPECT_TRUE((*back)[1].key == phones[1].key);
}

// Damaged by truncation: the system's own check then always refuses it.
TEST(ProtectorWindows, DamagedOrEmptyFilesAreNotDecrypted) {
    test::TempDir dir;
    const auto path = dir / "phones.dpapi";
    store::DeviceStore store(path, std::make_unique<store::DpapiProtector>(dir.path()));
    ASSERT_TRUE(store.save(std::vector<engine::PairedPhone>{phone(3, "Tab")}, 1));
    const std::string sealed = test::read_file(path);
    for (const std::size_t keep : {sealed.size() - 1, sealed.size() / 2, std::size_t{10}}) {
        test::write_file(path, sealed.substr(0, keep));
        auto r = store::DeviceStore(path, std::make_unique<store::DpapiProtector>(dir.path())).load();
        ASSERT_FALSE(r) << keep;
        EXPECT_EQ(r.error().chain().front(), "can't decrypt the paired-device list") << keep;
        EXPECT_TRUE(r.error().code()) << "the system's error: " << r.error().joined();
    }
    test::write_file(path, "");
    auto empty = store::DeviceStore(path, std::make_unique<store::DpapiProtector>(dir.path())).load();
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().joined(), "can't decrypt the paired-device list: empty file");
}

}  // namespace
}  // namespace quillory
