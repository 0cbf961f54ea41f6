/*
 * Derives the key that names one instance's system objects from its configuration folder, and
 * holds the guard's steps that don't depend on the system. Among these are handing the events
 * over, logging warnings kept from before logging started, and reporting an outcome that ends a
 * start. The key comes from the canonical folder path with trailing separators trimmed,
 * lower-cased where names ignore case, and followed by 0xFF. That text is hashed with SipHash-1-3
 * through OpenSSL's MAC interface.
 */
#include "storage/instance.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "quillory/core/console_output.hpp"
#include "quillory/core/log.hpp"
#include "quillory/core/native_text.hpp"

namespace quillory::instance {

namespace detail {
// Unicode lower-case mapping of UTF-8 text (per-OS; invalid bytes become U+FFFD).
std::string to_lower(std::string_view utf8);
}  // namespace detail

namespace {

std::uint64_t siphash13(std::string_view bytes) {
    struct MacFree {
        void operator()(EVP_MAC* m) const { EVP_MAC_free(m); }
        void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }
    };
    std::unique_ptr<EVP_MAC, MacFree> mac(EVP_MAC_fetch(nullptr, "SIPHASH", nullptr));
    std::unique_ptr<EVP_MAC_CTX, MacFree> ctx(mac ? EVP_MAC_CTX_new(mac.get()) : nullptr);
    // When OpenSSL cannot fetch or set up the MAC the hash is 0, which key_of_text writes as
    // sixteen zeros.
    if (!ctx) return 0;
    unsigned char key[16] = {};
    unsigned int c_rounds = 1;
    unsigned int d_rounds = 3;
    // An output size of 8 bytes selects the 64-bit SipHash result; the round counts 1 and 3 make
    // it SipHash-1-3.
    size_t size = 8;
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size),
        OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_C_ROUNDS, &c_rounds),
        OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_D_ROUNDS, &d_rounds),
        OSSL_PARAM_END,
    };
    unsigned char out[8] = {};
    size_t out_len = 0;
    if (!EVP_MAC_init(ctx.get(), key, sizeof key, params) ||
        !EVP_MAC_update(ctx.get(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()) ||
        !EVP_MAC_final(ctx.get(), out, &out_len, sizeof out)) {
        return 0;
    }
    std::uint64_t value = 0;
    // Bytes are taken from the last to the first, so out[0] lands in the lowest byte: out = 01 00
    // 00 00 00 00 00 00 gives 1.
    for (int i = 7; i >= 0; --i) value = (value << 8) | out[i];  // little-endian output
    return value;
}

}  // namespace

std::string key_of_text(std::string_view text, FolderCase folder_case) {
    std::string bytes = folder_case == FolderCase::Fold ? detail::to_lower(text) : std::string(text);
    bytes.push_back('\xFF');
    // The hash is padded with zeros to 16 hex digits: 0x1a gives 000000000000001a.
    return fmt::format("{:016x}", siphash13(bytes));
}

std::string instance_key(const std::filesystem::path& config_dir) {
    // One folder spelt two ways (relative, trailing separator, a link) must
    // give one key, or two instances could share one store.
    std::error_code ec;
    std::filesystem::path canonical = std::filesystem::canonical(config_dir, ec);
    // canonical fails when the folder does not exist; the fallback makes the path absolute and
    // normalizes it lexically, without resolving links.
    if (ec) canonical = std::filesystem::absolute(config_dir, ec).lexically_normal();
    std::string text = native_text::to_utf8(canonical);
    while (text.size() > 1 && (text.back() == '/' || text.back() == '\\')) text.pop_back();
    return key_of_text(text, native_folder_case());
}

bool InstanceGuard::holds_events() const { return events_.has_value(); }

void InstanceGuard::report_warnings() {
    // The target names the guard's module, whichever system it runs on.
    for (const auto& warning : warnings_) QLOG_WARN("quillory::instance::windows", warning);
    warnings_.clear();
}

// The guard is left empty, so holds_events then turns false and a second call returns none.
std::optional<InstanceEvents> InstanceGuard::take_events() { return std::exchange(events_, std::nullopt); }

void report_outcome(const AcquireOutcome& outcome, Mode mode) {
    // A guard needs no report; only the two outcomes that end the start write anything.
    if (const auto* running = std::get_if<AlreadyRunning>(&outcome)) {
        for (const auto& warning : running->warnings) console_output::write(stderr, fmt::format("Warning: {}\n", warning));
        // A window start that finds one running writes only the warnings.
        if (mode == Mode::Console) console_output::write(stderr, fmt::format("{}\n", already_running_text));
    } else if (std::holds_alternative<ConsoleConflict>(outcome)) {
        if (mode == Mode::Console) {
            console_output::write(stderr, fmt::format("{}\n", console_conflict_text));
        } else {
            console_conflict_box();
        }
    }
}

}  // namespace quillory::instance
