/*
 * Reads each thread's name from its comm file under /proc/self/task. A thread that ends during the
 * scan can't be read and is left out.
 */
#include "thread_names.hpp"

#include <filesystem>
#include <fstream>

namespace quillory::test {

std::vector<std::string> thread_names() {
    std::vector<std::string> names;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        if (std::getline(comm, name)) names.push_back(name);
    }
    return names;
}

}  // namespace quillory::test
