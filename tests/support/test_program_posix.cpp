#include <unistd.h>

#include "test_program.hpp"

namespace quillory::test {

int own_pid() { return static_cast<int>(::getpid()); }
void binary_standard_streams() {}
std::vector<std::string> arguments(int argc, char** argv) { return {argv + 1, argv + argc}; }

}  // namespace quillory::test
