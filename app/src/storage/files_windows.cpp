// The replacement through CreateFileW, FlushFileBuffers and MoveFileExW,
// which replaces the target in one step.
#include <windows.h>

#include <algorithm>

#include <fmt/format.h>

#include "quillory/core/native_text.hpp"
#include "quillory/core/win32.hpp"
#include "storage/files.hpp"

namespace quillory::files {

Result<void> detail::write_then_rename(const std::filesystem::path& tmp, const std::filesystem::path& path,
                                       std::span<const std::uint8_t> bytes) {
    const std::string writing = fmt::format("writing {}", native_text::to_utf8(tmp));
    process::Handle file =
        win32::own(CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) return fail_last_error(writing);
    const HANDLE handle = win32::native(file);
    // A full disk or a refused move leaves nothing behind: the error is
    // taken first, then the file is closed and deleted.
    auto discard = [&](std::string context) {
        auto error = fail_last_error(std::move(context));
        file.reset();
        DeleteFileW(tmp.c_str());
        return error;
    };
    std::size_t done = 0;
    while (done < bytes.size()) {
        DWORD written = 0;
        const auto chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1 << 30));
        if (!WriteFile(handle, bytes.data() + done, chunk, &written, nullptr)) return discard(writing);
        done += written;
    }
    if (!FlushFileBuffers(handle)) return discard(writing);
    if (!CloseHandle(reinterpret_cast<HANDLE>(file.release()))) return discard(writing);
    if (!MoveFileExW(tmp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        return discard(fmt::format("replacing {}", native_text::to_utf8(path)));
    }
    return {};
}

}  // namespace quillory::files
