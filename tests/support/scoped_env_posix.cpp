/*
 * setenv with overwrite 1 replaces any existing value; nullopt removes the variable instead.
 */
#include <cstdlib>

#include "scoped_env.hpp"

namespace quillory::test {

void set_env(const std::string& name, const std::optional<std::string>& value) {
    if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
    } else {
        ::unsetenv(name.c_str());
    }
}

}  // namespace quillory::test
