/*
 * Implements the simulated device with its own OpenSSL calls. start() draws a P-256 scalar and a
 * nonce and builds the HandshakeInit. on_reply checks the PC's HMAC proof over the SHA-256
 * transcript of both frames, runs ECDH, and expands the shared X coordinate with HKDF into send
 * and receive keys, plus a pairing key when pairing. After that, seal_on encrypts frames with
 * AES-256-GCM under per-channel counters, and on_record opens stream records in strict counter
 * order. state_ decides which of these on_frame runs, and each start() resets ids and counters.
 */
#include "quillory/simdevice/device.hpp"

#include <algorithm>
#include <cstring>
#include <memory>

#include <nlohmann/json.hpp>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/obj_mac.h>
#include <openssl/rand.h>

#include "quillory/core/base64.hpp"
#include "quillory/protocol/codec.hpp"

namespace quillory::simdevice {
namespace {

using namespace protocol;

// The device's copies of the key-separation labels.
constexpr std::string_view kPairSalt = "quillory-pair-v2";
// kAuth is the HKDF info that turns a code or QR secret into the auth key. The two proof labels
// prefix the transcript in the PC's and the device's HMAC. The last two labels prefix the
// transcript as HKDF info for the session and pairing keys.
constexpr std::string_view kAuth = "auth";
constexpr std::string_view kPcProof = "quillory-pc-v2";
constexpr std::string_view kPhoneProof = "quillory-phone-v2";
constexpr std::string_view kSession = "quillory-session-v2";
constexpr std::string_view kPairingKey = "quillory-pairing-key-v2";

// Labels and typed codes are used as their raw bytes, with no terminator.
Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }
template <class... Parts>
Bytes concat(const Parts&... parts) {
    Bytes out;
    (out.insert(out.end(), std::begin(parts), std::end(parts)), ...);
    return out;
}

// Both helpers give the 32-byte SHA-256 result, so the written length is not looked at.
Key sha256(std::span<const std::uint8_t> data) {
    Key out{};
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr);
    return out;
}

Key hmac(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data) {
    Key out{};
    unsigned int len = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(), &len);
    return out;
}

// RFC 5869 written out over HMAC, independent of any library HKDF.
Bytes hkdf(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm, std::span<const std::uint8_t> info,
           std::size_t length) {
    // Extract step: the salt keys an HMAC over the input keying material. Each expand block is
    // HMAC(prk, previous block, info, i), starting from an empty block. For example, length 64
    // takes blocks 1 and 2 and length 32 only block 1; the final resize cuts any excess.
    const Key prk = hmac(salt, ikm);
    Bytes out;
    Bytes block;
    for (std::uint8_t i = 1; out.size() < length; ++i) {
        Bytes input = concat(block, info);
        input.push_back(i);
        const Key t = hmac(prk, input);
        block.assign(t.begin(), t.end());
        out.insert(out.end(), t.begin(), t.end());
    }
    out.resize(length);
    return out;
}

struct GroupFree {
    void operator()(EC_GROUP* g) const { EC_GROUP_free(g); }
};
struct PointFree {
    // The clear_free variants wipe points and scalars before freeing them.
    void operator()(EC_POINT* p) const { EC_POINT_clear_free(p); }
};
struct BnFree {
    void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
using GroupPtr = std::unique_ptr<EC_GROUP, GroupFree>;
using PointPtr = std::unique_ptr<EC_POINT, PointFree>;
using BnPtr = std::unique_ptr<BIGNUM, BnFree>;

GroupPtr p256() { return GroupPtr(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1)); }

// Multiplies the generator by the scalar and writes the point uncompressed: a 0x04 byte, then X
// and Y.
PublicKey public_of(const Key& scalar) {
    auto group = p256();
    PointPtr point(EC_POINT_new(group.get()));
    BnPtr k(BN_bin2bn(scalar.data(), 32, nullptr));
    PublicKey out{};
    EC_POINT_mul(group.get(), point.get(), k.get(), nullptr, nullptr, nullptr);
    EC_POINT_point2oct(group.get(), point.get(), POINT_CONVERSION_UNCOMPRESSED, out.data(), out.size(), nullptr);
    return out;
}

// X of scalar × peer, with the device's own point checks.
Result<Key> ecdh(const Key& scalar, std::span<const std::uint8_t> peer) {
    // Only the 65-byte uncompressed form is accepted. A compressed or short key fails here, before
    // OpenSSL parses it.
    if (peer.size() != 65 || peer[0] != 4) return fail("PC public key is not uncompressed");
    auto group = p256();
    PointPtr point(EC_POINT_new(group.get()));
    if (EC_POINT_oct2point(group.get(), point.get(), peer.data(), peer.size(), nullptr) != 1 ||
        EC_POINT_is_on_curve(group.get(), point.get(), nullptr) != 1)
        return fail("PC public key is not on the curve");
    PointPtr product(EC_POINT_new(group.get()));
    BnPtr k(BN_bin2bn(scalar.data(), 32, nullptr));
    BnPtr x(BN_new());
    if (EC_POINT_mul(group.get(), product.get(), nullptr, point.get(), k.get(), nullptr) != 1 ||
        EC_POINT_get_affine_coordinates(group.get(), product.get(), x.get(), nullptr, nullptr) != 1)
        return fail("key agreement failed");
    Key out{};
    // Zero padding on the left keeps the shared secret exactly 32 bytes, even when the top bytes
    // of X are zero.
    BN_bn2binpad(x.get(), out.data(), 32);
    return out;
}

Bytes gcm_seal(const Key& key, const std::array<std::uint8_t, 12>& nonce, std::span<const std::uint8_t> aad,
               std::span<const std::uint8_t> plaintext) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // The result is the ciphertext, as long as the plaintext, followed by the 16-byte tag.
    Bytes out(plaintext.size() + 16);
    int len = 0;
    EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), nonce.data());
    // A null output buffer feeds the AAD, here the record header, without producing ciphertext.
    EVP_EncryptUpdate(ctx, nullptr, &len, aad.data(), static_cast<int>(aad.size()));
    // Empty plaintext skips the update, so the record body is just the 16-byte tag.
    if (!plaintext.empty()) EVP_EncryptUpdate(ctx, out.data(), &len, plaintext.data(), static_cast<int>(plaintext.size()));
    EVP_EncryptFinal_ex(ctx, out.data() + plaintext.size(), &len);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, out.data() + plaintext.size());
    EVP_CIPHER_CTX_free(ctx);
    return out;
}

std::optional<Bytes> gcm_open(const Key& key, const std::array<std::uint8_t, 12>& nonce,
                              std::span<const std::uint8_t> aad, std::span<const std::uint8_t> sealed) {
    // Anything shorter than a tag can't be a sealed body.
    if (sealed.size() < 16) return std::nullopt;
    const std::size_t n = sealed.size() - 16;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    Bytes out(n);
    int len = 0;
    Bytes tag(sealed.end() - 16, sealed.end());
    bool ok = EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()) == 1 &&
              EVP_DecryptUpdate(ctx, nullptr, &len, aad.data(), static_cast<int>(aad.size())) == 1 &&
              (n == 0 || EVP_DecryptUpdate(ctx, out.data(), &len, sealed.data(), static_cast<int>(n)) == 1) &&
              EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, tag.data()) == 1;
    // The expected tag is set before DecryptFinal, which is where GCM compares it. A mismatch
    // makes Final fail and the plaintext is dropped.
    std::uint8_t end[16];
    ok = ok && EVP_DecryptFinal_ex(ctx, end, &len) == 1;
    EVP_CIPHER_CTX_free(ctx);
    if (!ok) return std::nullopt;
    return out;
}

template <class T>
void le(Bytes& out, T v) {
    // Writes the least significant byte first; e.g., le(out, std::uint16_t{0x0102}) appends 02 01.
    for (std::size_t i = 0; i < sizeof(T); ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
// Reads n bytes back in the same order, with n at most 8.
std::uint64_t read_le(const std::uint8_t* p, int n) {
    std::uint64_t v = 0;
    for (int i = 0; i < n; ++i) v |= static_cast<std::uint64_t>(p[i]) << (8 * i);
    return v;
}

// Every frame opens with 'Q', 'L', version 2 and a type byte.
Bytes header(std::uint8_t type) { return Bytes{'Q', 'L', 2, type}; }

// Layout: channel in byte 0, bytes 1-3 zero, counter little-endian in bytes 4-11. For example,
// channel 1 with counter 5 gives 01 00 00 00 05 followed by seven zeros. So the two channels never
// share a nonce for one counter.
std::array<std::uint8_t, 12> nonce_for(std::uint8_t channel, std::uint64_t counter) {
    std::array<std::uint8_t, 12> n{};
    n[0] = channel;
    for (int i = 0; i < 8; ++i) n[4 + i] = static_cast<std::uint8_t>(counter >> (8 * i));
    return n;
}

// A type 80 header with session id and counter. seal_on passes it as the GCM AAD, so any changed
// header byte fails verification.
Bytes record_header(SessionId session, std::uint64_t counter) {
    Bytes h = header(80);
    le(h, session);
    le(h, counter);
    return h;
}

// JSON bodies through nlohmann-json, keys spelled out here.
nlohmann::json area_json(const ActiveArea& a) {
    // The millimetre sizes are floats; the casts make them JSON doubles.
    return {{"widthPx", a.width_px}, {"heightPx", a.height_px}, {"widthMm", static_cast<double>(a.width_mm)},
            {"heightMm", static_cast<double>(a.height_mm)}};
}
nlohmann::json pen_json(const PenConfig& p) {
    // Starts as an empty object, so a PenConfig with nothing set gives {} and unset fields are
    // omitted.
    nlohmann::json j = nlohmann::json::object();
    if (p.rotation) j["rotation"] = *p.rotation;
    if (p.crop)
        j["crop"] = {{"left", p.crop->left}, {"top", p.crop->top}, {"right", p.crop->right}, {"bottom", p.crop->bottom}};
    if (p.pressure_curve)
        j["pressureCurve"] = {{"x1", p.pressure_curve->x1}, {"y1", p.pressure_curve->y1}, {"x2", p.pressure_curve->x2},
                              {"y2", p.pressure_curve->y2}, {"maxInput", p.pressure_curve->max_input}};
    if (p.smoothing) j["smoothing"] = *p.smoothing;
    if (p.fingers) j["fingers"] = *p.fingers;
    if (p.trackpad_speed) j["trackpadSpeed"] = *p.trackpad_speed;
    return j;
}

Bytes json_frame(std::uint8_t type, const nlohmann::json& body) {
    Bytes out = header(type);
    // A compact dump, placed right after the 4-byte header with no length or terminator.
    const std::string text = body.dump();
    out.insert(out.end(), text.begin(), text.end());
    return out;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Decodes %XY with hex digits of either case; other characters, '+' included, pass unchanged. For
// example, "a%20b" becomes "a b", while "ab%2" and "%zz" fail.
std::optional<std::string> percent_decode(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '%') {
            out.push_back(s[i]);
            continue;
        }
        if (i + 2 >= s.size()) return std::nullopt;
        const int hi = hex_value(s[i + 1]), lo = hex_value(s[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
    }
    return out;
}

}  // namespace

// The prefix must match exactly. Fields split on '&', then on the first '='. Unknown names are
// ignored; a later pc, s, p or n replaces an earlier one, and each h adds a host. v=2, pc, s and a
// non-empty p are all required.
Result<PairingUri> parse_pairing_uri(std::string_view uri) {
    constexpr std::string_view prefix = "quillory://pair?";
    if (uri.substr(0, prefix.size()) != prefix) return fail("not a pairing URI");
    PairingUri out;
    bool have_v = false, have_pc = false, have_s = false, have_p = false;
    std::string_view rest = uri.substr(prefix.size());
    while (!rest.empty()) {
        const auto amp = rest.find('&');
        const std::string_view field = rest.substr(0, amp);
        rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
        const auto eq = field.find('=');
        if (eq == std::string_view::npos) return fail("pairing URI field without a value");
        const std::string_view name = field.substr(0, eq);
        const std::string_view value = field.substr(eq + 1);
        if (name == "v") {
            if (value != "2") return fail("unsupported pairing URI version");
            have_v = true;
        } else if (name == "pc" || name == "s") {
            auto raw = base64::decode_url(value);
            // pc must decode to 16 bytes and s to 32 bytes; any other length fails.
            if (!raw || raw->size() != (name == "pc" ? 16u : 32u)) return fail("bad base64url field in pairing URI");
            if (name == "pc") {
                std::copy(raw->begin(), raw->end(), out.pc_id.begin());
                have_pc = true;
            } else {
                std::copy(raw->begin(), raw->end(), out.secret.begin());
                have_s = true;
            }
        } else if (name == "p") {
            unsigned long port = 0;
            for (char c : value) {
                if (c < '0' || c > '9') return fail("bad port in pairing URI");
                port = port * 10 + static_cast<unsigned long>(c - '0');
                // Checked after every digit, so no digit run can overflow. For example, 65535
                // passes, while 65536 fails on its last digit.
                if (port > 65535) return fail("bad port in pairing URI");
            }
            out.port = static_cast<std::uint16_t>(port);
            // An empty p leaves have_p false, so the URI fails at the end for lacking a field.
            have_p = !value.empty();
        } else if (name == "h" || name == "n") {
            auto text = percent_decode(value);
            if (!text) return fail("bad percent-encoding in pairing URI");
            if (name == "h") out.hosts.push_back(*text);
            else out.name = *text;
        }
    }
    if (!have_v || !have_pc || !have_s || !have_p) return fail("pairing URI lacks a field");
    return out;
}

Device::Device(DeviceOptions options) : options_(std::move(options)) {
    // The seed is splitmix64's starting state; without a seed, this value is never read.
    rng_state_ = options_.seed.value_or(0);
}
// The destructor wipes the secret material still held.
Device::~Device() {
    OPENSSL_cleanse(auth_key_.data(), auth_key_.size());
    OPENSSL_cleanse(scalar_.data(), scalar_.size());
    OPENSSL_cleanse(send_key_.data(), send_key_.size());
    OPENSSL_cleanse(receive_key_.data(), receive_key_.size());
}
Device::Device(Device&&) noexcept = default;
Device& Device::operator=(Device&&) noexcept = default;

void Device::random_bytes(std::span<std::uint8_t> out) {
    if (!options_.seed) {
        RAND_bytes(out.data(), static_cast<int>(out.size()));
        return;
    }
    // splitmix64
    for (auto& b : out) {
        rng_state_ += 0x9E3779B97F4A7C15ull;
        std::uint64_t z = rng_state_;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        // Each byte keeps only the top 8 bits of one full step. Draws therefore replay exactly for
        // a given seed and call order.
        b = static_cast<std::uint8_t>((z ^ (z >> 31)) >> 56);
    }
}

// Resets all per-session state, so a device can start a new handshake after success or failure.
Bytes Device::start(HandshakeMode mode, const PcId& expected_pc, const Key& auth_key) {
    auto group = p256();
    BnPtr order(BN_dup(EC_GROUP_get0_order(group.get())));
    // Redraws until the scalar lies in [1, order − 1], the valid P-256 private keys. The scalar is
    // drawn before the nonce, and seeded replays depend on that order.
    for (;;) {
        random_bytes(scalar_);
        BnPtr k(BN_bin2bn(scalar_.data(), 32, nullptr));
        if (!BN_is_zero(k.get()) && BN_cmp(k.get(), order.get()) < 0) break;
    }
    Nonce nonce{};
    random_bytes(nonce);
    mode_ = mode;
    auth_key_ = auth_key;
    pairing_key_.reset();
    pc_id_ = {};
    session_id_ = 0;
    send_stream_ = send_datagram_ = receive_stream_ = 0;

    // HandshakeInit: type 3, mode byte, phone id, expected PC id, nonce, then the uncompressed
    // public key. The frame is kept because the transcript hashes it together with the reply.
    init_frame_ = header(3);
    init_frame_.push_back(static_cast<std::uint8_t>(mode));
    init_frame_.insert(init_frame_.end(), options_.phone_id.begin(), options_.phone_id.end());
    init_frame_.insert(init_frame_.end(), expected_pc.begin(), expected_pc.end());
    init_frame_.insert(init_frame_.end(), nonce.begin(), nonce.end());
    const PublicKey pub = public_of(scalar_);
    init_frame_.insert(init_frame_.end(), pub.begin(), pub.end());
    state_ = State::AwaitingReply;
    return init_frame_;
}

// Dashes are dropped but case is kept. So "ABCD-EFGH-JKMN" and "ABCDEFGHJKMN" give the same auth
// key, and a lowercase code gives another.
Bytes Device::pair_with_code(std::string_view code) {
    std::string typed;
    for (char c : code)
        if (c != '-') typed.push_back(c);
    const Bytes okm = hkdf(bytes_of(kPairSalt), bytes_of(typed), bytes_of(kAuth), 32);
    Key auth{};
    std::copy(okm.begin(), okm.end(), auth.begin());
    return start(HandshakeMode::Pair, PcId{}, auth);
}

Bytes Device::pair_with_secret(const PcId& pc_id, std::span<const std::uint8_t, 32> secret) {
    // The QR secret goes through the same HKDF as a typed code.
    const Bytes okm = hkdf(bytes_of(kPairSalt), secret, bytes_of(kAuth), 32);
    Key auth{};
    std::copy(okm.begin(), okm.end(), auth.begin());
    return start(HandshakeMode::Pair, pc_id, auth);
}

Result<Bytes> Device::pair_with_uri(std::string_view uri) {
    auto parsed = parse_pairing_uri(uri);
    if (!parsed) return fail(std::move(parsed.error()));
    return pair_with_secret(parsed->pc_id, parsed->secret);
}

// A stored device key is used directly as the auth key, without derivation.
Bytes Device::connect(const PcId& pc_id, std::span<const std::uint8_t, 32> device_key) {
    Key auth{};
    std::copy(device_key.begin(), device_key.end(), auth.begin());
    return start(HandshakeMode::Connect, pc_id, auth);
}

// The mode and key are used as given, with no check that they fit together.
Bytes Device::custom_init(HandshakeMode mode, const PcId& pc_id, std::span<const std::uint8_t, 32> auth_key) {
    Key auth{};
    std::copy(auth_key.begin(), auth_key.end(), auth.begin());
    return start(mode, pc_id, auth);
}

Result<FrameResult> Device::on_frame(std::span<const std::uint8_t> frame) {
    // Only AwaitingReply and Established take frames; Idle and Failed always give an error.
    Result<FrameResult> r = state_ == State::AwaitingReply ? on_reply(frame)
                            : state_ == State::Established ? on_record(frame)
                                                           : fail("device is not in a handshake or session");
    // Every error leaves the device Failed. A refusing reply is not an error, but on_reply sets
    // Failed itself.
    if (!r) state_ = State::Failed;
    return r;
}

Result<FrameResult> Device::on_reply(std::span<const std::uint8_t> frame) {
    // A HandshakeReply is exactly 150 bytes: type 4, status in byte 4 and PC id in bytes 5-20. The
    // public key fills bytes 53-117 and the PC's proof bytes 118-149.
    if (frame.size() != 150 || frame[0] != 'Q' || frame[1] != 'L' || frame[2] != 2 || frame[3] != 4)
        return fail("expected a HandshakeReply");
    FrameResult result;
    const std::uint8_t status = frame[4];
    if (status != 0) {
        // Statuses 1-3 are refusals, returned as results; anything above 3 is a malformed reply.
        if (status > 3) return fail("bad handshake status");
        result.refused = static_cast<HandshakeStatus>(status);
        state_ = State::Failed;
        return result;
    }
    // The transcript covers the whole init frame and the reply up to its proof. So both proofs and
    // the session keys depend on every byte either side sent.
    const Key transcript = sha256(concat(init_frame_, frame.first(118)));
    const Key expected = hmac(auth_key_, concat(bytes_of(kPcProof), transcript));
    // The expected proof is compared with bytes 118-149 in constant time.
    const bool proof_ok = CRYPTO_memcmp(expected.data(), frame.data() + 118, 32) == 0;
    // With ignore_pc_proof the handshake goes on, keyed by the device's own auth key.
    if (!proof_ok && !options_.ignore_pc_proof) return fail("the PC's proof does not verify");
    auto shared = ecdh(scalar_, frame.subspan(53, 65));
    // The scalar is wiped right after ECDH, whether or not it worked, so each handshake needs a
    // fresh start().
    OPENSSL_cleanse(scalar_.data(), scalar_.size());
    if (!shared) return fail(std::move(shared.error()));
    std::copy(frame.begin() + 5, frame.begin() + 21, pc_id_.begin());

    // The device's proof is sent as a HandshakeFinish, type 5.
    const Key proof = hmac(auth_key_, concat(bytes_of(kPhoneProof), transcript));
    Bytes finish = header(5);
    finish.insert(finish.end(), proof.begin(), proof.end());

    // HKDF takes the auth key as salt, the ECDH secret as input, and the session label plus
    // transcript as info. The first 32 bytes seal what the device sends; the last 32 open what the
    // PC sends.
    Bytes keys = hkdf(auth_key_, *shared, concat(bytes_of(kSession), transcript), 64);
    std::copy(keys.begin(), keys.begin() + 32, send_key_.begin());
    std::copy(keys.begin() + 32, keys.end(), receive_key_.begin());
    OPENSSL_cleanse(keys.data(), keys.size());
    // Only pairing derives a pairing key; connect leaves pairing_key_ empty.
    if (mode_ == HandshakeMode::Pair) {
        Bytes pk = hkdf(auth_key_, *shared, concat(bytes_of(kPairingKey), transcript), 32);
        Key k{};
        std::copy(pk.begin(), pk.end(), k.begin());
        pairing_key_ = k;
        OPENSSL_cleanse(pk.data(), pk.size());
    }
    OPENSSL_cleanse(shared->data(), shared->size());
    // The auth key is wiped once both proofs and all keys are made.
    OPENSSL_cleanse(auth_key_.data(), auth_key_.size());
    result.send.push_back(std::move(finish));
    state_ = State::Established;
    return result;
}

Result<FrameResult> Device::on_record(std::span<const std::uint8_t> frame) {
    // A record has at least 32 bytes: a 16-byte header, with the session in bytes 4-7 and the
    // counter in bytes 8-15, plus a 16-byte tag.
    if (frame.size() < 32 || frame[0] != 'Q' || frame[1] != 'L' || frame[2] != 2 || frame[3] != 80)
        return fail("expected a Record");
    const auto session = static_cast<SessionId>(read_le(frame.data() + 4, 4));
    const std::uint64_t counter = read_le(frame.data() + 8, 8);
    // Stream records must carry exactly the next counter, starting from 0; a gap or a replay
    // fails.
    if (counter != receive_stream_) return fail("record out of sequence");
    // The 16-byte header is the AAD. The receive key opens the body with a channel 0 nonce.
    auto plain = gcm_open(receive_key_, nonce_for(0, counter), frame.first(16), frame.subspan(16));
    if (!plain) return fail("record does not verify");
    // The counter moves on only after a record verifies.
    ++receive_stream_;
    (void)session;
    auto message = codec::decode(*plain);
    if (!message) return fail("record plaintext does not decode");
    // Only an accepted HelloAck sets the session id; later seals carry it in their headers.
    if (const auto* ack = std::get_if<HelloAck>(&*message); ack && ack->accepted) session_id_ = ack->session_id;
    FrameResult result;
    result.message = std::move(*message);
    return result;
}

Bytes Device::seal_on(std::uint8_t channel, std::span<const std::uint8_t> plaintext) {
    // Stream and datagram counters advance independently. Each seal uses the current value, then
    // increments it, so each channel's first record has counter 0.
    std::uint64_t& counter = channel == 0 ? send_stream_ : send_datagram_;
    // A record sealed before an accepted HelloAck carries session id 0.
    const Bytes head = record_header(session_id_, counter);
    Bytes sealed = gcm_seal(send_key_, nonce_for(channel, counter), head, plaintext);
    ++counter;
    return concat(head, sealed);
}

Bytes Device::seal(const Message& message) { return seal_on(0, frame(message)); }
Bytes Device::seal_datagram(const Message& message) { return seal_on(1, frame(message)); }
Bytes Device::seal_raw(std::span<const std::uint8_t> plaintext, bool datagram) {
    return seal_on(datagram ? 1 : 0, plaintext);
}

// Builds each supported message's frame by hand. The type bytes are Hello 1, PenBatch 16, Action
// 32, Scroll 33, Zoom 34, Config 48, Ping 64, Pong 65 and Bye 127.
Bytes Device::frame(const Message& message) {
    return std::visit(
        [](const auto& m) -> Bytes {
            using T = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<T, Hello>) {
                // Any form factor other than phone or tablet is written as "unknown".
                const char* ff = m.form_factor == FormFactor::Phone    ? "phone"
                                 : m.form_factor == FormFactor::Tablet ? "tablet"
                                                                       : "unknown";
                return json_frame(1, {{"protocol", m.protocol},
                                      {"deviceName", m.device_name},
                                      {"model", m.model},
                                      {"formFactor", ff},
                                      {"area", area_json(m.area)},
                                      {"caps",
                                       {{"pressure", m.caps.pressure},
                                        {"tilt", m.caps.tilt},
                                        {"hover", m.caps.hover},
                                        {"barrelButton", m.caps.barrel_button},
                                        {"eraser", m.caps.eraser}}}});
            } else if constexpr (std::is_same_v<T, Config>) {
                nlohmann::json j = nlohmann::json::object();
                if (m.pen) j["pen"] = pen_json(*m.pen);
                if (m.area) j["area"] = area_json(*m.area);
                // An absent pen or area is omitted, so an empty Config sends {}.
                return json_frame(48, j);
            } else if constexpr (std::is_same_v<T, Action>) {
                return json_frame(32, {{"id", m.id}, {"state", m.state}});
            } else if constexpr (std::is_same_v<T, Scroll>) {
                return json_frame(33, {{"dx", m.dx}, {"dy", m.dy}});
            } else if constexpr (std::is_same_v<T, Zoom>) {
                return json_frame(34, {{"factor", m.factor}});
            } else if constexpr (std::is_same_v<T, Bye>) {
                return json_frame(127, {{"reason", m.reason}});
            } else if constexpr (std::is_same_v<T, PenBatch>) {
                // Binary layout: seq, time and a 16-bit sample count, little-endian. Each sample
                // then gives dt, x, y and pressure at their field widths, tilt x and y as one byte
                // each, flags and a zero pad byte.
                Bytes out = header(16);
                le(out, m.seq);
                le(out, m.time);
                le(out, static_cast<std::uint16_t>(m.samples.size()));
                for (const auto& s : m.samples) {
                    le(out, s.dt);
                    le(out, s.x);
                    le(out, s.y);
                    le(out, s.pressure);
                    out.push_back(static_cast<std::uint8_t>(s.tilt_x));
                    out.push_back(static_cast<std::uint8_t>(s.tilt_y));
                    out.push_back(s.flags);
                    out.push_back(0);
                }
                return out;
            } else if constexpr (std::is_same_v<T, Ping>) {
                Bytes out = header(64);
                le(out, m.seq);
                le(out, m.time);
                return out;
            } else if constexpr (std::is_same_v<T, Pong>) {
                Bytes out = header(65);
                le(out, m.seq);
                le(out, m.ping_time);
                le(out, m.receive_time);
                le(out, m.send_time);
                return out;
            } else {
                // The device never sends the other messages inside a record;
                // for them the PC's own encoder serves tests well enough.
                auto bytes = codec::encode(Message(m));
                // A failed encode gives an empty frame.
                return bytes ? *bytes : Bytes{};
            }
        },
        message);
}

Hello Device::hello() const {
    // Protocol 2, the same version as in every frame header.
    return Hello{.protocol = 2,
                 .device_name = options_.device_name,
                 .model = options_.model,
                 .form_factor = options_.form_factor,
                 .area = options_.area,
                 .caps = options_.caps};
}

PenBatch Device::pen_batch(std::uint32_t seq, std::uint64_t time, std::vector<PenSample> samples) {
    return PenBatch{.seq = seq, .time = time, .samples = std::move(samples)};
}

Pong Device::pong_for(const Ping& ping, std::uint64_t receive_time, std::uint64_t send_time) {
    // Copies the ping's seq and time; the two other times come from the caller.
    return Pong{.seq = ping.seq, .ping_time = ping.time, .receive_time = receive_time, .send_time = send_time};
}

Bytes stream_frame(std::span<const std::uint8_t> frame) {
    Bytes out;
    out.reserve(frame.size() + 2);
    // For example, a 150-byte HandshakeReply gets 96 00 in front.
    le(out, static_cast<std::uint16_t>(frame.size()));
    out.insert(out.end(), frame.begin(), frame.end());
    return out;
}

// Bytes may arrive split anywhere; next() puts the frames back together.
void StreamSplitter::feed(std::span<const std::uint8_t> bytes) { buffer_.insert(buffer_.end(), bytes.begin(), bytes.end()); }

std::optional<Bytes> StreamSplitter::next() {
    // Leaves the buffer alone until a whole frame has arrived. For example, with 03 00 61 62 63 64
    // buffered, it returns 61 62 63 and keeps 64 for the next frame.
    if (buffer_.size() < 2) return std::nullopt;
    const std::size_t len = buffer_[0] | (buffer_[1] << 8);
    if (buffer_.size() < 2 + len) return std::nullopt;
    Bytes out(buffer_.begin() + 2, buffer_.begin() + 2 + static_cast<std::ptrdiff_t>(len));
    buffer_.erase(buffer_.begin(), buffer_.begin() + 2 + static_cast<std::ptrdiff_t>(len));
    return out;
}

}  // namespace quillory::simdevice
