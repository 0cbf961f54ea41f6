/*
 * POSIX side of the child-program helpers: argv is used as it stands, the streams already pass
 * bytes unchanged, and names come from environ.
 */
#include <unistd.h>

#include "test_program.hpp"

namespace quillory::test {

int own_pid() { return static_cast<int>(::getpid()); }
void binary_standard_streams() {}
std::vector<std::string> arguments(int argc, char** argv) { return {argv + 1, argv + argc}; }

std::vector<std::string> environment_names() {
    std::vector<std::string> names;
    for (char** entry = environ; *entry; ++entry) {
        const std::string text(*entry);
        // An entry without '=' makes find return npos, so its whole text is kept.
        names.push_back(text.substr(0, text.find('=')));
    }
    return names;
}

}  // namespace quillory::test
