#pragma once
// The licence agreement and the open-source licence notices built into the
// program (app/licenses), printed by `licenses` and shown on the Licences page.

#include <string>
#include <string_view>

namespace quillory::licenses {

std::string_view copyright_line();  // one line, no line end
std::string_view agreement();       // ends with a line end
std::string_view notices();         // ends with a line end

// What `licenses` prints: the product, version and copyright line, an empty
// line, the agreement, two empty lines, the notices and one empty line.
std::string full_text();

}  // namespace quillory::licenses
