/*
 * Cuts a byte stream into lines and sends each one to the console's channel. A line that is not
 * UTF-8 stops reading. end sends an unterminated last line only at end of file, then always sends
 * the nullopt end mark.
 */
#include "console/line_reader.hpp"

#include "quillory/core/utf8.hpp"

namespace quillory::console {

bool LineSplitter::emit(std::string line) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!utf8::valid(line)) return false;
    return out_.send(std::move(line));
}

bool LineSplitter::feed(std::string_view bytes) {
    pending_.append(bytes);
    std::size_t eol;
    while ((eol = pending_.find('\n')) != std::string::npos) {
        std::string line = pending_.substr(0, eol);
        pending_.erase(0, eol + 1);
        if (!emit(std::move(line))) return false;
    }
    return true;
}

void LineSplitter::end(bool end_of_file) {
    if (end_of_file && !pending_.empty()) (void)emit(std::move(pending_));
    pending_.clear();
    out_.send(std::nullopt);
}

}  // namespace quillory::console
