#pragma once
// Where the system looks for programs by name: the folders listed in PATH.

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace quillory::search_path {

// The folders of `value` (PATH's form: separated by ":", by ";" on Windows,
// where an entry may stand in double quotes), in order. Empty and relative
// entries are left out: they would name whatever folder we happen to be in.
std::vector<std::filesystem::path> folders(std::string_view value);
// The folders of the PATH environment variable; none when it is unset.
std::vector<std::filesystem::path> folders();

// The first regular file called `name` with an execute permission in the
// folders of PATH, as the shell would run it; none when there is none.
std::optional<std::filesystem::path> find_program(std::string_view name);

}  // namespace quillory::search_path
