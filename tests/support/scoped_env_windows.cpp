#include <cstdlib>

#include "scoped_env.hpp"

namespace quillory::test {

// Windows has no setenv; an empty value removes the variable.
void set_env(const std::string& name, const std::optional<std::string>& value) {
    ::_putenv_s(name.c_str(), value ? value->c_str() : "");
}

}  // namespace quillory::test
