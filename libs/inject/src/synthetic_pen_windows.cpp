/*
 * The pen factory is simply the Windows backend's own factory.
 */
#include <quillory/inject/synthetic_pen.hpp>

#include <quillory/inject/windows.hpp>

namespace quillory::synthetic_pen {

injector::BackendFactory factory() { return windows::backend_factory(); }

}  // namespace quillory::synthetic_pen
