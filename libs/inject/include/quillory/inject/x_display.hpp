#pragma once
// A connection to the X server (X systems only) that can't end the process:
// Xlib's default handlers exit on a failed request and when the server goes
// away. On a Connection both become error values instead (libX11 1.8's
// per-display exit handler); other displays of the process keep the
// handlers they had.

#include <memory>
#include <optional>
#include <string>

#include <quillory/core/error.hpp>

struct _XDisplay;

namespace quillory::x_display {

class Connection {
public:
    // The server that DISPLAY names; none when DISPLAY is unset or empty (no
    // display at all). Fails when the server can't be reached.
    static Result<std::optional<Connection>> open();

    Connection(Connection&&) noexcept;
    Connection& operator=(Connection&&) noexcept;
    ~Connection();

    _XDisplay* get() const;
    const std::string& name() const;

    // Waits until the server has handled every request sent so far, then
    // fails when it has gone away or when one of them failed since the last
    // check. A connection whose server has gone stays failed.
    Result<void> check();

    // What the error handlers record about a connection.
    struct State;

private:
    explicit Connection(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace quillory::x_display
