/*
 * Wraps OpenSSL for the protocol's primitives: SHA-256, HMAC-SHA256 and HKDF-SHA256 over lists of
 * byte spans, decoding of uncompressed P-256 points, and ephemeral P-256 scalars used for ECDH.
 * Library failures that do not depend on input end the process through fatal, while bad encodings,
 * bad scalars and failed agreements come back as Result errors. An EphemeralKey holds a 32-byte
 * secret scalar: public_key computes scalar × G, and shared_secret imports the scalar together
 * with that point as a key pair and derives against a Point from decode_point. The session and
 * pairing derivations run HKDF with the auth key as salt and the ECDH secret as input key
 * material.
 */
#include "quillory/protocol/crypto.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/param_build.h>
#include <openssl/params.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>

#include "quillory/core/random.hpp"

namespace quillory::crypto {
namespace {

// The order n of the P-256 group, big-endian.
constexpr std::array<std::uint8_t, 32> curve_order{
    0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xBC, 0xE6, 0xFA, 0xAD, 0xA7, 0x17, 0x9E, 0x84, 0xF3, 0xB9, 0xCA, 0xC2, 0xFC, 0x63, 0x25, 0x51};
// The field prime p of P-256, big-endian.
constexpr std::array<std::uint8_t, 32> field_prime{
    0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// Treats the first 32 bytes of value as a big-endian unsigned integer. memcmp on equal-length
// big-endian arrays orders them numerically, so equal values give false and the bound is strict.
// The caller must supply at least 32 bytes.
bool below(Bytes value, const std::array<std::uint8_t, 32>& limit) {
    return std::memcmp(value.data(), limit.data(), 32) < 0;
}
// ORs every byte, so the loop always runs over the whole span whatever the position of a nonzero
// byte. An empty span counts as zero.
bool is_zero(Bytes value) {
    std::uint8_t acc = 0;
    for (auto b : value) acc |= b;
    return acc == 0;
}
// Accepts only scalars in 1..n-1, refusing zero and anything at or above the group order. The
// input must be 32 bytes long, since below reads exactly that many.
bool valid_scalar(Bytes s) { return !is_zero(s) && below(s, curve_order); }

// Deleters for unique_ptr. BnFree uses BN_clear_free, so a BIGNUM that held the private scalar is
// zeroed before it is released.
struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct BnFree {
    void operator()(BIGNUM* p) const { BN_clear_free(p); }
};
struct BldFree {
    void operator()(OSSL_PARAM_BLD* p) const { OSSL_PARAM_BLD_free(p); }
};
struct ParamFree {
    void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Used only for failures of the library itself, never for bad input; the message goes to stderr
// before the abort.
[[noreturn]] void fatal(const char* what) {
    std::fprintf(stderr, "%s\n", what);
    std::abort();
}

// Non-const because OSSL_PARAM_construct_utf8_string takes a char*. A length of 0 in the param
// calls makes the library measure the string itself.
char group_name[] = "prime256v1";

// An EVP_PKEY from OSSL_PARAMs of the given selection.
PkeyPtr from_params(OSSL_PARAM* params, int selection) {
    // Returns null on any failure of context creation, init or import; on success the new key is
    // owned by the returned PkeyPtr.
    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0) return nullptr;
    EVP_PKEY* pkey = nullptr;
    if (EVP_PKEY_fromdata(ctx.get(), &pkey, selection, params) <= 0) return nullptr;
    return PkeyPtr(pkey);
}

// The private key (with its public point) for a scalar.
PkeyPtr private_key(const Secret<32>& scalar, const protocol::PublicKey& pub) {
    // The BIGNUM comes from BN_secure_new so the scalar can live in OpenSSL's secure heap when one
    // is set up; BnFree clears it on every return path.
    std::unique_ptr<BIGNUM, BnFree> priv(BN_secure_new());
    if (!priv || !BN_bin2bn(scalar.data(), 32, priv.get())) return nullptr;
    std::unique_ptr<OSSL_PARAM_BLD, BldFree> bld(OSSL_PARAM_BLD_new());
    if (!bld) return nullptr;
    if (!OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, group_name, 0) ||
        !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, priv.get()) ||
        !OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, pub.data(), pub.size()))
        return nullptr;
    // The builder's pushes are turned into one parameter array here. The wipe below runs only
    // after from_params has read it, and it stops at the terminating entry whose key is null.
    std::unique_ptr<OSSL_PARAM, ParamFree> params(OSSL_PARAM_BLD_to_param(bld.get()));
    if (!params) return nullptr;
    auto key = from_params(params.get(), EVP_PKEY_KEYPAIR);
    // The built parameter list holds a copy of the scalar.
    for (OSSL_PARAM* p = params.get(); p->key != nullptr; ++p)
        if (p->data) secure_wipe(p->data, p->data_size);
    return key;
}

}  // namespace

void Point::Free::operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }

// Hashes the plain concatenation of the parts with no separators, so {"ab","c"} and {"a","bc"}
// give the same digest. The context is freed before a failure aborts, and the length check makes
// sure exactly 32 bytes were written.
Digest sha256(std::initializer_list<Bytes> parts) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    Digest out{};
    unsigned int len = 0;
    bool ok = ctx && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) > 0;
    for (const auto& part : parts) ok = ok && EVP_DigestUpdate(ctx, part.data(), part.size()) > 0;
    ok = ok && EVP_DigestFinal_ex(ctx, out.data(), &len) > 0 && len == out.size();
    EVP_MD_CTX_free(ctx);
    if (!ok) fatal("SHA-256 failed");
    return out;
}

// Fetches the HMAC implementation anew on each call and frees both the context and the fetched MAC
// before any abort.
Digest hmac_sha256(Bytes key, std::initializer_list<Bytes> parts) {
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    EVP_MAC_CTX* ctx = mac ? EVP_MAC_CTX_new(mac) : nullptr;
    char digest_name[] = "SHA256";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", digest_name, 0), OSSL_PARAM_construct_end()};
    // For an empty key, init still gets a non-null pointer to this byte, with length 0, so no byte
    // of it becomes part of the key.
    static const std::uint8_t empty = 0;
    Digest out{};
    std::size_t len = 0;
    bool ok = ctx && EVP_MAC_init(ctx, key.empty() ? &empty : key.data(), key.size(), params) > 0;
    for (const auto& part : parts) ok = ok && EVP_MAC_update(ctx, part.data(), part.size()) > 0;
    ok = ok && EVP_MAC_final(ctx, out.data(), &len, out.size()) > 0 && len == out.size();
    EVP_MAC_CTX_free(ctx);
    EVP_MAC_free(mac);
    if (!ok) fatal("HMAC-SHA256 failed");
    return out;
}

// The 255 × 32 = 8160-byte bound is HKDF's output limit for a 32-byte hash. The info parts are
// first joined into one secret buffer, so a 10-byte label plus a 32-byte digest gives 42 bytes of
// info.
SecretBytes hkdf_sha256(Bytes salt, Bytes ikm, std::initializer_list<Bytes> info, std::size_t length) {
    if (length > 255 * 32) fatal("HKDF output length is small");
    SecretBytes info_bytes([&] {
        std::size_t n = 0;
        for (const auto& part : info) n += part.size();
        return n;
    }());
    std::size_t at = 0;
    for (const auto& part : info) {
        // Empty parts are skipped because their data() may be null, which memcpy must not be
        // given, even with a zero length.
        if (!part.empty()) std::memcpy(info_bytes.data() + at, part.data(), part.size());
        at += part.size();
    }
    SecretBytes out(length);
    // A zero-length request returns the empty buffer without fetching the KDF at all.
    if (length == 0) return out;
    EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
    EVP_KDF_CTX* ctx = kdf ? EVP_KDF_CTX_new(kdf) : nullptr;
    char digest_name[] = "SHA256";
    static std::uint8_t empty = 0;
    // Maps empty spans to the address of a static byte, so no parameter carries a null pointer.
    // The const_cast is needed only because the octet-string constructor takes a non-const
    // pointer.
    auto ptr = [](Bytes b) { return const_cast<std::uint8_t*>(b.empty() ? &empty : b.data()); };
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest_name, 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, ptr(salt), salt.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, ptr(ikm), ikm.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, ptr(info_bytes.span()), info_bytes.size()),
        OSSL_PARAM_construct_end()};
    const bool ok = ctx && EVP_KDF_derive(ctx, out.data(), out.size(), params) > 0;
    EVP_KDF_CTX_free(ctx);
    EVP_KDF_free(kdf);
    if (!ok) fatal("HKDF-SHA256 failed");
    return out;
}

Result<Point> decode_point(Bytes encoded) {
    // OpenSSL would also take the compressed and hybrid forms; the protocol
    // allows only the uncompressed one.
    if (encoded.size() != 65 || encoded[0] != 4) return fail("invalid public key encoding");
    // Bytes 1..32 are x and 33..64 are y. Each must be below the field prime before the library
    // sees the point.
    if (!below(encoded.subspan(1, 32), field_prime) || !below(encoded.subspan(33, 32), field_prime))
        return fail("public key coordinate out of range");
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group_name, 0),
        OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, const_cast<std::uint8_t*>(encoded.data()), 65),
        OSSL_PARAM_construct_end()};
    auto pkey = from_params(params, EVP_PKEY_PUBLIC_KEY);
    if (!pkey) return fail("public key is not a point on P-256");
    // fromdata decodes the point; the explicit check makes "on the curve" not
    // depend on the provider's import rules.
    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> check(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey.get(), nullptr));
    // EVP_PKEY_public_check passes only when it returns exactly 1; any other value is treated as a
    // point off the curve.
    if (!check || EVP_PKEY_public_check(check.get()) != 1) return fail("public key is not a point on P-256");
    Point p;
    // A shared_ptr with Point::Free lets copies of a Point share one EVP_PKEY, which is freed when
    // the last copy goes.
    p.pkey_ = std::shared_ptr<EVP_PKEY>(pkey.release(), Point::Free{});
    return p;
}

// Rejection sampling: draws 32 random bytes until the value lies in 1..n-1, which makes the scalar
// uniform over the valid range.
EphemeralKey EphemeralKey::generate() {
    EphemeralKey key;
    do {
        key.scalar_.wipe();
        random::fill(key.scalar_.span());
    } while (!valid_scalar(key.scalar_.span()));
    return key;
}

Result<EphemeralKey> EphemeralKey::from_scalar(Bytes scalar) {
    // The size check comes first because valid_scalar reads exactly 32 bytes.
    if (scalar.size() != 32 || !valid_scalar(scalar)) return fail("invalid P-256 scalar");
    EphemeralKey key;
    key.scalar_ = Secret<32>::from(scalar);
    return key;
}

// Produces the 65-byte uncompressed encoding (0x04, x, y). point2oct returns the number of bytes
// written, which must equal the full size of out.
protocol::PublicKey EphemeralKey::public_key() const {
    // scalar × G through the group arithmetic of the EC provider.
    std::unique_ptr<BIGNUM, BnFree> priv(BN_secure_new());
    BN_bin2bn(scalar_.data(), 32, priv.get());
    EC_GROUP* group = EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
    EC_POINT* point = group ? EC_POINT_new(group) : nullptr;
    protocol::PublicKey out{};
    const bool ok = point && EC_POINT_mul(group, point, priv.get(), nullptr, nullptr, nullptr) == 1 &&
                    EC_POINT_point2oct(group, point, POINT_CONVERSION_UNCOMPRESSED, out.data(), out.size(), nullptr) ==
                        out.size();
    EC_POINT_clear_free(point);
    EC_GROUP_free(group);
    if (!ok) fatal("P-256 public key computation failed");
    return out;
}

Result<Secret<32>> EphemeralKey::shared_secret(const Point& peer) const {
    // The private scalar is imported together with its public point, recomputed by public_key, as
    // one EC key pair. EC derive writes the x-coordinate of scalar × peer, and len must come back
    // as 32.
    auto own = private_key(scalar_, public_key());
    if (!own) return fail("P-256 private key import failed");
    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, own.get(), nullptr));
    Secret<32> out;
    std::size_t len = out.size();
    if (!ctx || EVP_PKEY_derive_init(ctx.get()) <= 0 || EVP_PKEY_derive_set_peer(ctx.get(), peer.pkey()) <= 0 ||
        EVP_PKEY_derive(ctx.get(), out.data(), &len) <= 0 || len != out.size())
        return fail("P-256 key agreement failed");
    return out;
}

// The salt is a fixed protocol label and handshake_secret is the input key material, so the same
// secret always yields the same auth key.
Secret<32> pairing_auth_key(Bytes handshake_secret) {
    auto okm = hkdf_sha256(label(pairing_salt), handshake_secret, {label(auth_label)}, 32);
    return Secret<32>::from(okm.span());
}

SessionKeys derive_session_keys(const Secret<32>& auth_key, const Secret<32>& shared_secret,
                                const Digest& transcript_hash) {
    // Binds the keys to the transcript through info. The 64 output bytes are handed whole to
    // SessionKeys::from.
    auto okm = hkdf_sha256(auth_key.span(), shared_secret.span(), {label(session_key_label), transcript_hash}, 64);
    return SessionKeys::from(okm.span());
}

Secret<32> derive_pairing_key(const Secret<32>& auth_key, const Secret<32>& shared_secret,
                              const Digest& transcript_hash) {
    // Uses the same inputs as derive_session_keys but a different info label, so the pairing key
    // and the session keys come from separate HKDF outputs.
    auto okm = hkdf_sha256(auth_key.span(), shared_secret.span(), {label(pairing_key_label), transcript_hash}, 32);
    return Secret<32>::from(okm.span());
}

// A length mismatch returns at once, so only lengths can affect timing. For equal lengths every
// byte is XORed, so the time taken does not depend on where the first difference lies.
bool equal_constant_time(Bytes a, Bytes b) {
    if (a.size() != b.size()) return false;
    std::uint8_t diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<std::uint8_t>(a[i] ^ b[i]);
    return diff == 0;
}

}  // namespace quillory::crypto
