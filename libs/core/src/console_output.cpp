#include "quillory/core/console_output.hpp"

#include <iostream>
#include <streambuf>
#include <string>

namespace quillory::console_output {

namespace {

// Collects what the stream is given and hands it to `write` at each line
// end and each flush.
class LineBuffer final : public std::streambuf {
public:
    explicit LineBuffer(std::FILE* stream) : stream_(stream) {}

protected:
    int_type overflow(int_type c) override {
        if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
        pending_ += traits_type::to_char_type(c);
        if (c == '\n' && !send()) return traits_type::eof();
        return c;
    }
    std::streamsize xsputn(const char* text, std::streamsize n) override {
        pending_.append(text, static_cast<std::size_t>(n));
        if (std::string_view(text, static_cast<std::size_t>(n)).find('\n') != std::string_view::npos && !send()) return 0;
        return n;
    }
    int sync() override { return send() ? 0 : -1; }

private:
    bool send() {
        const bool ok = write(stream_, pending_);
        pending_.clear();
        return ok;
    }

    std::FILE* stream_;
    std::string pending_;
};

}  // namespace

void route_iostreams() {
    // Never destroyed: the library flushes std::cout after every static
    // object of ours is gone.
    static auto* out = new LineBuffer(stdout);
    static auto* err = new LineBuffer(stderr);
    std::cout.rdbuf(out);
    std::cerr.rdbuf(err);
}

}  // namespace quillory::console_output
