// What a child is, whatever the system: moving, dropping and waiting. The
// system's own steps (spawn, kill, reap) are in the halves.
#include "quillory/core/process.hpp"

namespace quillory::process {

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      process_(std::move(other.process_)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)),
      status_(std::move(other.status_)) {}

Child& Child::operator=(Child&& other) noexcept {
    if (this != &other) {
        kill_and_reap();
        pid_ = std::exchange(other.pid_, -1);
        process_ = std::move(other.process_);
        stdout_ = std::move(other.stdout_);
        stderr_ = std::move(other.stderr_);
        status_ = std::move(other.status_);
    }
    return *this;
}

Child::~Child() { kill_and_reap(); }

void Child::kill_and_reap() {
    if (pid_ < 0) return;
    kill();
    (void)wait();
}

Result<ExitStatus> Child::wait() {
    auto status = reap(true);
    if (!status) return fail(std::move(status.error()));
    return **status;  // a blocking wait never returns early
}

Result<std::optional<ExitStatus>> Child::try_wait() { return reap(false); }

}  // namespace quillory::process
