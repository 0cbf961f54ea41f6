#pragma once
// The child program of the process tests.

#include <filesystem>
#include <string>
#include <vector>

#include "quillory/core/process.hpp"

namespace quillory::process {

inline std::filesystem::path tool_path() { return std::filesystem::absolute(QUILLORY_CHILD_TOOL); }

// child_tool with `steps`, both outputs piped.
inline Command tool(std::vector<std::string> steps) {
    Command c{.program = tool_path(), .args = std::move(steps)};
    c.out = Stdio::Pipe;
    c.err = Stdio::Pipe;
    return c;
}

}  // namespace quillory::process
