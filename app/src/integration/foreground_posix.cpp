// The foreground check on POSIX: the X server delivers synthetic input to
// every window, whichever user's process owns it, so no window is out of
// this program's reach and there is nothing to warn about.

#include "integration/foreground.hpp"

namespace quillory::foreground {

System real_system() {
    System system;
    system.rights_keep_input_out = false;
    return system;
}

}  // namespace quillory::foreground
