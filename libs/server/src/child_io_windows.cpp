// Pipes as Asio stream handles and the child's process handle as an Asio
// object handle, both served by the completion port.
#include "child_io.hpp"

namespace quillory::adb::detail {

void start_reading(const Strand& strand, process::Handle pipe, const std::shared_ptr<Watched>& watched) {
    auto stream = std::make_shared<asio::windows::stream_handle>(strand, reinterpret_cast<HANDLE>(pipe.release()));
    watched->close = [stream] {
        asio::error_code ignored;
        stream->close(ignored);
    };
    asio::co_spawn(strand, read_until_end(stream, watched), asio::detached);
}

void start_exit_wait(const Strand& strand, process::Handle exit, const std::shared_ptr<Watched>& watched) {
    auto process = std::make_shared<asio::windows::object_handle>(strand, reinterpret_cast<HANDLE>(exit.release()));
    watched->close = [process] {
        asio::error_code ignored;
        process->close(ignored);
    };
    // A process handle is signalled when the process ends.
    process->async_wait([process, watched](const asio::error_code& ec) {
        if (ec != asio::error::operation_aborted) watched->finish(std::nullopt);
    });
}

}  // namespace quillory::adb::detail
