/*
 * Seals and opens protocol records with AES-256-GCM. Each record is a 16-byte header ('Q', 'L',
 * protocol version, the Record type, a little-endian session id and a 64-bit counter), followed by
 * the ciphertext and a 16-byte tag. The header serves as associated data, and the nonce is built
 * from the channel and the same counter. RecordCipher seals with a separate counter per channel
 * and opens stream frames only in exact counter order. DatagramCipher accepts only strictly
 * increasing counters, which tolerates gaps. SessionCiphers splits one 64-byte secret into a
 * sending key and a receiving key.
 */
#include "quillory/protocol/record.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include <openssl/evp.h>

#include "quillory/protocol/codec.hpp"

namespace quillory::record {
namespace {

using protocol::WireErrorKind;

WireError error(WireErrorKind kind) { return WireError{kind, {}, {}}; }

// Set-up and encryption failures abort the process instead of returning, so callers never see a
// half-sealed record.
[[noreturn]] void fatal(const char* what) {
    std::fprintf(stderr, "%s\n", what);
    std::abort();
}

void header(std::uint8_t* out, SessionId session_id, std::uint64_t counter) {
    out[0] = 'Q';
    out[1] = 'L';
    out[2] = protocol::protocol_version;
    out[3] = static_cast<std::uint8_t>(protocol::MessageType::Record);
    for (int i = 0; i < 4; ++i) out[4 + i] = static_cast<std::uint8_t>(session_id >> (8 * i));
    for (int i = 0; i < 8; ++i) out[8 + i] = static_cast<std::uint8_t>(counter >> (8 * i));
}

// Reads n bytes as little-endian; for example, bytes 01 02 give 0x0201.
std::uint64_t le(const std::uint8_t* p, int n) {
    std::uint64_t v = 0;
    for (int i = 0; i < n; ++i) v |= static_cast<std::uint64_t>(p[i]) << (8 * i);
    return v;
}

// The key is installed once with no IV. seal and open later pass a null cipher and key with each
// new nonce, so the key schedule is reused for every record.
EVP_CIPHER_CTX* make_ctx(std::span<const std::uint8_t, 32> key, bool encrypt) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    if (!ctx || EVP_CipherInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), nullptr, encrypt ? 1 : 0) != 1)
        fatal("AES-256-GCM set-up failed");
    return ctx;
}

}  // namespace

namespace detail {

void CtxFree::operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }

// Two contexts keep encryption and decryption state apart on the same key.
Gcm::Gcm(std::span<const std::uint8_t, 32> key) : enc_(make_ctx(key, true)), dec_(make_ctx(key, false)) {}

// `out` must hold plaintext.size() + 16 bytes, because the tag is written directly after the
// ciphertext. An empty plaintext skips the data update and yields a tag-only record.
void Gcm::seal(const std::uint8_t nonce[12], std::span<const std::uint8_t> aad, std::span<const std::uint8_t> plaintext,
               std::uint8_t* out) {
    EVP_CIPHER_CTX* ctx = enc_.get();
    int len = 0;
    const bool ok = EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce) == 1 &&
                    EVP_EncryptUpdate(ctx, nullptr, &len, aad.data(), static_cast<int>(aad.size())) == 1 &&
                    (plaintext.empty() ||
                     EVP_EncryptUpdate(ctx, out, &len, plaintext.data(), static_cast<int>(plaintext.size())) == 1) &&
                    EVP_EncryptFinal_ex(ctx, out + plaintext.size(), &len) == 1 &&
                    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, out + plaintext.size()) == 1;
    if (!ok) fatal("AES-256-GCM encryption failed");
}

bool Gcm::open(const std::uint8_t nonce[12], std::span<const std::uint8_t> aad, std::span<const std::uint8_t> sealed,
               std::uint8_t* out) {
    // Input shorter than a tag cannot be split into ciphertext and tag.
    if (sealed.size() < protocol::record_tag_size) return false;
    EVP_CIPHER_CTX* ctx = dec_.get();
    const std::size_t n = sealed.size() - protocol::record_tag_size;
    int len = 0;
    std::uint8_t tag[16];
    // The tag is copied out before decryption so it can be set on the context ahead of the final
    // check.
    std::memcpy(tag, sealed.data() + n, 16);
    if (EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce) != 1 ||
        EVP_DecryptUpdate(ctx, nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1 ||
        (n > 0 && EVP_DecryptUpdate(ctx, out, &len, sealed.data(), static_cast<int>(n)) != 1) ||
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, tag) != 1)
        return false;
    std::uint8_t end[16];
    if (EVP_DecryptFinal_ex(ctx, end, &len) != 1) {
        // Unverified plaintext is never handed out.
        secure_wipe(out, n);
        return false;
    }
    return true;
}

}  // namespace detail

// Byte 0 holds the channel, bytes 1 to 3 stay zero, and bytes 4 to 11 hold the counter in
// little-endian order. For example, channel 1 with counter 5 gives 01 00 00 00 05 00 00 00 00 00
// 00 00.
std::array<std::uint8_t, 12> nonce(Channel channel, std::uint64_t counter) {
    std::array<std::uint8_t, 12> n{};
    n[0] = static_cast<std::uint8_t>(channel);
    for (int i = 0; i < 8; ++i) n[4 + i] = static_cast<std::uint8_t>(counter >> (8 * i));
    return n;
}

RecordCipher::RecordCipher(std::span<const std::uint8_t, 32> key) : gcm_(key) {}

std::expected<std::vector<std::uint8_t>, WireError> RecordCipher::seal(SessionId session_id, Channel channel,
                                                                       std::span<const std::uint8_t> plaintext) {
    // Each channel has its own counter, so the channel byte keeps nonces distinct across channels
    // that share one key.
    auto& counter = counters_[static_cast<int>(channel)];
    // The maximum value is refused, so a counter is never reused and never wraps around.
    if (counter == std::numeric_limits<std::uint64_t>::max()) return std::unexpected(error(WireErrorKind::CounterExhausted));
    // The record carries the pre-increment value, so the first record on a channel has counter 0.
    const std::uint64_t c = counter++;
    std::vector<std::uint8_t> out(protocol::record_overhead + plaintext.size());
    header(out.data(), session_id, c);
    const auto n = nonce(channel, c);
    // The header just written is authenticated as associated data; tampering with the session id
    // or counter makes opening fail.
    gcm_.seal(n.data(), std::span(out.data(), protocol::record_header_size), plaintext,
              out.data() + protocol::record_header_size);
    return out;
}

std::expected<SessionId, WireError> RecordCipher::open_into(std::span<const std::uint8_t> frame,
                                                            std::vector<std::uint8_t>& plaintext) {
    // The header is read in place: a well-formed record is never copied
    // before decryption. Anything else goes through the full decoder so the
    // error is the decoder's.
    const bool record_frame = frame.size() >= protocol::record_overhead && frame[0] == 'Q' && frame[1] == 'L' &&
                              frame[2] == protocol::protocol_version &&
                              frame[3] == static_cast<std::uint8_t>(protocol::MessageType::Record);
    // A frame that does not start like a record is fully decoded so that any malformation is
    // reported with the decoder's own error. A frame that decodes cleanly but is not a record
    // gives UnexpectedMessage.
    if (!record_frame) {
        auto decoded = codec::decode(frame);
        if (!decoded) return std::unexpected(decoded.error());
        return std::unexpected(error(WireErrorKind::UnexpectedMessage));
    }
    const auto session_id = static_cast<SessionId>(le(frame.data() + 4, 4));
    const std::uint64_t counter = le(frame.data() + 8, 8);
    // Stream records must arrive with exactly the next expected counter. A replayed, skipped or
    // reordered frame is rejected before any decryption.
    if (counter != counters_[0]) return std::unexpected(error(WireErrorKind::AuthFailed));
    const auto sealed = frame.subspan(protocol::record_header_size);
    plaintext.resize(sealed.size() - protocol::record_tag_size);
    std::uint8_t aad[protocol::record_header_size];
    // The associated data is rebuilt from the parsed fields, which match the frame's own header
    // because the magic, version and type were checked above.
    header(aad, session_id, counter);
    const auto n = nonce(Channel::Stream, counter);
    if (!gcm_.open(n.data(), aad, sealed, plaintext.data())) {
        // The output is emptied on failure, so a caller reusing the buffer keeps no stale bytes.
        plaintext.clear();
        return std::unexpected(error(WireErrorKind::DecryptFailed));
    }
    // The expected counter advances only after authentication, so a forged frame does not shift
    // it.
    counters_[0] = counter + 1;
    return session_id;
}

std::expected<Opened, WireError> RecordCipher::open(std::span<const std::uint8_t> frame) {
    Opened opened;
    auto r = open_into(frame, opened.plaintext);
    if (!r) return std::unexpected(r.error());
    opened.session_id = *r;
    return opened;
}

DatagramCipher::DatagramCipher(std::span<const std::uint8_t, 32> key) : gcm_(key) {}

std::optional<SessionId> DatagramCipher::open_into(const protocol::Record& record, std::vector<std::uint8_t>& plaintext) {
    // Any counter at or below the last accepted one is dropped as a replay. Gaps are allowed, so
    // lost datagrams do not block later ones. Every failure returns nullopt without an error kind.
    if (last_ && record.counter <= *last_) return std::nullopt;
    if (record.sealed.size() < protocol::record_tag_size) return std::nullopt;
    std::uint8_t aad[protocol::record_header_size];
    header(aad, record.session_id, record.counter);
    const auto n = nonce(Channel::Datagram, record.counter);
    plaintext.resize(record.sealed.size() - protocol::record_tag_size);
    if (!gcm_.open(n.data(), aad, record.sealed, plaintext.data())) {
        plaintext.clear();
        return std::nullopt;
    }
    // The high-water mark moves only after the tag verifies.
    last_ = record.counter;
    return record.session_id;
}

std::optional<Opened> DatagramCipher::open(const protocol::Record& record) {
    Opened opened;
    auto r = open_into(record, opened.plaintext);
    if (!r) return std::nullopt;
    opened.session_id = *r;
    return opened;
}

// Both receiving ciphers use the first 32 bytes of the secret, and the sending cipher uses the
// last 32.
SessionCiphers SessionCiphers::create(const Secret<64>& session_keys, const PhoneId& phone_id, HandshakeMode mode,
                                      std::optional<Key> pairing_key) {
    const auto keys = session_keys.span();
    return SessionCiphers{
        .datagram_receiving = DatagramCipher(keys.first<32>()),
        .phone_id = phone_id,
        .sending = RecordCipher(keys.last<32>()),
        .stream_receiving = RecordCipher(keys.first<32>()),
        .mode = mode,
        .pairing_key = std::move(pairing_key),
    };
}

}  // namespace quillory::record
