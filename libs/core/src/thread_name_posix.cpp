#include "quillory/core/thread_name.hpp"

#include <pthread.h>

#include <string>

namespace quillory::thread_name {

void set_current(std::string_view name) {
    // Linux keeps at most 15 bytes.
    const std::string shortened(name.substr(0, 15));
    pthread_setname_np(pthread_self(), shortened.c_str());
}

}  // namespace quillory::thread_name
