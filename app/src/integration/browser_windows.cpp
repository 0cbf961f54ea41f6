// Opening a link on Windows: the shell's "open" verb, in a COM apartment of
// the thread's own as the shell asks for.

#include <windows.h>
#include <objbase.h>
#include <shellapi.h>

#include <cstdint>

#include <fmt/format.h>

#include "integration/browser.hpp"
#include "quillory/core/log.hpp"
#include "quillory/core/win32.hpp"

namespace quillory::browser {

void open_url(std::string address) {
    const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    const std::wstring wide = win32::wide(address);
    const HINSTANCE result = ShellExecuteW(nullptr, L"open", wide.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
    if (SUCCEEDED(com)) CoUninitialize();
    // Values up to 32 are the shell's failure codes.
    const auto code = reinterpret_cast<std::intptr_t>(result);
    if (code <= 32) {
        QLOG_WARN("quillory::browser", fmt::format("can't open {}: ShellExecute returned {}", address, code));
    }
}

}  // namespace quillory::browser
