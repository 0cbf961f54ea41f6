/*
 * This system has no synthetic pen, so the factory's maker always fails, with a message pointing
 * to the dry-run option.
 */
#include <quillory/inject/synthetic_pen.hpp>

namespace quillory::synthetic_pen {

injector::BackendFactory factory() {
    return []() -> std::expected<std::unique_ptr<injector::Backend>, injector::BackendError> {
        return std::unexpected(injector::BackendError{
            "this system has no synthetic pen input; start Quillory with --dry-run to log the pen input instead"});
    };
}

}  // namespace quillory::synthetic_pen
