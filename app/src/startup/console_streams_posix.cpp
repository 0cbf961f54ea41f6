#include "startup/console_streams.hpp"

namespace quillory::console_streams {

// The standard streams are the terminal's, or what the caller redirected.
void bind_to_console() {}

}  // namespace quillory::console_streams
