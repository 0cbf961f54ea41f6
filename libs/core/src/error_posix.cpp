/*
 * The last failed C or POSIX call's errno, as an Error.
 */
#include <cerrno>

#include "quillory/core/error.hpp"

namespace quillory {

Error last_os_error() { return Error::from_errno(errno); }

}  // namespace quillory
