#pragma once
// The Help page's topics, built into the program from app/texts/help.txt:
// a topic is a title line followed by its bullet lines ("• " and marked-up
// text); blank lines between topics are ignored.

#include <string_view>
#include <vector>

#include "quillory/core/error.hpp"

namespace quillory::help {

struct Topic {
    std::string_view title;
    std::vector<std::string_view> bullets;  // each begins with "• "
};

// The built-in text, as written.
std::string_view text();

// The topics of a help text (views into it); fails on a bullet before the
// first title or a title without bullets.
Result<std::vector<Topic>> parse(std::string_view text);

// The built-in topics, parsed once.
const std::vector<Topic>& topics();

}  // namespace quillory::help
