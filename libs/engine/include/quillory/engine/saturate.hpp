#pragma once
// Saturating conversions. A plain cast of NaN or of a value outside the
// target's range is undefined behaviour, so every narrowing of a computed
// number goes through one of these.

#include <cmath>
#include <cstdint>
#include <limits>

namespace quillory::engine {

// Truncates toward zero; NaN gives 0, values beyond the range give its ends.
template <class Int>
constexpr Int saturate(double v) {
    using L = std::numeric_limits<Int>;
    if (std::isnan(v)) return 0;
    if (v <= static_cast<double>(L::min())) return L::min();
    // max() may round up to the next power of two as a double, so compare with >=.
    if (v >= static_cast<double>(L::max())) return L::max();
    return static_cast<Int>(v);
}

// Narrows a wide integer, clamping to the target's range.
template <class Int>
constexpr Int saturate_int(std::int64_t v) {
    using L = std::numeric_limits<Int>;
    if (v < static_cast<std::int64_t>(L::min())) return L::min();
    if (v > static_cast<std::int64_t>(L::max())) return L::max();
    return static_cast<Int>(v);
}

// Rounds to the nearest integer with halves away from zero, then saturates.
template <class Int>
Int round_saturate(double v) {
    return saturate<Int>(std::round(v));
}

}  // namespace quillory::engine
