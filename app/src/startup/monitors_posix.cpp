#include "startup/monitors.hpp"

namespace quillory::main {

// Pixels are already physical here; there is no awareness to switch on.
void make_dpi_aware() {}

}  // namespace quillory::main
