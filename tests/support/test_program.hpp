#pragma once
// For the small programs that tests start as children: their own process
// id, their arguments, standard streams that pass bytes unchanged (no
// "\r\n" on Windows), and whole writes.

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace quillory::test {

int own_pid();
// The arguments after the program's name, as UTF-8 (on Windows from the
// wide command line, not the code page's argv).
std::vector<std::string> arguments(int argc, char** argv);
void binary_standard_streams();
// The names of this process's environment variables, in the order the
// system holds them.
std::vector<std::string> environment_names();
// Writes all of `text` and flushes, so a reader sees it at once.
void write_out(std::FILE* to, std::string_view text);

}  // namespace quillory::test
