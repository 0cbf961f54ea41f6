// Pipes and the child's pidfd as Asio descriptors on the reactor.
#include "child_io.hpp"

namespace quillory::adb::detail {

using Descriptor = asio::posix::stream_descriptor;

void start_reading(const Strand& strand, process::Handle pipe, const std::shared_ptr<Watched>& watched) {
    auto stream = std::make_shared<Descriptor>(strand, static_cast<int>(pipe.release()));
    watched->close = [stream] {
        asio::error_code ignored;
        stream->close(ignored);
    };
    asio::co_spawn(strand, read_until_end(stream, watched), asio::detached);
}

void start_exit_wait(const Strand& strand, process::Handle exit, const std::shared_ptr<Watched>& watched) {
    auto pidfd = std::make_shared<Descriptor>(strand, static_cast<int>(exit.release()));
    watched->close = [pidfd] {
        asio::error_code ignored;
        pidfd->close(ignored);
    };
    // A pidfd becomes readable when its process ends.
    pidfd->async_wait(Descriptor::wait_read, [pidfd, watched](const asio::error_code& ec) {
        if (ec != asio::error::operation_aborted) watched->finish(std::nullopt);
    });
}

}  // namespace quillory::adb::detail
