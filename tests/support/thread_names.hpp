#pragma once
// The names of this process's threads, as the system keeps them (Linux
// keeps at most 15 bytes of a name), for tests that check a thread is named.

#include <string>
#include <vector>

namespace quillory::test {

std::vector<std::string> thread_names();

}  // namespace quillory::test
