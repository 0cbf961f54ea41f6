#pragma once
// The data protection of the paired-device store: only this user on this
// machine can read the protected bytes back.
//
// Windows: CryptProtectData / CryptUnprotectData for the signed-in user.
// POSIX: AES-256-GCM (OpenSSL) under a 32-byte key kept in the file
// "store.key" in the data folder, created with mode 0600. A key file that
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
#include <span>
#include <vector>

#include "quillory/core/error.hpp"
#include "quillory/core/secret.hpp"

namespace quillory::store {

class Protector {
public:
    virtual ~Protector() = default;
    virtual Result<std::vector<std::uint8_t>> protect(std::span<const std::uint8_t> plain) = 0;
    // Empty input fails with "empty file".
    virtual Result<SecretBytes> unprotect(std::span<const std::uint8_t> protected_bytes) = 0;
};

class DpapiProtector final : public Protector {
public:
    // `key_dir`: where the POSIX key file lives (the data folder); unused on Windows.
    explicit DpapiProtector(std::filesystem::path key_dir);
    Result<std::vector<std::uint8_t>> protect(std::span<const std::uint8_t> plain) override;
    Result<SecretBytes> unprotect(std::span<const std::uint8_t> protected_bytes) override;

    std::filesystem::path key_file() const { return key_dir_ / "store.key"; }

private:
    std::filesystem::path key_dir_;
};

inline constexpr std::uint8_t protected_magic[4] = {'Q', 'L', 'P', 'R'};
inline constexpr std::uint8_t protected_version = 1;
inline constexpr std::size_t nonce_size = 12;
inline constexpr std::size_t tag_size = 16;
inline constexpr std::size_t header_size = sizeof protected_magic + 1;

}  // namespace quillory::store
