/*
 * Checks the crypto primitives against published test vectors: SHA-256, HMAC-SHA-256 and
 * HKDF-SHA-256 compared as hex, P-256 key agreement and point decoding, AES-256-GCM through the
 * record layer's Gcm, constant-time comparison, and the sizes of the fixed labels. The hashing
 * calls take their message as a list of byte parts and must hash the parts' concatenation. Key
 * generation draws from the process random source, which random::ScopedSource replaces for its
 * scope so that a test can fix the draws.
 */
#include "quillory/protocol/crypto.hpp"

#include <deque>

#include <gtest/gtest.h>

#include "quillory/core/random.hpp"
#include "quillory/protocol/record.hpp"
#include "test_util.hpp"

namespace quillory {
namespace {

using test::hex;
using test::to_hex;

// Returns n copies of byte b; repeat(0x0b, 22) is the 22-byte input key of the HKDF vectors.
std::vector<std::uint8_t> repeat(std::uint8_t b, std::size_t n) { return std::vector<std::uint8_t>(n, b); }
// Returns the bytes from, from+1, ..., to-1, each cast to a byte; range(0xf0, 0xfa) gives the ten
// bytes f0 through f9, and range(0xd0, 0x100) runs up to ff.
std::vector<std::uint8_t> range(int from, int to) {
    std::vector<std::uint8_t> v;
    for (int i = from; i < to; ++i) v.push_back(static_cast<std::uint8_t>(i));
    return v;
}

TEST(Sha256, Fips180Vectors) {
    EXPECT_EQ(to_hex(crypto::sha256(test::bytes("abc"))),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(to_hex(crypto::sha256(test::bytes(""))),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    // 56 bytes plus the one padding byte and the 8-byte length make 65, more than one 64-byte
    // block, so this message takes the two-block path.
    const auto two_blocks = test::bytes("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq");
    EXPECT_EQ(to_hex(crypto::sha256(two_blocks)), "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
    // Parts are concatenated without separators.
    const auto a = test::bytes("abcdbcdecdefdefgefgh");
    // The split at byte 20 of 56 falls inside the first block, not on a block edge.
    const auto b = test::bytes("fghighijhijkijkljklmklmnlmnomnopnopq");
    EXPECT_EQ(crypto::sha256({a, b}), crypto::sha256(two_blocks));
}

TEST(HmacSha256, Rfc4231Vectors) {
    EXPECT_EQ(to_hex(crypto::hmac_sha256(repeat(0x0b, 20), {test::bytes("Hi There")})),
              "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
    EXPECT_EQ(to_hex(crypto::hmac_sha256(test::bytes("Jefe"), {test::bytes("what do ya want "),
                                                               test::bytes("for nothing?")})),
              "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
    // A 131-byte key is longer than the 64-byte block, so HMAC first replaces it with its SHA-256
    // digest.
    EXPECT_EQ(to_hex(crypto::hmac_sha256(repeat(0xaa, 131),
                                         {test::bytes("Test Using Larger Than Block-Size Key - Hash Key First")})),
              "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
}

TEST(HkdfSha256, Rfc5869Vectors) {
    // Arguments are salt, input key, info parts and output length; the result is a secret whose
    // bytes are read through span().
    EXPECT_EQ(to_hex(crypto::hkdf_sha256(range(0, 13), repeat(0x0b, 22), {range(0xf0, 0xfa)}, 42).span()),
              "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
    EXPECT_EQ(to_hex(crypto::hkdf_sha256(range(0x60, 0xb0), range(0, 0x50), {range(0xb0, 0xd0), range(0xd0, 0x100)}, 82)
                         .span()),
              "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e590e09da32"
              "75600c2f09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87");
    // Empty salt and empty info; 42 bytes still take two 32-byte HMAC blocks.
    EXPECT_EQ(to_hex(crypto::hkdf_sha256({}, repeat(0x0b, 22), {}, 42).span()),
              "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8");
}

// HKDF output is the run of 32-byte blocks T(1), T(2), ... cut to length, so the 64-byte result
// must begin with the 32-byte one, and its first 42 bytes must equal the first vector.
TEST(HkdfSha256, LongerOutputExtendsShorter) {
    auto long_ = crypto::hkdf_sha256(range(0, 13), repeat(0x0b, 22), {range(0xf0, 0xfa)}, 64);
    auto short_ = crypto::hkdf_sha256(range(0, 13), repeat(0x0b, 22), {range(0xf0, 0xfa)}, 32);
    ASSERT_EQ(long_.size(), 64u);
    EXPECT_EQ(to_hex(long_.span().first(32)), to_hex(short_.span()));
    EXPECT_EQ(to_hex(long_.span().first(42)),
              "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
}

TEST(HkdfSha256DeathTest, TooLongIsAProgrammingError) {
    // 255 blocks of 32 bytes is 8160, the most HKDF can produce, so 8161 is one byte over; the
    // call must abort with this message instead of returning.
    EXPECT_DEATH(crypto::hkdf_sha256({}, repeat(1, 32), {}, 8161), "HKDF output length is small");
}

// RFC 5903, section 8.1.
constexpr const char* rfc5903_i = "c88f01f510d9ac3f70a292daa2316de544e9aab8afe84049c62a9c57862d1433";
constexpr const char* rfc5903_gi =
    "04dad0b65394221cf9b051e1feca5787d098dfe637fc90b9ef945d0c37725811805271a0461cdb8252d61f1c456fa3e59ab1f45b33accf5f5"
    "8389e0577b8990bb3";
constexpr const char* rfc5903_r = "c6ef9c5d78ae012a011164acb397ce2088685d8f06bf9be0b283ab46476bee53";
constexpr const char* rfc5903_gr =
    "04d12dfb5289c8d4f81208b70270398c342296970a0bccb74c736fc7554494bf6356fbf3ca366cc23e8157854c13c58d6aac23f046ada30f8"
    "353e74f33039872ab";
constexpr const char* rfc5903_shared = "d6840f6b42f6edafd13116e0e12565202fef8e9ece7dce03812464d04b9442de";

TEST(P256, Rfc5903KeyAgreement) {
    auto i = crypto::EphemeralKey::from_scalar(hex(rfc5903_i));
    auto r = crypto::EphemeralKey::from_scalar(hex(rfc5903_r));
    // from_scalar gives an empty result for a scalar outside 1..n-1, so both results are checked
    // before they are dereferenced.
    ASSERT_TRUE(i && r);
    EXPECT_EQ(to_hex(i->public_key()), rfc5903_gi);
    EXPECT_EQ(to_hex(r->public_key()), rfc5903_gr);
    auto gr = crypto::decode_point(hex(rfc5903_gr));
    auto gi = crypto::decode_point(hex(rfc5903_gi));
    ASSERT_TRUE(gr && gi);
    auto s1 = i->shared_secret(*gr);
    auto s2 = r->shared_secret(*gi);
    ASSERT_TRUE(s1 && s2);
    EXPECT_EQ(to_hex(s1->span()), rfc5903_shared);
    EXPECT_EQ(to_hex(s2->span()), rfc5903_shared);
}

// Only the 65-byte form with prefix 04, coordinates below the field prime and a point on the curve
// is accepted; each variant below breaks one of these.
TEST(P256, DecodePointRefusesAllButUncompressedCurvePoints) {
    const auto good = hex(rfc5903_gr);
    // The prefix and x (33 bytes) relabelled as the 03 compressed form; it names a real point but
    // is refused.
    auto compressed = std::vector<std::uint8_t>(good.begin(), good.begin() + 33);
    compressed[0] = 0x03;  // y of gr is odd
    auto compressed65 = good;
    compressed65[0] = 0x02;
    // 07 is the hybrid-form prefix, which carries both coordinates plus a parity tag.
    auto hybrid = good;
    hybrid[0] = 0x07;
    auto zero_prefix = good;
    zero_prefix[0] = 0x00;
    auto off_curve = good;
    // Flipping the low bit of y leaves a pair that no longer satisfies the curve equation.
    off_curve[64] ^= 1;
    // x = p (not below the field prime); y anything.
    auto x_is_p = hex("04ffffffff00000001000000000000000000000000ffffffffffffffffffffffff"
                      "56fbf3ca366cc23e8157854c13c58d6aac23f046ada30f8353e74f33039872ab");
    // (0, 0) after the 04 prefix is not on the curve, since the curve's b is nonzero.
    std::vector<std::uint8_t> infinity(65, 0);
    infinity[0] = 4;

    EXPECT_TRUE(crypto::decode_point(good));
    for (const auto& bad : {compressed, compressed65, hybrid, zero_prefix, off_curve, x_is_p, infinity,
                            std::vector<std::uint8_t>(good.begin(), good.end() - 1)})
        EXPECT_FALSE(crypto::decode_point(bad)) << to_hex(bad);
}

// generate must draw again until a scalar lies in 1..n-1. Here n and then zero are refused, so
// exactly three draws are used, the deque ends empty, and the key's public point is that of the
// third draw.
TEST(P256, GenerateRetriesOutOfRangeScalars) {
    // The source first gives n itself and zero, both refused, then a usable scalar.
    std::deque<std::vector<std::uint8_t>> draws = {
        hex("ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551"), std::vector<std::uint8_t>(32, 0),
        hex(rfc5903_i)};
    random::ScopedSource source([&](std::span<std::uint8_t> out) {
        ASSERT_EQ(out.size(), 32u);
        std::copy(draws.front().begin(), draws.front().end(), out.begin());
        draws.pop_front();
    });
    auto key = crypto::EphemeralKey::generate();
    EXPECT_TRUE(draws.empty());
    EXPECT_EQ(to_hex(key.public_key()), rfc5903_gi);
}

TEST(P256, FromScalarRefusesZeroAndOrder) {
    EXPECT_FALSE(crypto::EphemeralKey::from_scalar(std::vector<std::uint8_t>(32, 0)));
    EXPECT_FALSE(crypto::EphemeralKey::from_scalar(hex("ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551")));
    // The upper end of the range: n with its final byte lowered by one, so n-1, is accepted.
    EXPECT_TRUE(crypto::EphemeralKey::from_scalar(hex("ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632550")));
}

// The gcm spec's test case 16 (AES-256, 60-byte plaintext, 20-byte AAD).
TEST(Aes256Gcm, NistVector) {
    const auto key = test::array_of<32>(hex("feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308"));
    const auto plain = hex("d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e24"
                           "49a6b525b16aedf5aa0de657ba637b39");
    const auto aad = hex("feedfacedeadbeeffeedfacedeadbeefabaddad2");
    const auto iv = hex("cafebabefacedbaddecaf888");
    const std::string want = "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b10"
                             "56828838c5f61e6393ba7a0abcc9f662"
                             "76fc6ece0f4e1768cddf8853bb2d551b";
    record::detail::Gcm gcm(key);
    // seal writes the ciphertext at the plaintext's length and then the 16-byte tag, so the buffer
    // holds 60 + 16 = 76 bytes, and the expected hex is the ciphertext followed by the tag.
    std::vector<std::uint8_t> sealed(plain.size() + 16);
    gcm.seal(iv.data(), aad, plain, sealed.data());
    EXPECT_EQ(to_hex(sealed), want);

    std::vector<std::uint8_t> opened(plain.size());
    ASSERT_TRUE(gcm.open(iv.data(), aad, sealed, opened.data()));
    EXPECT_EQ(opened, plain);
    // Flipping one bit of the last tag byte must make open fail.
    sealed.back() ^= 1;
    EXPECT_FALSE(gcm.open(iv.data(), aad, sealed, opened.data()));
}

TEST(ConstantTime, Equality) {
    EXPECT_TRUE(crypto::equal_constant_time(range(0, 32), range(0, 32)));
    auto other = range(0, 32);
    // The two inputs differ only in the final byte, so every byte before it compares equal.
    other[31] ^= 0x80;
    EXPECT_FALSE(crypto::equal_constant_time(range(0, 32), other));
    // Inputs of different length compare unequal; the shorter length is not used as a common
    // prefix.
    EXPECT_FALSE(crypto::equal_constant_time(range(0, 32), range(0, 31)));
}

// Pins the byte sizes of the fixed salt and labels, so an edit to any of them shows up here.
TEST(Labels, HaveTheirFixedLengths) {
    EXPECT_EQ(crypto::pairing_salt.size(), 16u);
    EXPECT_EQ(crypto::auth_label.size(), 4u);
    EXPECT_EQ(crypto::pc_proof_label.size(), 14u);
    EXPECT_EQ(crypto::phone_proof_label.size(), 17u);
    EXPECT_EQ(crypto::session_key_label.size(), 19u);
    EXPECT_EQ(crypto::pairing_key_label.size(), 23u);
}

}  // namespace
}  // namespace quillory
