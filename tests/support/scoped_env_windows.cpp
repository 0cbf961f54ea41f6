#include <cstdlib>

#include "quillory/core/win32.hpp"
#include "scoped_env.hpp"

namespace quillory::test {

// Windows has no setenv; an empty value removes the variable. The wide call
// takes any text (the narrow one only the code page's letters).
void set_env(const std::string& name, const std::optional<std::string>& value) {
    ::_wputenv_s(win32::wide(name).c_str(), value ? win32::wide(*value).c_str() : L"");
}

}  // namespace quillory::test
