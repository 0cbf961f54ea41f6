#include "log_file.hpp"

#include <windows.h>

namespace quillory::logging::detail {

namespace {

// spdlog's own file sink opens through the C library: an ANSI file name (a
// folder with letters outside the code page lands elsewhere) and no delete
// sharing (nobody could move the log aside while it is open). This one
// opens the wide name with read, write and delete sharing.
class WindowsLogFile final : public LogFile {
public:
    explicit WindowsLogFile(HANDLE file) : file_(file) {}
    ~WindowsLogFile() override { CloseHandle(file_); }
    WindowsLogFile(const WindowsLogFile&) = delete;
    WindowsLogFile& operator=(const WindowsLogFile&) = delete;

    void write(std::string_view line) override {
        DWORD written = 0;
        WriteFile(file_, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
    }

private:
    HANDLE file_;
};

}  // namespace

std::unique_ptr<LogFile> LogFile::create(const std::filesystem::path& path) {
    const HANDLE file = CreateFileW(path.c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, CREATE_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return nullptr;
    return std::make_unique<WindowsLogFile>(file);
}

bool move_aside(const std::filesystem::path& path, const std::filesystem::path& old_path) {
    // Works while another run still writes the file: it opened with delete sharing.
    return MoveFileExW(path.c_str(), old_path.c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
}

}  // namespace quillory::logging::detail
