/*
 * Fills the buffer from getrandom, looping over short reads and retrying interrupted calls; any
 * other failure or a zero return prints a message to stderr and aborts the process.
 */
#include "quillory/core/random.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <sys/random.h>

namespace quillory::random {

void os_fill(std::span<std::uint8_t> out) {
    std::size_t done = 0;
    while (done < out.size()) {
        const ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            std::fputs("OS random number generator failed\n", stderr);
            std::abort();
        }
        done += static_cast<std::size_t>(n);
    }
}

}  // namespace quillory::random
