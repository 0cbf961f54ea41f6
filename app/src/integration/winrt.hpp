#pragma once
// Windows only: the few WinRT interfaces the program calls, declared by hand
// from their documented interface ids and method order (MinGW ships no
// WinRT headers), and the helpers to reach a runtime class's statics and to
// wait for an asynchronous operation.

#include <windows.h>
#include <asyncinfo.h>
#include <inspectable.h>
#include <oleauto.h>
#include <roapi.h>
#include <winstring.h>
#include <wrl/client.h>

#include <cctype>
#include <chrono>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "quillory/core/error.hpp"
#include "quillory/core/win32.hpp"

namespace quillory::winrt {

using Microsoft::WRL::ComPtr;

// Windows.Foundation.IAsyncOperation<T>, for a T that is an interface or a
// 32-bit enumeration; its own id depends on T and is never needed here.
template <typename T>
struct IAsyncOperation : IInspectable {
    virtual HRESULT STDMETHODCALLTYPE put_Completed(IUnknown* handler) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_Completed(IUnknown** handler) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetResults(T* results) = 0;
};

// Windows.ApplicationModel.StartupTaskState.
enum class StartupTaskState : std::int32_t {
    Disabled = 0,
    DisabledByUser = 1,
    Enabled = 2,
    DisabledByPolicy = 3,
    EnabledByPolicy = 4,
};

// Windows.ApplicationModel.IStartupTask (the StartupTask class's default interface).
struct IStartupTask : IInspectable {
    virtual HRESULT STDMETHODCALLTYPE RequestEnableAsync(IAsyncOperation<StartupTaskState>** operation) = 0;
    virtual HRESULT STDMETHODCALLTYPE Disable() = 0;
    virtual HRESULT STDMETHODCALLTYPE get_State(StartupTaskState* state) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_TaskId(HSTRING* id) = 0;
};

// Windows.ApplicationModel.IStartupTaskStatics.
struct IStartupTaskStatics : IInspectable {
    static constexpr IID iid = {0xee5b60bd, 0xa148, 0x41a7, {0xb2, 0x6e, 0xe8, 0xb8, 0x8a, 0x1e, 0x62, 0xf8}};
    virtual HRESULT STDMETHODCALLTYPE GetForCurrentPackageAsync(IInspectable** operation) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetAsync(HSTRING task_id, IAsyncOperation<IStartupTask*>** operation) = 0;
};

// Windows.ApplicationModel.Activation.IActivatedEventArgs.
struct IActivatedEventArgs : IInspectable {
    virtual HRESULT STDMETHODCALLTYPE get_Kind(std::int32_t* kind) = 0;
};
// ActivationKind.StartupTask.
inline constexpr std::int32_t activation_kind_startup_task = 1020;

// Windows.ApplicationModel.IAppInstanceStatics.
struct IAppInstanceStatics : IInspectable {
    static constexpr IID iid = {0x9d11e77f, 0x9ea6, 0x47af, {0xa6, 0xec, 0x46, 0x78, 0x4c, 0x5b, 0xa2, 0x54}};
    virtual HRESULT STDMETHODCALLTYPE get_RecommendedInstance(IInspectable** instance) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetActivatedEventArgs(IActivatedEventArgs** args) = 0;
};

// The error details a failed WinRT call leaves on its thread.
struct IRestrictedErrorInfo : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE GetErrorDetails(BSTR* description, HRESULT* error, BSTR* restricted_description,
                                                      BSTR* capability_sid) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetReference(BSTR* reference) = 0;
};

// The description the failed call left for `hr` on this thread (its
// restricted one first), or empty. Looked up at run time: not every
// system's combase.dll has it.
inline std::string attached_description(HRESULT hr) {
    const HMODULE combase = GetModuleHandleW(L"combase.dll");
    if (!combase) return {};
    using Get = HRESULT(WINAPI*)(IRestrictedErrorInfo**);
    const auto get = reinterpret_cast<Get>(reinterpret_cast<void (*)()>(GetProcAddress(combase, "GetRestrictedErrorInfo")));
    ComPtr<IRestrictedErrorInfo> info;
    if (!get || get(info.GetAddressOf()) != S_OK || !info) return {};
    BSTR description = nullptr, restricted = nullptr, sid = nullptr;
    HRESULT error = S_OK;
    std::string out;
    if (SUCCEEDED(info->GetErrorDetails(&description, &error, &restricted, &sid)) && error == hr) {
        for (BSTR text : {restricted, description}) {
            if (out.empty() && text) out = win32::narrow(std::wstring_view(text, SysStringLen(text)));
        }
    }
    SysFreeString(description);
    SysFreeString(restricted);
    SysFreeString(sid);
    while (!out.empty() && std::isspace(static_cast<unsigned char>(out.back()))) out.pop_back();
    return out;
}

// The text of a failed call: the description attached to the error, else
// the system's text for the HRESULT.
inline Error hresult_error(HRESULT hr) {
    std::string message = attached_description(hr);
    if (message.empty()) message = win32::message_text(static_cast<DWORD>(hr));
    if (message.empty()) message = fmt::format("error 0x{:08X}", static_cast<unsigned long>(hr));
    return Error(std::move(message));
}

// The statics (activation factory) of the runtime class `name`.
template <typename Statics>
Result<ComPtr<Statics>> statics(std::wstring_view name) {
    HSTRING_HEADER header;
    HSTRING id = nullptr;
    HRESULT hr = WindowsCreateStringReference(name.data(), static_cast<UINT32>(name.size()), &header, &id);
    if (FAILED(hr)) return std::unexpected(hresult_error(hr));
    ComPtr<Statics> out;
    hr = RoGetActivationFactory(id, Statics::iid, reinterpret_cast<void**>(out.GetAddressOf()));
    if (FAILED(hr)) return std::unexpected(hresult_error(hr));
    if (!out) return std::unexpected(hresult_error(E_POINTER));
    return out;
}

// Waits for `operation` to end, then takes its results. The status is
// polled: a completion handler would need the operation's own interface id.
template <typename T>
Result<T> wait(IAsyncOperation<T>* operation) {
    ComPtr<IAsyncInfo> info;
    HRESULT hr = operation->QueryInterface(IID_PPV_ARGS(&info));
    if (FAILED(hr)) return std::unexpected(hresult_error(hr));
    for (;;) {
        AsyncStatus status = Started;
        hr = info->get_Status(&status);
        if (FAILED(hr)) return std::unexpected(hresult_error(hr));
        if (status != Started) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    T results{};
    hr = operation->GetResults(&results);
    if (FAILED(hr)) return std::unexpected(hresult_error(hr));
    return results;
}

// A multithreaded apartment for the calling thread while it lives.
struct Apartment {
    HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    ~Apartment() {
        if (SUCCEEDED(hr)) CoUninitialize();
    }
};

}  // namespace quillory::winrt
