#pragma once
// Paired devices for the store tests.

#include <cstdint>
#include <string>

#include "quillory/engine/engine.hpp"

namespace quillory::test {

// A device whose id and key bytes follow from `seed`.
inline engine::PairedPhone phone(std::uint8_t seed, std::string name) {
    engine::PairedPhone p;
    p.name = std::move(name);
    for (std::size_t i = 0; i < p.id.size(); ++i) p.id[i] = static_cast<std::uint8_t>(seed + i);
    for (std::size_t i = 0; i < 32; ++i) p.key[i] = static_cast<std::uint8_t>(seed * 3 + i);
    return p;
}

}  // namespace quillory::test
