#pragma once
// Opening the window's links in the user's default browser: only https
// addresses are opened, each on a short-lived thread of its own so the
// window never waits for the system. Openings start in the order in which
// they were asked for.
//
// Windows: ShellExecuteW. POSIX: xdg-open from PATH, given the address as its
// only argument (never through a shell).

#include <string>
#include <string_view>

namespace quillory::browser {

// Whether `address` may be opened: it starts with exactly "https://" (lower
// case, nothing in front).
bool accepts(std::string_view address);

// Opens `address` on a new thread that nothing waits for, after the opening
// asked for before it has been handed over (or has taken a moment too long).
// A refused address is a warning "not opening {}: only https links are
// opened" and nothing else. Returns at once.
void open(std::string_view address);

// The body of that thread: hands `address` to the system and returns when
// the system has answered; a failure is the warning "can't open {}: {}".
void open_url(std::string address);

}  // namespace quillory::browser
