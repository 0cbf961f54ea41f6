#pragma once
// Asking the user for one existing file through the system's own chooser.
//
// Windows: the common Open dialog. POSIX: the desktop portal's FileChooser
// on the session bus; without one, zenity when it is installed and a display
// is set; without either there is no chooser, and the caller asks for a
// typed path instead.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace quillory::file_dialog {

struct Request {
    std::string title;
    std::string filter_name;  // what the filter is called in the chooser
    std::string pattern;      // the file names it shows, e.g. "adb"
};

struct Picked {
    std::filesystem::path path;
};
struct Cancelled {};
struct Failed {
    std::string text;  // why the chooser gave no answer, for the user
};
struct Unavailable {};  // no chooser on this system
using Outcome = std::variant<Picked, Cancelled, Failed, Unavailable>;

// Shows the chooser and blocks until the user answers, however long that
// takes: call it from a worker thread.
Outcome choose_file(const Request& request);

// The local path a "file://" URI names (host empty or "localhost", escapes
// decoded); none for any other URI or a decoded NUL.
std::optional<std::filesystem::path> path_from_uri(std::string_view uri);

}  // namespace quillory::file_dialog
