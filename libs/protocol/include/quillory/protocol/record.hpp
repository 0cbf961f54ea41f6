#pragma once
// Sealing and opening of encrypted records: AES-256-GCM with the 16-byte
// record header as associated data and a nonce of channel byte and counter.
// The stream accepts records only in exact sequence; datagrams only with a
// counter above the last one accepted.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "quillory/core/secret.hpp"
#include "quillory/protocol/message.hpp"

typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

namespace quillory::record {

using protocol::HandshakeMode;
using protocol::WireError;

enum class Channel : std::uint8_t { Stream = 0, Datagram = 1 };

using Key = Secret<32>;

// A plaintext frame and the session id of the record that carried it.
struct Opened {
    std::vector<std::uint8_t> plaintext;
    SessionId session_id = 0;
};

namespace detail {
struct CtxFree {
    void operator()(EVP_CIPHER_CTX* ctx) const;
};
// One AES-256-GCM key, expanded once; freeing wipes the expanded key and the
// GHASH key.
class Gcm {
public:
    explicit Gcm(std::span<const std::uint8_t, 32> key);
    // Appends ciphertext and tag to `out`.
    void seal(const std::uint8_t nonce[12], std::span<const std::uint8_t> aad, std::span<const std::uint8_t> plaintext,
              std::uint8_t* out);
    // Writes the plaintext (sealed.size() - 16 bytes) to `out`; false when the tag fails.
    bool open(const std::uint8_t nonce[12], std::span<const std::uint8_t> aad, std::span<const std::uint8_t> sealed,
              std::uint8_t* out);

private:
    std::unique_ptr<EVP_CIPHER_CTX, CtxFree> enc_;
    std::unique_ptr<EVP_CIPHER_CTX, CtxFree> dec_;
};
}  // namespace detail

// A key and one counter per channel, both from 0. For sending, the counter is
// that of the next record; for stream receiving, the one the next record must carry.
class RecordCipher {
public:
    explicit RecordCipher(std::span<const std::uint8_t, 32> key);

    // A complete Record frame carrying `plaintext` (one encoded frame), or
    // CounterExhausted when the channel's counter is at its largest value.
    std::expected<std::vector<std::uint8_t>, WireError> seal(SessionId session_id, Channel channel,
                                                             std::span<const std::uint8_t> plaintext);

    // Opens one stream frame: decode errors unchanged, UnexpectedMessage for a
    // frame that is not a Record, AuthFailed for a counter other than the
    // expected one, DecryptFailed for a bad tag. A failure never moves the counter.
    std::expected<Opened, WireError> open(std::span<const std::uint8_t> frame);

    // The same, writing the plaintext into `plaintext` (its capacity reused).
    std::expected<SessionId, WireError> open_into(std::span<const std::uint8_t> frame,
                                                  std::vector<std::uint8_t>& plaintext);

    std::uint64_t counter(Channel channel) const { return counters_[static_cast<int>(channel)]; }
    void set_counter(Channel channel, std::uint64_t value) { counters_[static_cast<int>(channel)] = value; }

private:
    detail::Gcm gcm_;
    std::uint64_t counters_[2] = {0, 0};
};

// The datagram-receiving cipher: counters must rise, gaps are fine.
class DatagramCipher {
public:
    explicit DatagramCipher(std::span<const std::uint8_t, 32> key);

    // Fails without detail (counter not above the last accepted one, bad tag);
    // a failure changes nothing.
    std::optional<Opened> open(const protocol::Record& record);
    std::optional<SessionId> open_into(const protocol::Record& record, std::vector<std::uint8_t>& plaintext);

    std::optional<std::uint64_t> last_counter() const { return last_; }

private:
    detail::Gcm gcm_;
    std::optional<std::uint64_t> last_;
};

// A connection's three ciphers, built once the handshake verifies.
struct SessionCiphers {
    DatagramCipher datagram_receiving;  // session keys 0..31
    PhoneId phone_id{};
    RecordCipher sending;           // session keys 32..63
    RecordCipher stream_receiving;  // session keys 0..31
    HandshakeMode mode = HandshakeMode::Connect;
    std::optional<Key> pairing_key;

    static SessionCiphers create(const Secret<64>& session_keys, const PhoneId& phone_id, HandshakeMode mode,
                                 std::optional<Key> pairing_key);
};

// The 12-byte nonce of a record: channel, three zeros, counter little-endian.
std::array<std::uint8_t, 12> nonce(Channel channel, std::uint64_t counter);

}  // namespace quillory::record
