/*
 * An Error is a chain of messages, outermost first, with a system code; context() adds to the
 * front, and the chain prints joined on one line or as a report listing the causes below the
 * first.
 */
#include "quillory/core/error.hpp"

#include <fmt/format.h>

namespace quillory {

Error::Error(std::string message, std::error_code code) : chain_{std::move(message)}, code_(code) {}

Error Error::from_code(std::error_code code) {
    return Error(fmt::format("{} (os error {})", code.message(), code.value()), code);
}

Error Error::from_errno(int err) { return from_code(std::error_code(err, std::generic_category())); }

Error& Error::context(std::string message) & {
    chain_.insert(chain_.begin(), std::move(message));
    return *this;
}

Error&& Error::context(std::string message) && {
    chain_.insert(chain_.begin(), std::move(message));
    return std::move(*this);
}

std::string Error::joined() const {
    std::string out;
    for (const auto& m : chain_) {
        if (!out.empty()) out += ": ";
        out += m;
    }
    return out;
}

std::string Error::report() const {
    std::string out = chain_.front();
    if (chain_.size() == 1) return out;
    out += "\n\nCaused by:";
    const bool numbered = chain_.size() > 2;
    for (std::size_t i = 1; i < chain_.size(); ++i) {
        // With two or more causes each is numbered from 0 in five right-aligned columns; a single
        // cause is just indented.
        out += numbered ? fmt::format("\n{:>5}: {}", i - 1, chain_[i]) : fmt::format("\n    {}", chain_[i]);
    }
    return out;
}

}  // namespace quillory
