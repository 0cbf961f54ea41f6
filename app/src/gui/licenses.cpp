/*
 * Exposes the licence texts linked in as byte arrays with separate sizes, each returned as a view
 * over its whole array, and joins them with the version macro into the text `licenses` prints.
 */
#include "gui/licenses.hpp"

#include <cstddef>

#include <fmt/format.h>

namespace quillory::licenses {

namespace data {
extern const unsigned char copyright[];
extern const std::size_t copyright_size;
extern const unsigned char agreement[];
extern const std::size_t agreement_size;
extern const unsigned char notices[];
extern const std::size_t notices_size;
}  // namespace data

namespace {
// The size is taken as given, so no terminating zero is needed.
std::string_view view(const unsigned char* bytes, std::size_t size) {
    return std::string_view(reinterpret_cast<const char*>(bytes), size);
}
}  // namespace

std::string_view copyright_line() { return view(data::copyright, data::copyright_size); }
std::string_view agreement() { return view(data::agreement, data::agreement_size); }
std::string_view notices() { return view(data::notices, data::notices_size); }

std::string full_text() {
    return fmt::format("Quillory {} {}\n\n{}\n\n{}\n", QUILLORY_VERSION, copyright_line(), agreement(), notices());
}

}  // namespace quillory::licenses
