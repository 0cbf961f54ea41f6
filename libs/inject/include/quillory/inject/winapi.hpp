/*
 * On Windows every name below comes from the system header. Elsewhere each alias, struct and
 * constant mirrors its Windows counterpart, and the functions are only declared, so a program that
 * calls them must link definitions of its own. Handles are pointers to distinct incomplete
 * structs, which keeps one handle kind from being passed as another without a cast. The synthetic
 * pointer calls are reached not by name but through the table that synthetic_pointer_api returns.
 */
#pragma once
// The part of the Windows API that pen injection and monitor enumeration use.
// On Windows this is <windows.h>. Elsewhere the same names are declared here,
// with the Windows sizes and values, so the Windows backend can be built and
// tested against the tests' recording layer (tests/inject); the program
// itself never uses them there.

#if defined(_WIN32)

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#else

#include <cstdarg>
#include <cstdint>

#define WINAPI
#define CALLBACK

using BOOL = int;
using BYTE = std::uint8_t;
using WORD = std::uint16_t;
using DWORD = std::uint32_t;
using LONG = std::int32_t;
using ULONG = std::uint32_t;
using UINT = unsigned int;
using INT32 = std::int32_t;
using UINT32 = std::uint32_t;
using UINT64 = std::uint64_t;
using ULONG_PTR = std::uintptr_t;
using LPARAM = std::intptr_t;
using HRESULT = std::int32_t;
using WCHAR = char16_t;
using LPWSTR = WCHAR*;
using LPCVOID = const void*;
using HANDLE = void*;

// These structs are never defined; only pointers to them are used. A separate struct per handle
// gives HWND, HMONITOR, HDC and HSYNTHETICPOINTERDEVICE distinct types.
struct HWND__;
struct HMONITOR__;
struct HDC__;
struct HSYNTHETICPOINTERDEVICE__;
using HWND = HWND__*;
using HMONITOR = HMONITOR__*;
using HDC = HDC__*;
using HSYNTHETICPOINTERDEVICE = HSYNTHETICPOINTERDEVICE__*;

// Macros, as on Windows; other C headers may have defined them already.
#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif
// Every bit set, the pointer-sized -1, so it differs from a null handle.
inline const HANDLE INVALID_HANDLE_VALUE = reinterpret_cast<HANDLE>(~std::uintptr_t{0});

struct POINT {
    LONG x;
    LONG y;
};
using LPPOINT = POINT*;

struct RECT {
    LONG left;
    LONG top;
    LONG right;
    LONG bottom;
};
using LPRECT = RECT*;
using LPCRECT = const RECT*;

// ---- monitors ----

inline constexpr int CCHDEVICENAME = 32;
// Selects what MonitorFromPoint returns for a point that lies on no monitor: null, the primary
// monitor, or the nearest one.
inline constexpr DWORD MONITOR_DEFAULTTONULL = 0x0;
inline constexpr DWORD MONITOR_DEFAULTTOPRIMARY = 0x1;
inline constexpr DWORD MONITOR_DEFAULTTONEAREST = 0x2;
// The bit in MONITORINFO::dwFlags that marks the primary monitor.
inline constexpr DWORD MONITORINFOF_PRIMARY = 0x1;

// The caller sets cbSize before GetMonitorInfoW. It tells the system whether a plain MONITORINFO
// or the larger MONITORINFOEXW is being filled.
struct MONITORINFO {
    DWORD cbSize;
    RECT rcMonitor;
    RECT rcWork;
    DWORD dwFlags;
};
using LPMONITORINFO = MONITORINFO*;

// Deriving from MONITORINFO lets its address pass as LPMONITORINFO. szDevice holds up to
// CCHDEVICENAME UTF-16 units, the terminator included.
struct MONITORINFOEXW : MONITORINFO {
    WCHAR szDevice[CCHDEVICENAME];
};

using MONITORENUMPROC = BOOL(CALLBACK*)(HMONITOR, HDC, LPRECT, LPARAM);

HMONITOR WINAPI MonitorFromPoint(POINT pt, DWORD dwFlags);
BOOL WINAPI GetMonitorInfoW(HMONITOR hMonitor, LPMONITORINFO lpmi);
BOOL WINAPI EnumDisplayMonitors(HDC hdc, LPCRECT lprcClip, MONITORENUMPROC lpfnEnum, LPARAM dwData);
BOOL WINAPI GetCursorPos(LPPOINT lpPoint);

// ---- synthetic pointer input ----

using POINTER_INPUT_TYPE = DWORD;
// A device created with PT_PEN takes pen frames, and one created with PT_TOUCH takes touch
// contacts.
enum tagPOINTER_INPUT_TYPE { PT_POINTER = 1, PT_TOUCH = 2, PT_PEN = 3, PT_MOUSE = 4, PT_TOUCHPAD = 5 };

using POINTER_FLAGS = UINT32;
inline constexpr POINTER_FLAGS POINTER_FLAG_NONE = 0x00000000;
inline constexpr POINTER_FLAGS POINTER_FLAG_NEW = 0x00000001;
inline constexpr POINTER_FLAGS POINTER_FLAG_INRANGE = 0x00000002;
inline constexpr POINTER_FLAGS POINTER_FLAG_INCONTACT = 0x00000004;
// DOWN, UPDATE and UP mark a frame's transition, while INRANGE and INCONTACT give its steady
// state. For example, a hovering move is UPDATE | INRANGE = 0x20000 | 0x2 = 0x20002.
inline constexpr POINTER_FLAGS POINTER_FLAG_DOWN = 0x00010000;
inline constexpr POINTER_FLAGS POINTER_FLAG_UPDATE = 0x00020000;
inline constexpr POINTER_FLAGS POINTER_FLAG_UP = 0x00040000;

enum POINTER_BUTTON_CHANGE_TYPE { POINTER_CHANGE_NONE = 0 };

// The member order and types follow the Windows layout, so a frame built against these
// declarations has the same members as on Windows.
struct POINTER_INFO {
    POINTER_INPUT_TYPE pointerType;
    UINT32 pointerId;
    UINT32 frameId;
    POINTER_FLAGS pointerFlags;
    HANDLE sourceDevice;
    HWND hwndTarget;
    POINT ptPixelLocation;
    POINT ptHimetricLocation;
    POINT ptPixelLocationRaw;
    POINT ptHimetricLocationRaw;
    DWORD dwTime;
    UINT32 historyCount;
    INT32 InputData;
    DWORD dwKeyStates;
    UINT64 PerformanceCount;
    POINTER_BUTTON_CHANGE_TYPE ButtonChangeType;
};

using PEN_FLAGS = UINT32;
inline constexpr PEN_FLAGS PEN_FLAG_NONE = 0x00000000;
// penFlags reports the barrel button and the eraser end. penMask says which of pressure, rotation,
// tiltX and tiltY carry values, so a frame with pressure only has penMask 0x1.
inline constexpr PEN_FLAGS PEN_FLAG_BARREL = 0x00000001;
inline constexpr PEN_FLAGS PEN_FLAG_INVERTED = 0x00000002;
inline constexpr PEN_FLAGS PEN_FLAG_ERASER = 0x00000004;

using PEN_MASK = UINT32;
inline constexpr PEN_MASK PEN_MASK_NONE = 0x00000000;
inline constexpr PEN_MASK PEN_MASK_PRESSURE = 0x00000001;
inline constexpr PEN_MASK PEN_MASK_ROTATION = 0x00000002;
inline constexpr PEN_MASK PEN_MASK_TILT_X = 0x00000004;
inline constexpr PEN_MASK PEN_MASK_TILT_Y = 0x00000008;

struct POINTER_PEN_INFO {
    POINTER_INFO pointerInfo;
    PEN_FLAGS penFlags;
    PEN_MASK penMask;
    UINT32 pressure;
    UINT32 rotation;
    INT32 tiltX;
    INT32 tiltY;
};

using TOUCH_FLAGS = UINT32;
using TOUCH_MASK = UINT32;

struct POINTER_TOUCH_INFO {
    POINTER_INFO pointerInfo;
    TOUCH_FLAGS touchFlags;
    TOUCH_MASK touchMask;
    RECT rcContact;
    RECT rcContactRaw;
    UINT32 orientation;
    UINT32 pressure;
};

// type selects the union member that is read: touchInfo for PT_TOUCH, penInfo for PT_PEN.
struct POINTER_TYPE_INFO {
    POINTER_INPUT_TYPE type;
    union {
        POINTER_TOUCH_INFO touchInfo;
        POINTER_PEN_INFO penInfo;
    };
};

enum POINTER_FEEDBACK_MODE { POINTER_FEEDBACK_DEFAULT = 1, POINTER_FEEDBACK_INDIRECT = 2, POINTER_FEEDBACK_NONE = 3 };

// maxCount is the most contacts that one InjectSyntheticPointerInput call on this device may
// carry.
HSYNTHETICPOINTERDEVICE WINAPI CreateSyntheticPointerDevice(POINTER_INPUT_TYPE pointerType, ULONG maxCount,
                                                            POINTER_FEEDBACK_MODE mode);
BOOL WINAPI InjectSyntheticPointerInput(HSYNTHETICPOINTERDEVICE device, const POINTER_TYPE_INFO* pointerInfo,
                                        UINT32 count);
void WINAPI DestroySyntheticPointerDevice(HSYNTHETICPOINTERDEVICE device);

// ---- keyboard and mouse input ----

inline constexpr DWORD INPUT_MOUSE = 0;
inline constexpr DWORD INPUT_KEYBOARD = 1;
inline constexpr DWORD INPUT_HARDWARE = 2;

inline constexpr DWORD MOUSEEVENTF_MIDDLEDOWN = 0x0020;
inline constexpr DWORD MOUSEEVENTF_MIDDLEUP = 0x0040;
// With these flags, mouseData carries the signed wheel distance, 120 per notch.
inline constexpr DWORD MOUSEEVENTF_WHEEL = 0x0800;
inline constexpr DWORD MOUSEEVENTF_HWHEEL = 0x01000;

inline constexpr DWORD KEYEVENTF_EXTENDEDKEY = 0x0001;
inline constexpr DWORD KEYEVENTF_KEYUP = 0x0002;

inline constexpr WORD VK_TAB = 0x09;
inline constexpr WORD VK_SHIFT = 0x10;
inline constexpr WORD VK_CONTROL = 0x11;
// VK_MENU is the Alt key.
inline constexpr WORD VK_MENU = 0x12;
inline constexpr WORD VK_LWIN = 0x5B;

struct MOUSEINPUT {
    LONG dx;
    LONG dy;
    DWORD mouseData;
    DWORD dwFlags;
    DWORD time;
    ULONG_PTR dwExtraInfo;
};

struct KEYBDINPUT {
    WORD wVk;
    WORD wScan;
    DWORD dwFlags;
    DWORD time;
    ULONG_PTR dwExtraInfo;
};

struct HARDWAREINPUT {
    DWORD uMsg;
    WORD wParamL;
    WORD wParamH;
};

// type selects the union member: mi for INPUT_MOUSE, ki for INPUT_KEYBOARD. SendInput also takes
// sizeof(INPUT) as cbSize to check this layout.
struct INPUT {
    DWORD type;
    union {
        MOUSEINPUT mi;
        KEYBDINPUT ki;
        HARDWAREINPUT hi;
    };
};
using LPINPUT = INPUT*;

// Returns the number of inputs it inserted. A count below cInputs means the remaining inputs were
// blocked.
UINT WINAPI SendInput(UINT cInputs, LPINPUT pInputs, int cbSize);

// ---- errors ----

inline constexpr DWORD ERROR_INVALID_PARAMETER = 87;
inline constexpr DWORD ERROR_PROC_NOT_FOUND = 127;
// The error FormatMessageW reports when the system has no text for a message id.
inline constexpr DWORD ERROR_MR_MID_NOT_FOUND = 317;
// FROM_SYSTEM looks the code up in the system's message table. IGNORE_INSERTS leaves %1-style
// placeholders unexpanded, so no Arguments are needed.
inline constexpr DWORD FORMAT_MESSAGE_IGNORE_INSERTS = 0x00000200;
inline constexpr DWORD FORMAT_MESSAGE_FROM_SYSTEM = 0x00001000;

DWORD WINAPI GetLastError();
void WINAPI SetLastError(DWORD dwErrCode);
DWORD WINAPI FormatMessageW(DWORD dwFlags, LPCVOID lpSource, DWORD dwMessageId, DWORD dwLanguageId, LPWSTR lpBuffer,
                            DWORD nSize, va_list* Arguments);

#endif

namespace quillory::winapi {

// The synthetic pointer functions are looked up at run time: Windows before
// 10 1809 lacks them, and so does the MinGW import library. A missing one is
// null, with the thread's last error set to ERROR_PROC_NOT_FOUND by the lookup.
using CreateSyntheticPointerDeviceFn = HSYNTHETICPOINTERDEVICE(WINAPI*)(POINTER_INPUT_TYPE, ULONG,
                                                                        POINTER_FEEDBACK_MODE);
using InjectSyntheticPointerInputFn = BOOL(WINAPI*)(HSYNTHETICPOINTERDEVICE, const POINTER_TYPE_INFO*, UINT32);
using DestroySyntheticPointerDeviceFn = void(WINAPI*)(HSYNTHETICPOINTERDEVICE);

// Each entry starts null and stays null when its function was not found, so an entry must be
// tested before it is called.
struct SyntheticPointerApi {
    CreateSyntheticPointerDeviceFn create = nullptr;
    InjectSyntheticPointerInputFn inject = nullptr;
    DestroySyntheticPointerDeviceFn destroy = nullptr;
};

const SyntheticPointerApi& synthetic_pointer_api();

}  // namespace quillory::winapi
