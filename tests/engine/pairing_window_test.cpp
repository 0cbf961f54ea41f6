/*
 * Tests PairingWindow: open() draws a 12-character code and a 32-byte secret from the scoped
 * random source, and record_failed_attempt() replaces both on each fifth failure while keeping the
 * id and expiry. Seeding the source with random::seeded makes the drawn values repeatable.
 */
#include "quillory/engine/pairing_window.hpp"

#include <gtest/gtest.h>

#include <string>

#include "quillory/core/random.hpp"
#include "quillory/protocol/pairing.hpp"

namespace quillory::pairing_window {
namespace {

using namespace std::chrono_literals;

const Instant t0 = Instant{} + 1000s;

TEST(PairingWindow, OpensWithCodeSecretAndFixedExpiry) {
    random::ScopedSource source(random::seeded(7));
    auto w = PairingWindow::open(3, t0);
    EXPECT_EQ(w.id(), 3u);
    EXPECT_EQ(w.expires_at(), t0 + 120s);
    EXPECT_EQ(w.failed_attempts(), 0u);
    ASSERT_EQ(w.code().size(), 12u);
    for (char c : w.code()) EXPECT_NE(pairing::code_alphabet.find(c), std::string_view::npos) << c;

    // The typed path returns the code's characters as the handshake secret; the scanned path
    // returns the 32-byte secret.
    auto typed = w.handshake_secret(true);
    ASSERT_EQ(typed.size(), 12u);
    EXPECT_EQ(std::string(typed.data(), typed.data() + 12), std::string(w.code()));
    auto scanned = w.handshake_secret(false);
    ASSERT_EQ(scanned.size(), 32u);
    EXPECT_TRUE(std::equal(scanned.data(), scanned.data() + 32, w.secret().data()));
}

TEST(PairingWindow, FifthFailureRotatesBothAndTheCountRestarts) {
    random::ScopedSource source(random::seeded(8));
    auto w = PairingWindow::open(1, t0);
    const std::string code0(w.code());
    const Secret<32> secret0 = w.secret();

    for (int i = 0; i < 4; ++i) EXPECT_FALSE(w.record_failed_attempt());
    EXPECT_EQ(std::string(w.code()), code0);
    EXPECT_TRUE(w.secret() == secret0);

    // Only the fifth call returns true; the count then restarts at 0, so the next rotation comes
    // at the tenth failure overall.
    EXPECT_TRUE(w.record_failed_attempt());
    EXPECT_EQ(w.failed_attempts(), 0u);
    const std::string code1(w.code());
    EXPECT_NE(code1, code0);
    EXPECT_FALSE(w.secret() == secret0);
    EXPECT_EQ(w.id(), 1u);
    EXPECT_EQ(w.expires_at(), t0 + 120s);

    for (int i = 0; i < 4; ++i) EXPECT_FALSE(w.record_failed_attempt());
    EXPECT_TRUE(w.record_failed_attempt());  // the tenth
    EXPECT_NE(std::string(w.code()), code1);
}

// Two windows opened under the same seed get the same code, so the code follows from the source's
// seed.
TEST(PairingWindow, SameSeedSameWindow) {
    std::string a, b;
    {
        random::ScopedSource source(random::seeded(99));
        a = std::string(PairingWindow::open(1, t0).code());
    }
    {
        random::ScopedSource source(random::seeded(99));
        b = std::string(PairingWindow::open(1, t0).code());
    }
    EXPECT_EQ(a, b);
}

}  // namespace
}  // namespace quillory::pairing_window
