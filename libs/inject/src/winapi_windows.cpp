/*
 * Looks up the synthetic pointer functions in user32 at run time. A missing export then leaves a
 * null pointer instead of stopping the program from loading.
 */
#include <quillory/inject/winapi.hpp>

namespace quillory::winapi {

namespace {

template <class Fn>
Fn lookup(HMODULE module, const char* name) {
    if (module == nullptr) return nullptr;
    // Through a generic function pointer, which any function pointer converts to.
    return reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(GetProcAddress(module, name)));
}

}  // namespace

const SyntheticPointerApi& synthetic_pointer_api() {
    // This function-local static is looked up on the first call only, and the language initialises
    // it once even if first calls overlap.
    static const SyntheticPointerApi api = [] {
        const HMODULE user32 = GetModuleHandleW(L"user32.dll");
        return SyntheticPointerApi{
            lookup<CreateSyntheticPointerDeviceFn>(user32, "CreateSyntheticPointerDevice"),
            lookup<InjectSyntheticPointerInputFn>(user32, "InjectSyntheticPointerInput"),
            lookup<DestroySyntheticPointerDeviceFn>(user32, "DestroySyntheticPointerDevice"),
        };
    }();
    // This runs on every call, so a caller that tests create can report ERROR_PROC_NOT_FOUND
    // through GetLastError.
    if (api.create == nullptr) SetLastError(ERROR_PROC_NOT_FOUND);
    return api;
}

}  // namespace quillory::winapi
