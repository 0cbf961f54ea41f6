/*
 * Saves the variable's prior value first; the destructor restores it, or unsets it if it had none.
 */
#include "scoped_env.hpp"

#include "quillory/core/native_text.hpp"

namespace quillory::test {

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value)
    : name_(std::move(name)), previous_(native_text::env(name_)) {
    set_env(name_, value);
}

ScopedEnv::~ScopedEnv() { set_env(name_, previous_); }

}  // namespace quillory::test
