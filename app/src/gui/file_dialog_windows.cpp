// The file chooser on Windows: the common Open dialog (IFileOpenDialog) in a
// single-threaded apartment of the calling thread.

#include <windows.h>

#include <objbase.h>
#include <shobjidl.h>

#include <fmt/format.h>

#include "gui/file_dialog.hpp"
#include "quillory/core/win32.hpp"

namespace quillory::file_dialog {

namespace {

// The system's message for a failed call, e.g. "can't show the Open dialog: …".
Failed failed(std::string_view what, HRESULT hr) {
    // Formats the HRESULT through the system error category, so the Failed value carries the step
    // that failed and the system's own text after a colon.
    return Failed{fmt::format("{}: {}", what, std::system_category().message(static_cast<int>(hr)))};
}

// Holds one COM interface pointer and calls Release on it when the scope ends, so every early
// return below drops what was already obtained; a holder declared later is released first.
template <class T>
struct Released {
    T* pointer = nullptr;
    ~Released() {
        if (pointer) pointer->Release();
    }
};

Outcome ask(const Request& request) {
    Released<IFileOpenDialog> dialog;
    // IID_PPV_ARGS writes the new dialog straight into the holder, which stays null if creation
    // fails.
    HRESULT hr = CoCreateInstance(CLSID_FileOpenDialog, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&dialog.pointer));
    if (FAILED(hr)) return failed("can't make the Open dialog", hr);

    const std::wstring title = win32::wide(request.title);
    if (hr = dialog.pointer->SetTitle(title.c_str()); FAILED(hr)) return failed("can't title the Open dialog", hr);

    const std::wstring filter_name = win32::wide(request.filter_name);
    const std::wstring pattern = win32::wide(request.pattern);
    // A single filter entry whose strings point into the two wide strings above, so those must
    // stay alive through the SetFileTypes call.
    const COMDLG_FILTERSPEC filter{filter_name.c_str(), pattern.c_str()};
    if (hr = dialog.pointer->SetFileTypes(1, &filter); FAILED(hr)) {
        return failed("can't set the Open dialog's file types", hr);
    }

    FILEOPENDIALOGOPTIONS options = 0;
    // The current options are read first, so the dialog's defaults are kept and only two flags are
    // added; forcing file-system items is what lets SIGDN_FILESYSPATH give a path later.
    if (hr = dialog.pointer->GetOptions(&options); FAILED(hr)) return failed("can't read the Open dialog's options", hr);
    if (hr = dialog.pointer->SetOptions(options | FOS_FORCEFILESYSTEM | FOS_FILEMUSTEXIST); FAILED(hr)) {
        return failed("can't set the Open dialog's options", hr);
    }

    hr = dialog.pointer->Show(nullptr);
    // Cancelling is itself a failing HRESULT, so it is told apart before the general FAILED check.
    if (hr == HRESULT_FROM_WIN32(ERROR_CANCELLED)) return Cancelled{};
    if (FAILED(hr)) return failed("can't show the Open dialog", hr);

    Released<IShellItem> item;
    if (hr = dialog.pointer->GetResult(&item.pointer); FAILED(hr)) return failed("can't read the chosen file", hr);
    PWSTR path = nullptr;
    if (hr = item.pointer->GetDisplayName(SIGDN_FILESYSPATH, &path); FAILED(hr)) {
        return failed("can't read the chosen file's path", hr);
    }
    std::filesystem::path chosen(path);
    // The path is copied into `chosen` before the shell's buffer is freed.
    CoTaskMemFree(path);
    return Picked{std::move(chosen)};
}

}  // namespace

Outcome choose_file(const Request& request) {
    // S_FALSE (COM already initialized on this thread) also counts as success and needs its
    // matching CoUninitialize; a failure such as a different apartment mode leaves COM as it was,
    // and the dialog is tried anyway.
    const HRESULT init = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    Outcome outcome = ask(request);  // releases the dialog before COM is left
    if (SUCCEEDED(init)) CoUninitialize();
    return outcome;
}

}  // namespace quillory::file_dialog
