#pragma once
// A protector that leaves the paired-device document in the clear, so the
// store's tests and its fuzz target reach the reader itself without a key.

#include "storage/protector.hpp"

namespace quillory::store {

class PlainProtector final : public Protector {
public:
    Result<std::vector<std::uint8_t>> protect(std::span<const std::uint8_t> plain) override {
        return std::vector<std::uint8_t>(plain.begin(), plain.end());
    }
    Result<SecretBytes> unprotect(std::span<const std::uint8_t> bytes) override {
        if (bytes.empty()) return fail("empty file");
        return SecretBytes(bytes);
    }
};

}  // namespace quillory::store
