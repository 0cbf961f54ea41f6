// The store's protection by the system for the signed-in user.
#include <windows.h>
#include <dpapi.h>

#include <cstring>

#include "storage/protector.hpp"

namespace quillory::store {

namespace {

// The system's output buffer: copied out by the caller, then wiped and freed.
struct SystemBlob {
    DATA_BLOB blob{};
    ~SystemBlob() {
        if (blob.pbData) {
            SecureZeroMemory(blob.pbData, blob.cbData);
            LocalFree(blob.pbData);
        }
    }
};

DATA_BLOB input(std::span<const std::uint8_t> bytes) {
    return DATA_BLOB{static_cast<DWORD>(bytes.size()), const_cast<BYTE*>(bytes.data())};
}

}  // namespace

DpapiProtector::DpapiProtector(std::filesystem::path key_dir) : key_dir_(std::move(key_dir)) {}

Result<std::vector<std::uint8_t>> DpapiProtector::protect(std::span<const std::uint8_t> plain) {
    DATA_BLOB in = input(plain);
    SystemBlob out;
    if (!CryptProtectData(&in, L"Quillory paired phones", nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out.blob)) {
        return fail(last_os_error());
    }
    return std::vector<std::uint8_t>(out.blob.pbData, out.blob.pbData + out.blob.cbData);
}

Result<SecretBytes> DpapiProtector::unprotect(std::span<const std::uint8_t> protected_bytes) {
    if (protected_bytes.empty()) return fail("empty file");
    DATA_BLOB in = input(protected_bytes);
    SystemBlob out;
    if (!CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out.blob)) {
        return fail(last_os_error());
    }
    SecretBytes plain(out.blob.cbData);
    if (out.blob.cbData) std::memcpy(plain.data(), out.blob.pbData, out.blob.cbData);
    return plain;
}

// The system keeps the key with the user's profile.
std::optional<std::filesystem::path> DpapiProtector::key_file() const { return std::nullopt; }

}  // namespace quillory::store
