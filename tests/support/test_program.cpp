/*
 * Writes the whole text with stdio, then flushes it at once.
 */
#include "test_program.hpp"

namespace quillory::test {

void write_out(std::FILE* to, std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), to);
    std::fflush(to);
}

}  // namespace quillory::test
