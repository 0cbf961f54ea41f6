/*
 * Fills the buffer from the system-preferred BCrypt generator, which takes a ULONG length, so
 * larger buffers go in chunks of at most the ULONG maximum; any failure prints a message and
 * aborts the process.
 */
#include "quillory/core/random.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include <windows.h>
#include <bcrypt.h>

namespace quillory::random {

void os_fill(std::span<std::uint8_t> out) {
    std::size_t done = 0;
    while (done < out.size()) {
        const auto chunk = static_cast<ULONG>(std::min<std::size_t>(out.size() - done, std::numeric_limits<ULONG>::max()));
        if (!BCRYPT_SUCCESS(BCryptGenRandom(nullptr, out.data() + done, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
            std::fputs("OS random number generator failed\n", stderr);
            std::abort();
        }
        done += chunk;
    }
}

}  // namespace quillory::random
