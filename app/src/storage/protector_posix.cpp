/*
 * Implements the POSIX side of `DpapiProtector` as AES-256-GCM under a 32-byte key kept in
 * "store.key" inside `key_dir_`. `protect` loads the key, or creates it on first use, then fills
 * one buffer with the magic, the version, a fresh random nonce, the ciphertext and the tag, with
 * the 5 header bytes authenticated as additional data. `unprotect` checks the length and the
 * header before it touches the key, and never creates one. A tag failure comes back as
 * `KeyFault::Mismatch`. Key bytes are held in `Secret<32>`, and temporary buffers are wiped once
 * they are copied.
 */
#include <unistd.h>

#include <openssl/evp.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "quillory/core/random.hpp"
#include "storage/files.hpp"
#include "storage/protector.hpp"

namespace quillory::store {

namespace {

// The key's file name inside `key_dir_`, used by `protect`, `unprotect` and `key_file` alike.
constexpr const char* key_name = "store.key";

// Frees the EVP context on every return path, including a failure partway through a chained
// init/update/final sequence.
struct CipherFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherFree>;

// A key file that isn't one: the user has to act (delete or fix it).
std::unexpected<Error> invalid_key(std::string message) {
    return std::unexpected(Error(std::move(message), KeyFault::Invalid));
}

// With `max_size` 32, a larger file comes back as TooLarge and becomes `KeyFault::Invalid`. A
// shorter file is read in full and refused by the size check below. Any other read error is passed
// through unchanged.
Result<Secret<32>> read_key(const std::filesystem::path& path) {
    auto read = files::read_regular_file(path, {.max_size = 32, .what = "a key", .private_key = true});
    if (!read) {
        if (read.error().code() == files::ReadFault::NotRegular) {
            return invalid_key(fmt::format("{} is not a regular file", path.string()));
        }
        if (read.error().code() == files::ReadFault::TooLarge) {
            return invalid_key(fmt::format("{} is not a 32-byte key", path.string()));
        }
        return std::unexpected(read.error());
    }
    // An empty optional here means the file does not exist, which is the one case reported as
    // `KeyFault::Missing`.
    if (!*read) return fail(Error(fmt::format("the key file {} is missing", path.string()), KeyFault::Missing));
    std::vector<std::uint8_t>& bytes = **read;
    // Wiped before the refusal, because a wrong-sized file may still hold part of a key.
    if (bytes.size() != 32) {
        secure_wipe(bytes.data(), bytes.size());
        return invalid_key(fmt::format("{} is not a 32-byte key", path.string()));
    }
    Secret<32> key = Secret<32>::from(bytes);
    // Once the bytes are copied into the `Secret`, the read buffer is overwritten, so the key
    // lives only in the returned value.
    secure_wipe(bytes.data(), bytes.size());
    return key;
}

// The key, made on first use. It only ever appears whole: a full disk or a
// crash while it is written leaves no key file, and two processes racing
// keep the first one's key.
Result<Secret<32>> read_or_create_key(const std::filesystem::path& path) {
    // Creation is tried only on a definite ENOENT. Any other outcome of `access` goes to
    // `read_key`, which reports that file's actual problem.
    if (access(path.c_str(), F_OK) == 0 || errno != ENOENT) return read_key(path);
    Secret<32> key;
    random::fill(key.span());
    if (auto created = files::create_file(path, key.span()); !created) {
        // `file_exists` means another process created the key between the check and `create_file`.
        // Reading that file back keeps the first process's key, so both processes use the same
        // one.
        if (created.error().code() == std::errc::file_exists) return read_key(path);
        return std::unexpected(created.error());
    }
    return key;
}

Error openssl_error(const char* what) { return Error(fmt::format("AES-256-GCM {} failed", what)); }

}  // namespace

DpapiProtector::DpapiProtector(std::filesystem::path key_dir) : key_dir_(std::move(key_dir)) {}

std::optional<std::filesystem::path> DpapiProtector::key_file() const { return key_dir_ / key_name; }

Result<std::vector<std::uint8_t>> DpapiProtector::protect(std::span<const std::uint8_t> plain) {
    auto key = read_or_create_key(key_dir_ / key_name);
    if (!key) return std::unexpected(key.error());

    // Sized for the whole layout at once. For example, 10 plain bytes give 5 + 12 + 10 + 16 = 43
    // output bytes.
    std::vector<std::uint8_t> out(header_size + nonce_size + plain.size() + tag_size);
    std::memcpy(out.data(), protected_magic, sizeof protected_magic);
    out[4] = protected_version;
    std::uint8_t* nonce = out.data() + header_size;
    // A new nonce on every call, since GCM must never reuse a nonce under the same key.
    random::fill(std::span(nonce, nonce_size));
    std::uint8_t* cipher = nonce + nonce_size;

    CipherCtx ctx(EVP_CIPHER_CTX_new());
    int len = 0;
    // The first update, with a null output, feeds the 5 header bytes as additional data, so a
    // changed magic or version also fails the tag. After the second update `len` equals
    // `plain.size()`. GCM's Final adds no bytes. The tag is written right after the ciphertext.
    if (!ctx || !EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key->data(), nonce) ||
        !EVP_EncryptUpdate(ctx.get(), nullptr, &len, out.data(), static_cast<int>(header_size)) ||
        !EVP_EncryptUpdate(ctx.get(), cipher, &len, plain.data(), static_cast<int>(plain.size())) ||
        !EVP_EncryptFinal_ex(ctx.get(), cipher + len, &len) ||
        !EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, tag_size, cipher + plain.size())) {
        return fail(openssl_error("encryption"));
    }
    return out;
}

Result<SecretBytes> DpapiProtector::unprotect(std::span<const std::uint8_t> data) {
    // Empty input gets its own message before the length check.
    if (data.empty()) return fail("empty file");
    // The shortest valid input is 5 + 12 + 16 = 33 bytes, which holds an empty plaintext.
    if (data.size() < header_size + nonce_size + tag_size ||
        std::memcmp(data.data(), protected_magic, sizeof protected_magic) != 0) {
        return fail("not a protected Quillory file");
    }
    if (data[4] != protected_version) return fail(fmt::format("unknown protection format {}", data[4]));
    // Uses `read_key`, not `read_or_create_key`, so decryption never creates a key. A missing key
    // file surfaces as `KeyFault::Missing`.
    auto key = read_key(key_dir_ / key_name);
    if (!key) return std::unexpected(key.error());

    const std::uint8_t* nonce = data.data() + header_size;
    const std::size_t cipher_len = data.size() - header_size - nonce_size - tag_size;
    const std::uint8_t* cipher = nonce + nonce_size;
    std::uint8_t tag[tag_size];
    // Copied into a local array because setting the tag takes a non-const pointer.
    std::memcpy(tag, cipher + cipher_len, tag_size);

    SecretBytes plain(cipher_len);
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    int len = 0;
    if (!ctx || !EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key->data(), nonce) ||
        !EVP_DecryptUpdate(ctx.get(), nullptr, &len, data.data(), static_cast<int>(header_size)) ||
        !EVP_DecryptUpdate(ctx.get(), plain.data(), &len, cipher, static_cast<int>(cipher_len)) ||
        !EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, tag_size, tag)) {
        return fail(openssl_error("decryption"));
    }
    // Only Final verifies the tag. A failure means either the bytes changed or a different key
    // sealed them, and the store turns this into a remedy.
    if (EVP_DecryptFinal_ex(ctx.get(), plain.data() + len, &len) != 1) {
        return fail(Error("the data is invalid (changed, or protected with another key)", KeyFault::Mismatch));
    }
    return plain;
}

}  // namespace quillory::store
