#pragma once
// Small helpers shared by the protocol tests.

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace quillory::test {

inline std::vector<std::uint8_t> hex(std::string_view text) {
    std::vector<std::uint8_t> out;
    auto nibble = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
    for (std::size_t i = 0; i + 1 < text.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(nibble(text[i]) * 16 + nibble(text[i + 1])));
    return out;
}

template <class Bytes>
std::string to_hex(const Bytes& bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (auto b : bytes) {
        out.push_back(digits[static_cast<std::uint8_t>(b) >> 4]);
        out.push_back(digits[static_cast<std::uint8_t>(b) & 15]);
    }
    return out;
}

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
