#include "startup/console_streams.hpp"

namespace quillory::console_streams {

// Standard input is the terminal's, or what the caller redirected.
void bind_input_to_console() {}

}  // namespace quillory::console_streams
