/*
 * The thread's last Win32 error code, in the system category, as an Error.
 */
#include <windows.h>

#include "quillory/core/error.hpp"

namespace quillory {

Error last_os_error() {
    return Error::from_code(std::error_code(static_cast<int>(GetLastError()), std::system_category()));
}

}  // namespace quillory
