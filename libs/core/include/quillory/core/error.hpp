#pragma once
// Failures are values: an Error is a chain of context messages, outermost
// first, with the root cause last. Result<T> carries either a T or an Error.

#include <expected>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace quillory {

class Error {
public:
    explicit Error(std::string message, std::error_code code = {});

    // The root cause from an errno value, e.g. "Permission denied (os error 13)".
    static Error from_errno(int err);
    static Error from_code(std::error_code code);

    // Adds an outer context message ("reading {path}").
    Error& context(std::string message) &;
    Error&& context(std::string message) &&;

    // Outermost message first, root cause last.
    const std::vector<std::string>& chain() const { return chain_; }
    const std::string& message() const { return chain_.front(); }
    const std::string& root_cause() const { return chain_.back(); }
    // The root cause's system error, if it came from one (empty otherwise).
    std::error_code code() const { return code_; }

    // "outer: inner: root".
    std::string joined() const;
    // The multi-line form: the outermost message, then "Caused by:" and one
    // indented line per cause (numbered from 0 when there are several).
    std::string report() const;

private:
    std::vector<std::string> chain_;
    std::error_code code_;
};

template <class T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message) {
    return std::unexpected(Error(std::move(message)));
}
inline std::unexpected<Error> fail(Error error) {
    return std::unexpected(std::move(error));
}
inline std::unexpected<Error> fail_errno(int err, std::string context) {
    return std::unexpected(Error::from_errno(err).context(std::move(context)));
}

// The calling thread's last system error as a root cause: errno, or
// GetLastError on Windows.
Error last_os_error();
inline std::unexpected<Error> fail_last_error(std::string context) {
    return std::unexpected(last_os_error().context(std::move(context)));
}

// Adds `message` as outer context to a failed result; passes success through.
template <class T>
Result<T> with_context(Result<T> result, std::string message) {
    if (!result) result.error().context(std::move(message));
    return result;
}

}  // namespace quillory
