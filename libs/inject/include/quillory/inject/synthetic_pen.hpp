#pragma once
// The system's synthetic pen: on Windows the pointer-injection backend, on
// systems without synthetic pen input a backend that can't be created (so
// only a dry run works there).

#include <quillory/inject/injector.hpp>

namespace quillory::synthetic_pen {

// The factory for Injector::start. Where there is no synthetic pen input it
// fails with a text that says so and points at --dry-run.
injector::BackendFactory factory();

}  // namespace quillory::synthetic_pen
