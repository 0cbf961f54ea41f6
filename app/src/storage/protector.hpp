#pragma once
// The data protection of the paired-device store: only this user on this
// machine can read the protected bytes back.
//
// Windows: CryptProtectData / CryptUnprotectData for the signed-in user.
// POSIX: AES-256-GCM (OpenSSL) under a 32-byte key kept in the file
// "store.key" in the data folder, created with mode 0600 through a temporary
// file that is renamed into place once it is on disk. A key file that
// another user owns, that others may read or write, or that is not exactly
// 32 bytes is refused, as ssh refuses such key files. Protected bytes:
//
//   offset  size  content
//   0       4     magic "QLPR"
//   4       1     format version, 1
//   5       12    random nonce (a fresh one for every protect)
//   17      n     ciphertext of the n plain bytes
//   17+n    16    GCM tag; the first 5 bytes are the additional data
//
// A changed byte anywhere fails the tag check.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <system_error>
#include <vector>

#include "quillory/core/error.hpp"
#include "quillory/core/secret.hpp"

namespace quillory::store {

// Why the protected bytes could not be read with the key, carried as the
// error's code so the store can tell the user what to do.
enum class KeyFault { Missing = 1, Invalid, Mismatch };
const std::error_category& key_fault_category();
inline std::error_code make_error_code(KeyFault fault) { return {static_cast<int>(fault), key_fault_category()}; }

class Protector {
public:
    virtual ~Protector() = default;
    virtual Result<std::vector<std::uint8_t>> protect(std::span<const std::uint8_t> plain) = 0;
    // Empty input fails with "empty file". Failures that come from the key
    // carry a `KeyFault` code.
    virtual Result<SecretBytes> unprotect(std::span<const std::uint8_t> protected_bytes) = 0;
    // The file holding the key, where there is one.
    virtual std::optional<std::filesystem::path> key_file() const { return std::nullopt; }
};

class DpapiProtector final : public Protector {
public:
    // `key_dir`: where the POSIX key file lives (the data folder); unused on Windows.
    explicit DpapiProtector(std::filesystem::path key_dir);
    Result<std::vector<std::uint8_t>> protect(std::span<const std::uint8_t> plain) override;
    Result<SecretBytes> unprotect(std::span<const std::uint8_t> protected_bytes) override;
    std::optional<std::filesystem::path> key_file() const override;

private:
    std::filesystem::path key_dir_;
};

inline constexpr std::uint8_t protected_magic[4] = {'Q', 'L', 'P', 'R'};
inline constexpr std::uint8_t protected_version = 1;
inline constexpr std::size_t nonce_size = 12;
inline constexpr std::size_t tag_size = 16;
inline constexpr std::size_t header_size = sizeof protected_magic + 1;

}  // namespace quillory::store

template <>
struct std::is_error_code_enum<quillory::store::KeyFault> : std::true_type {};
