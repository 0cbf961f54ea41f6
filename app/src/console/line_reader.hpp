#pragma once
// Standard input for the console: read on a thread of its own, so the
// console's loop never blocks on it, and handed over one line at a time.
// nullopt marks the end of input, a read error or text that is not UTF-8.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "quillory/core/async.hpp"
#include "quillory/core/channel.hpp"

namespace quillory::console {

// Cuts what is read into lines: a line feed ends a line, a carriage return
// before it is dropped. Shared by the readers of every system.
class LineSplitter {
public:
    explicit LineSplitter(Sender<std::optional<std::string>> out) : out_(std::move(out)) {}
    // Hands over every complete line; false when reading should stop (a line
    // that is not UTF-8, or nobody takes lines any more).
    bool feed(std::string_view bytes);
    // The input has ended: at the end of file a last line without a line
    // feed counts. Then the end mark.
    void end(bool end_of_file);

private:
    bool emit(std::string line);

    Sender<std::optional<std::string>> out_;
    std::string pending_;
};

class LineReader {
public:
    // Reads `fd` (0 for standard input) until its end; `notifier` is woken
    // for every line and for the end.
    LineReader(int fd, std::shared_ptr<async::Notifier> notifier);
    // Stops the reading thread, whether or not a read is in progress.
    ~LineReader();
    LineReader(const LineReader&) = delete;
    LineReader& operator=(const LineReader&) = delete;

    // A line or the end, if one is waiting.
    std::optional<std::optional<std::string>> try_next() { return lines_->try_recv(); }

    // The reading thread of one system.
    struct Native;

private:
    std::optional<Receiver<std::optional<std::string>>> lines_;
    std::unique_ptr<Native> native_;
};

}  // namespace quillory::console
