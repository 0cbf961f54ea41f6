// The reading thread blocks in ReadFile (a pipe or a file) or ReadConsoleW
// (a console, read as UTF-16 so typed text arrives as UTF-8 whatever the
// console's code page). The reader's destructor sets a flag and cancels the
// thread's pending read with CancelSynchronousIo until the thread has ended:
// a cancel that comes just before the read starts is lost, so it is
// repeated. A read that can't be cancelled (a pipe that Wine hands down from
// the Linux side) is left to end with the process: the thread shares what it
// reads into and, once stopped, hands nothing over.
#include "console/line_reader.hpp"

#include <windows.h>

#include <io.h>

#include <array>
#include <atomic>
#include <memory>
#include <string>

#include "quillory/core/win32.hpp"

namespace quillory::console {

namespace {

// A line that starts with Ctrl+Z ends typed input, as in the C runtime.
constexpr wchar_t end_of_input_mark = L'\x1a';

// What the reading thread uses; it outlives the reader when the thread does.
struct Reading {
    HANDLE input = INVALID_HANDLE_VALUE;
    LineSplitter lines;
    std::atomic<bool> stopping{false};

    explicit Reading(LineSplitter splitter) : lines(std::move(splitter)) {}

    static DWORD WINAPI run(void* param) {
        const std::unique_ptr<std::shared_ptr<Reading>> owned(static_cast<std::shared_ptr<Reading>*>(param));
        Reading& reading = **owned;
        DWORD mode = 0;
        if (GetConsoleMode(reading.input, &mode)) {
            reading.read_console();
        } else {
            reading.read_file();
        }
        return 0;
    }

    void read_file() {
        std::array<char, 8192> buffer{};
        while (!stopping) {
            DWORD n = 0;
            if (!ReadFile(input, buffer.data(), static_cast<DWORD>(buffer.size()), &n, nullptr)) {
                if (stopping) return;  // the console has ended
                // The writer of a pipe closed its end: that is the end of input.
                return lines.end(GetLastError() == ERROR_BROKEN_PIPE);
            }
            if (stopping) return;
            if (n == 0) return lines.end(true);
            if (!lines.feed({buffer.data(), n})) return lines.end(false);
        }
    }

    void read_console() {
        std::array<wchar_t, 4096> buffer{};
        std::wstring carried;  // a high surrogate whose pair comes with the next read
        while (!stopping) {
            DWORD n = 0;
            if (!ReadConsoleW(input, buffer.data(), static_cast<DWORD>(buffer.size()), &n, nullptr)) {
                if (stopping) return;
                return lines.end(false);
            }
            if (stopping) return;
            // Ctrl+C interrupts a read with nothing read; the console's own
            // Ctrl+C watch decides what happens next.
            if (n == 0) continue;
            std::wstring text = std::move(carried);
            text.append(buffer.data(), n);
            carried.clear();
            if (text.front() == end_of_input_mark) return lines.end(true);
            if (IS_HIGH_SURROGATE(text.back())) {
                carried = text.back();
                text.pop_back();
            }
            if (!lines.feed(win32::narrow(text))) return lines.end(false);
        }
    }
};

// How long the reader tries to cancel a pending read before leaving it.
constexpr DWORD cancel_limit_ms = 500;

}  // namespace

struct LineReader::Native {
    std::shared_ptr<Reading> reading;
    HANDLE thread = nullptr;

    ~Native() {
        if (thread == nullptr) return;
        reading->stopping = true;
        for (DWORD waited = 0; waited < cancel_limit_ms && WaitForSingleObject(thread, 0) == WAIT_TIMEOUT;
             waited += 20) {
            CancelSynchronousIo(thread);
            WaitForSingleObject(thread, 20);
        }
        CloseHandle(thread);
    }
};

LineReader::LineReader(int fd, std::shared_ptr<async::Notifier> notifier) : native_(std::make_unique<Native>()) {
    auto [tx, rx] = make_channel<std::optional<std::string>>();
    lines_.emplace(std::move(rx));
    lines_->set_waker(async::Notifier::waker(std::move(notifier)));
    auto reading = std::make_shared<Reading>(LineSplitter(std::move(tx)));
    reading->input = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
    if (reading->input == INVALID_HANDLE_VALUE || reading->input == nullptr) {
        reading->lines.end(false);  // nothing to read
        return;
    }
    auto* param = new std::shared_ptr<Reading>(reading);
    native_->thread = CreateThread(nullptr, 0, Reading::run, param, 0, nullptr);
    if (native_->thread == nullptr) {
        delete param;
        reading->lines.end(false);
        return;
    }
    native_->reading = std::move(reading);
}

LineReader::~LineReader() = default;

}  // namespace quillory::console
