#pragma once
// Small helpers shared by the protocol tests.

#include <cstdint>
#include <fstream>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "quillory/core/hex.hpp"

namespace quillory::test {

// Bytes from a test vector's hex text (which must be well formed).
inline std::vector<std::uint8_t> hex(std::string_view text) { return quillory::hex::decode(text).value(); }

inline std::string to_hex(std::span<const std::uint8_t> bytes) { return quillory::hex::encode(bytes); }

inline std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

inline nlohmann::json golden(const std::string& name) {
    std::ifstream in(std::string(QUILLORY_GOLDEN_DIR) + "/" + name);
    std::stringstream s;
    s << in.rdbuf();
    return nlohmann::json::parse(s.str());
}

template <std::size_t N>
std::array<std::uint8_t, N> array_of(const std::vector<std::uint8_t>& v) {
    std::array<std::uint8_t, N> a{};
    for (std::size_t i = 0; i < N && i < v.size(); ++i) a[i] = v[i];
    return a;
}

}  // namespace quillory::test
