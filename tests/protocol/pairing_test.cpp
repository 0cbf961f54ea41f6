/*
 * Checks the PC side of pairing: random pairing codes drawn through a swappable random source,
 * their grouped display form, the percent-encoding of URI values, and the pairing URI, which the
 * simulated device's parser reads back field by field.
 */
#include "quillory/protocol/pairing.hpp"

#include <gtest/gtest.h>

#include "quillory/core/random.hpp"
#include "quillory/simdevice/device.hpp"

namespace quillory {
namespace {

// Copies the code's bytes into a std::string so EXPECT_EQ can compare and print it.
std::string text(const SecretBytes& code) { return {code.span().begin(), code.span().end()}; }

TEST(PairingCode, MapsLowFiveBits) {
    // Swaps in a fixed 12-byte answer for this scope, one byte per code character; the assertion
    // inside also checks that generate_code asks for exactly 12 bytes.
    random::ScopedSource source([](std::span<std::uint8_t> out) {
        const std::uint8_t bytes[12] = {0, 31, 32, 255, 1, 18, 19, 20, 21, 22, 23, 0xE9};
        ASSERT_EQ(out.size(), 12u);
        std::copy(std::begin(bytes), std::end(bytes), out.begin());
    });
    // Only the low five bits pick a character: 0 and 32 both give '0', 31 and 255 both give 'Z',
    // and 0xE9 (233, low bits 9) gives '9'.
    EXPECT_EQ(text(pairing::generate_code()), "0Z0Z1JKMNPQ9");
}

TEST(PairingCode, EveryCharacterInTheAlphabet) {
    for (int i = 0; i < 50; ++i) {
        const auto code = text(pairing::generate_code());
        ASSERT_EQ(code.size(), 12u);
        for (char c : code) {
            EXPECT_NE(pairing::code_alphabet.find(c), std::string_view::npos) << code;
            // Besides belonging to code_alphabet, no character may be I, L, O or U.
            EXPECT_EQ(std::string_view("ILOU").find(c), std::string_view::npos) << code;
        }
    }
}

TEST(PairingCode, DisplayForm) {
    EXPECT_EQ(pairing::format_code("ABCDEFGHJKMN"), "ABCD-EFGH-JKMN");
    // Input past twelve characters is cut off rather than forming a fourth group.
    EXPECT_EQ(pairing::format_code("ABCDEFGHJKMNPQ"), "ABCD-EFGH-JKMN");
}

TEST(PercentEncode, Table) {
    EXPECT_EQ(pairing::percent_encode("192.168.1.20"), "192.168.1.20");
    EXPECT_EQ(pairing::percent_encode("fe80::1"), "fe80%3A%3A1");
    EXPECT_EQ(pairing::percent_encode("My PC & \xc3\x9c"), "My%20PC%20%26%20%C3%9C");
    // '*', '-', '.' and '_' pass through, while '~' is escaped as %7E and '%' itself as %25.
    EXPECT_EQ(pairing::percent_encode("a*b-c.d_e~f%/+="), "a*b-c.d_e%7Ef%25%2F%2B%3D");
}

struct PairingUriTest : ::testing::Test {
    PcId pc_id{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    Secret<32> secret = [] {
        Secret<32> s;
        for (int i = 0; i < 32; ++i) s[i] = static_cast<std::uint8_t>(200 + i);
        return s;
    }();
};

TEST_F(PairingUriTest, MinimalEndsAfterThePort) {
    auto p = pairing::PairingPayload::create(secret, pc_id, 47100, {}, "");
    // With no hosts and an empty name, no h= or n= parameters follow the port.
    EXPECT_EQ(p.uri(), "quillory://pair?v=2&pc=AAECAwQFBgcICQoLDA0ODw&s=yMnKy8zNzs_Q0dLT1NXW19jZ2tvc3d7f4OHi4-Tl5uc&p=47100");
}

TEST_F(PairingUriTest, AddressesAndNameReadBackIndependently) {
    auto p = pairing::PairingPayload::create(secret, pc_id, 47100, {"192.168.1.20", "fe80::1"}, "My PC & \xc3\x9c");
    const auto uri = p.uri();
    EXPECT_EQ(uri,
              "quillory://pair?v=2&pc=AAECAwQFBgcICQoLDA0ODw&s=yMnKy8zNzs_Q0dLT1NXW19jZ2tvc3d7f4OHi4-Tl5uc&p=47100"
              "&h=192.168.1.20&h=fe80%3A%3A1&n=My%20PC%20%26%20%C3%9C");
    auto parsed = simdevice::parse_pairing_uri(uri.view());
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->pc_id, pc_id);
    EXPECT_TRUE(std::equal(parsed->secret.begin(), parsed->secret.end(), secret.span().begin()));
    EXPECT_EQ(parsed->port, 47100);
    // Each h= carries one address, and they come back in the order given.
    EXPECT_EQ(parsed->hosts, (std::vector<std::string>{"192.168.1.20", "fe80::1"}));
    EXPECT_EQ(parsed->name, "My PC & \xc3\x9c");
}

TEST_F(PairingUriTest, Base64FieldsAreUrlSafe) {
    // Bytes whose standard base64 form has "+" and "/".
    Secret<32> s;
    for (int i = 0; i < 32; ++i) s[i] = 0xFB;
    const auto secret_uri = pairing::PairingPayload::create(s, PcId{0xFF, 0xEF}, 1, {}, "").uri();
    const auto uri = secret_uri.view();
    // Takes everything from "&pc=" up to "&p=", which spans both the pc and s values.
    const auto field = uri.substr(uri.find("&pc="), uri.find("&p=") - uri.find("&pc="));
    EXPECT_EQ(field.find_first_of("+/"), std::string_view::npos) << field;
    EXPECT_EQ(std::count(field.begin(), field.end(), '='), 2) << field;  // only the "pc=" and "s=" separators
}

}  // namespace
}  // namespace quillory
