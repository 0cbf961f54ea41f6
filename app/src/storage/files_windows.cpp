// The replacement through CreateFileW, FlushFileBuffers and MoveFileExW,
// which replaces the target in one step; the read through CreateFileW,
// refusing what GetFileType says is no disk file.
#include <windows.h>

#include <algorithm>

#include <fmt/format.h>

#include "quillory/core/native_text.hpp"
#include "quillory/core/win32.hpp"
#include "storage/files.hpp"

namespace quillory::files {

namespace {

// Anything but a disk file: a named pipe's reads wait for its server, a
// device's may never end. Only the checks on the open handle; its size.
Result<std::size_t> check_open_file(HANDLE handle, const ReadRules& rules) {
    switch (GetFileType(handle)) {
        case FILE_TYPE_DISK: break;
        case FILE_TYPE_PIPE: return fail(detail::not_regular("a pipe"));
        case FILE_TYPE_CHAR: return fail(detail::not_regular("a device"));
        default:
            if (GetLastError() != NO_ERROR) return fail(last_os_error());
            return fail(detail::not_regular("something else"));
    }
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(handle, &size)) return fail(last_os_error());
    if (size.QuadPart < 0 || static_cast<std::uint64_t>(size.QuadPart) > rules.max_size) {
        return fail(detail::too_large(rules));
    }
    return static_cast<std::size_t>(size.QuadPart);
}

// Reads to the end, but never more than one byte beyond the bound: the
// file may grow after it was measured.
Result<std::vector<std::uint8_t>> read_bounded(HANDLE handle, std::size_t measured, const ReadRules& rules) {
    std::vector<std::uint8_t> bytes(std::min(measured, rules.max_size) + 1);
    std::size_t done = 0;
    for (;;) {
        if (done == bytes.size()) {
            if (done > rules.max_size) return fail(detail::too_large(rules));
            bytes.resize(std::min(bytes.size() * 2, rules.max_size + 1));
        }
        DWORD got = 0;
        const auto chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1 << 30));
        if (!ReadFile(handle, bytes.data() + done, chunk, &got, nullptr)) return fail(last_os_error());
        if (got == 0) break;
        done += got;
    }
    bytes.resize(done);
    return bytes;
}

}  // namespace

Result<std::optional<std::vector<std::uint8_t>>> read_regular_file(const std::filesystem::path& path,
                                                                   const ReadRules& rules) {
    const std::string reading = fmt::format("reading {}", native_text::to_utf8(path));
    // Sharing as the C library's reads do, and deletion too, so a save that
    // replaces the file meanwhile is not refused.
    process::Handle file = win32::own(CreateFileW(path.c_str(), GENERIC_READ,
                                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) {
        const DWORD err = GetLastError();
        if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return std::nullopt;
        return fail_last_error(reading);
    }
    auto measured = check_open_file(win32::native(file), rules);
    if (!measured) return fail(std::move(measured.error()).context(reading));
    auto bytes = read_bounded(win32::native(file), *measured, rules);
    if (!bytes) return fail(std::move(bytes.error()).context(reading));
    return std::move(*bytes);
}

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
