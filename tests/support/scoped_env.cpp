#include "scoped_env.hpp"

#include <cstdlib>

namespace quillory::test {

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) previous_ = old;
    set_env(name_, value);
}

ScopedEnv::~ScopedEnv() { set_env(name_, previous_); }

}  // namespace quillory::test
