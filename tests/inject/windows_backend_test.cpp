/*
 * Tests WindowsBackend through the winapi recording layer: each test sets monitors, the cursor and
 * failing calls through rec::, creates a backend, injects engine actions, then compares the
 * recorded devices, pointer frames and SendInput batches field by field. Pen actions become
 * one-record PT_PEN frames on the first created device, pinches become two-contact PT_TOUCH frames
 * on the second, and shortcuts, wheels and the middle button go out as SendInput batches. The
 * fixture resets the recording around every test and starts with a 1920x1080 primary display plus
 * a 1000-pixel-wide display to its right; the clamping and pinch-centre numbers below depend on
 * that layout.
 */
#include <gtest/gtest.h>

#include <regex>

#include <quillory/inject/windows.hpp>

#include "log_capture.hpp"
#include "winapi_recording.hpp"

namespace quillory::windows {
namespace {

namespace rec = winapi::recording;
using engine::InjectAction;
using A = InjectAction;
using K = engine::PenEventKind;

// Win32 error codes handed to rec::fail; the texts below are what the backend must render for
// them, the message followed by the HRESULT, e.g. 5 becomes 0x80070005.
constexpr DWORD access_denied = 5;
constexpr DWORD invalid_parameter = 87;
const char* const access_denied_text = "Access is denied. (0x80070005)";
const char* const invalid_parameter_text = "The parameter is incorrect. (0x80070057)";

// Builds a monitor whose work area equals its full rectangle; RECT right and bottom are exclusive,
// so {0, 0, 1920, 1080} has its last pixel at (1919, 1079).
rec::MonitorEntry monitor(const char16_t* name, RECT r, bool primary = false) {
    rec::MonitorEntry m;
    m.device = name;
    m.monitor = r;
    m.work = r;
    m.flags = primary ? MONITORINFOF_PRIMARY : 0;
    return m;
}

// The pen event always carries tilt (30, -100), so tests can check that tilt is dropped without
// ConfigurePen and clamped with it; x and y ride beside the event in A::Pen.
A pen(K kind, std::int32_t x, std::int32_t y, std::uint16_t pressure = 0, bool contact = false) {
    engine::PenEvent e;
    e.kind = kind;
    e.pressure = pressure;
    e.contact = contact;
    e.tilt_x = 30;
    e.tilt_y = -100;  // out of range: clamped when tilt is on
    return A{A::Pen{e, x, y}};
}

class WindowsBackendTest : public ::testing::Test {
protected:
    // DISPLAY2 sits directly right of DISPLAY1 at x 1920..2919 with the same height, so the
    // desktop has no gap between the two.
    void SetUp() override {
        rec::reset();
        rec::set_monitors({monitor(u"\\\\.\\DISPLAY1", {0, 0, 1920, 1080}, true),
                           monitor(u"\\\\.\\DISPLAY2", {1920, 0, 2920, 1080})});
    }
    void TearDown() override { rec::reset(); }

    // On failure this records a test failure carrying the backend's error text and yields nullptr,
    // so a later dereference stops the test rather than letting it pass.
    std::unique_ptr<WindowsBackend> create() {
        auto made = WindowsBackend::create();
        EXPECT_TRUE(made) << (made ? "" : made.error().text);
        return made ? std::move(*made) : nullptr;
    }
    // Checks that the newest injected frame holds exactly one pen record and returns its
    // POINTER_PEN_INFO; earlier frames are ignored.
    static POINTER_PEN_INFO last_pen_frame() {
        const auto frames = rec::injected_frames();
        EXPECT_FALSE(frames.empty());
        EXPECT_EQ(frames.back().records.size(), 1u);
        EXPECT_EQ(frames.back().records[0].type, static_cast<POINTER_INPUT_TYPE>(PT_PEN));
        return frames.back().records[0].penInfo;
    }
};

// The pen device allows one pointer with default feedback and the touch device two with no
// feedback, and the assertion at the end shows destruction removes the pen device first, then the
// touch device.
TEST_F(WindowsBackendTest, CreatesPenAndTouchDevices) {
    auto backend = create();
    const auto devices = rec::created_devices();
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_EQ(devices[0].type, static_cast<POINTER_INPUT_TYPE>(PT_PEN));
    EXPECT_EQ(devices[0].max_count, 1u);
    EXPECT_EQ(devices[0].mode, POINTER_FEEDBACK_DEFAULT);
    EXPECT_EQ(devices[1].type, static_cast<POINTER_INPUT_TYPE>(PT_TOUCH));
    EXPECT_EQ(devices[1].max_count, 2u);
    EXPECT_EQ(devices[1].mode, POINTER_FEEDBACK_NONE);
    EXPECT_TRUE(backend->supports_pinch());
    backend.reset();
    EXPECT_EQ(rec::destroyed_devices(), (std::vector<HSYNTHETICPOINTERDEVICE>{devices[0].handle, devices[1].handle}));
}

TEST_F(WindowsBackendTest, PenDeviceFailureFailsCreation) {
    // With no skip the very first CreateSyntheticPointerDevice call, the pen device's, fails, and
    // creation returns the call name plus the system text instead of a backend.
    rec::fail(rec::Call::CreateSyntheticPointerDevice, {.error = access_denied});
    const auto made = WindowsBackend::create();
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().text, std::string("CreateSyntheticPointerDevice: ") + access_denied_text);
}

TEST_F(WindowsBackendTest, MissingTouchDeviceFallsBackWithAWarning) {
    test::LogCapture log;
    // skip = 1 lets the pen device be created and fails the second call, the touch device's, which
    // only downgrades pinch support.
    rec::fail(rec::Call::CreateSyntheticPointerDevice, {.error = invalid_parameter, .skip = 1});
    auto backend = create();
    EXPECT_FALSE(backend->supports_pinch());
    rec::set_cursor({100, 100});
    EXPECT_TRUE(backend->inject(A{A::PinchStart{300}}));
    EXPECT_TRUE(backend->inject(A{A::PinchEnd{}}));
    // Without a touch device the pinch goes out as Ctrl + wheel input, so no pointer frame is
    // injected, and only the pen device is destroyed later.
    EXPECT_TRUE(rec::injected_frames().empty());
    backend.reset();
    EXPECT_EQ(rec::destroyed_devices().size(), 1u);
    EXPECT_EQ(log.count(std::string("WARN quillory_inject::windows: no touch device for pinch zoom (") +
                        invalid_parameter_text + "); using Ctrl + wheel"),
              1u)
        << log.text();
}

// Expected pointer flags are Win32 POINTER_FLAG bits: 0x2 in range, 0x4 in contact, 0x10000 down,
// 0x20000 update, 0x40000 up; leave is an update without in-range.
TEST_F(WindowsBackendTest, PenFramesFieldByField) {
    struct Case {
        const char* name;
        A action;
        bool eraser;
        bool barrel;
        UINT32 pointer_flags;
        UINT32 pen_flags;
        UINT32 pressure;
    };
    // Pressure maps 0..65535 onto 0..1024 rounded, e.g. 32768 to 512 and 100 to 2 (1.56 rounded),
    // with contact raising a 0 to 1; hover frames report 0 whatever the event carried.
    const std::vector<Case> cases{
        {"enter", pen(K::Enter, 10, 20), false, false, 0x20002, 0, 0},
        {"hover move", pen(K::Move, 10, 20), false, false, 0x20002, 0, 0},
        {"contact move", pen(K::Move, 10, 20, 32768, true), false, false, 0x20006, 0, 512},
        {"down at full pressure", pen(K::Down, 10, 20, 65535, true), false, false, 0x10006, 0, 1024},
        {"down at no pressure", pen(K::Down, 10, 20, 0, true), false, false, 0x10006, 0, 1},
        {"up", pen(K::Up, 10, 20, 0), false, false, 0x40002, 0, 0},
        {"leave", pen(K::Leave, 10, 20), false, false, 0x20000, 0, 0},
        // The eraser end stays inverted through the contact, as a real pen's does.
        {"eraser touching", pen(K::Move, 10, 20, 100, true), true, false, 0x20006, PEN_FLAG_INVERTED | PEN_FLAG_ERASER, 2},
        {"eraser down", pen(K::Down, 10, 20, 100, true), true, false, 0x10006, PEN_FLAG_INVERTED | PEN_FLAG_ERASER, 2},
        {"eraser up", pen(K::Up, 10, 20), true, false, 0x40002, PEN_FLAG_INVERTED, 0},
        {"eraser hovering", pen(K::Move, 10, 20), true, false, 0x20002, PEN_FLAG_INVERTED, 0},
        {"barrel", pen(K::Move, 10, 20), false, true, 0x20002, PEN_FLAG_BARREL, 0},
        {"barrel and eraser down", pen(K::Down, 10, 20, 1, true), true, true, 0x10006,
         PEN_FLAG_BARREL | PEN_FLAG_INVERTED | PEN_FLAG_ERASER, 1},
    };
    auto backend = create();
    const auto device = rec::created_devices()[0].handle;
    for (auto c : cases) {
        auto& p = std::get<A::Pen>(c.action.value);
        // Each case sets the eraser and barrel bits on its own copy of the action before injecting
        // it, since pen() leaves both false.
        p.event.eraser = c.eraser;
        p.event.barrel = c.barrel;
        ASSERT_TRUE(backend->inject(c.action)) << c.name;
        EXPECT_EQ(rec::injected_frames().back().device, device) << c.name;
        const POINTER_PEN_INFO f = last_pen_frame();
        EXPECT_EQ(f.pointerInfo.pointerType, static_cast<POINTER_INPUT_TYPE>(PT_PEN)) << c.name;
        EXPECT_EQ(f.pointerInfo.pointerId, 0u) << c.name;
        EXPECT_EQ(f.pointerInfo.frameId, 0u) << c.name;
        EXPECT_EQ(f.pointerInfo.pointerFlags, c.pointer_flags) << c.name;
        EXPECT_EQ(f.pointerInfo.sourceDevice, nullptr) << c.name;
        EXPECT_EQ(f.pointerInfo.hwndTarget, nullptr) << c.name;
        EXPECT_EQ(f.pointerInfo.ptPixelLocation.x, 10) << c.name;
        EXPECT_EQ(f.pointerInfo.ptPixelLocation.y, 20) << c.name;
        EXPECT_EQ(f.pointerInfo.ptHimetricLocation.x, 0) << c.name;
        EXPECT_EQ(f.pointerInfo.dwTime, 0u) << c.name;
        EXPECT_EQ(f.pointerInfo.PerformanceCount, 0u) << c.name;
        EXPECT_EQ(f.penFlags, c.pen_flags) << c.name;
        EXPECT_EQ(f.penMask, PEN_MASK_PRESSURE) << c.name;  // no tilt until a ConfigurePen reports it
        EXPECT_EQ(f.pressure, c.pressure) << c.name;
        EXPECT_EQ(f.rotation, 0u) << c.name;
        EXPECT_EQ(f.tiltX, 0) << c.name;
        EXPECT_EQ(f.tiltY, 0) << c.name;
    }
}

// ConfigurePen toggles tilt for all later pen frames: with tilt on the mask gains both tilt bits
// and -100 is clamped to -90, and turning it off drops the bits and zeroes the values again.
TEST_F(WindowsBackendTest, TiltFollowsConfigurePen) {
    auto backend = create();
    protocol::Capabilities caps;
    caps.tilt = true;
    ASSERT_TRUE(backend->inject(A{A::ConfigurePen{caps}}));
    ASSERT_TRUE(backend->inject(pen(K::Enter, 5, 5)));
    POINTER_PEN_INFO f = last_pen_frame();
    EXPECT_EQ(f.penMask, PEN_MASK_PRESSURE | PEN_MASK_TILT_X | PEN_MASK_TILT_Y);
    EXPECT_EQ(f.tiltX, 30);
    EXPECT_EQ(f.tiltY, -90);
    caps.tilt = false;
    ASSERT_TRUE(backend->inject(A{A::ConfigurePen{caps}}));
    ASSERT_TRUE(backend->inject(pen(K::Move, 6, 5)));
    f = last_pen_frame();
    EXPECT_EQ(f.penMask, PEN_MASK_PRESSURE);
    EXPECT_EQ(f.tiltX, 0);
}

// A point off every monitor is moved onto the nearest one's last valid pixel, e.g. (3000, -7)
// lands at (2919, 0) on DISPLAY2, while (2000, 40), already on DISPLAY2, is left alone.
TEST_F(WindowsBackendTest, PointsOutsideEveryMonitorMoveOntoTheNearest) {
    struct Case {
        POINT in;
        POINT out;
    };
    auto backend = create();
    for (const Case c : {Case{{-50, 300}, {0, 300}}, Case{{2500, 5000}, {2500, 1079}}, Case{{3000, -7}, {2919, 0}},
                         Case{{2000, 40}, {2000, 40}}}) {
        ASSERT_TRUE(backend->inject(pen(K::Enter, c.in.x, c.in.y)));
        const POINT at = last_pen_frame().pointerInfo.ptPixelLocation;
        EXPECT_EQ(at.x, c.out.x) << c.in.x << "," << c.in.y;
        EXPECT_EQ(at.y, c.out.y) << c.in.x << "," << c.in.y;
    }
    // A nearest monitor whose information can't be read leaves the point alone.
    rec::fail(rec::Call::GetMonitorInfoW, {.error = invalid_parameter});
    ASSERT_TRUE(backend->inject(pen(K::Enter, -50, 300)));
    EXPECT_EQ(last_pen_frame().pointerInfo.ptPixelLocation.x, -50);
}

TEST_F(WindowsBackendTest, RejectedFrameErrorTexts) {
    auto backend = create();
    // times = 2 makes the next two injections fail, so the second error can report the first, also
    // refused, frame as its predecessor.
    rec::fail(rec::Call::InjectSyntheticPointerInput, {.error = invalid_parameter, .times = 2});
    const auto first = backend->inject(pen(K::Enter, 10, 20));
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().text, std::string("InjectSyntheticPointerInput: ") + invalid_parameter_text +
                                      "; frame pointerFlags=0x20002 penFlags=0x0 penMask=0x1 pressure=0 tilt=(0, 0) "
                                      "at (10, 20); previous none");
    // The previous frame's age in microseconds varies between runs, hence the regex with \d+
    // instead of an exact string.
    const auto second = backend->inject(pen(K::Down, 11, 21, 65535, true));
    ASSERT_FALSE(second);
    EXPECT_TRUE(std::regex_match(
        second.error().text,
        std::regex("InjectSyntheticPointerInput: The parameter is incorrect\\. \\(0x80070057\\); frame "
                   "pointerFlags=0x10006 penFlags=0x0 penMask=0x1 pressure=1024 tilt=\\(0, 0\\) at \\(11, 21\\); "
                   "previous pointerFlags=0x20002 penFlags=0x0 penMask=0x1 pressure=0 tilt=\\(0, 0\\) at \\(10, 20\\) "
                   "\\(\\d+ µs earlier, also rejected\\)")))
        << second.error().text;
    ASSERT_TRUE(backend->inject(pen(K::Up, 12, 22)));
    // Error 1234 yields only the hex HRESULT, and since the Up frame before it was accepted the
    // text omits "also rejected".
    rec::fail(rec::Call::InjectSyntheticPointerInput, {.error = 1234, .times = 1});
    const auto third = backend->inject(pen(K::Leave, 12, 22));
    ASSERT_FALSE(third);
    EXPECT_TRUE(std::regex_match(third.error().text,
                                 std::regex("InjectSyntheticPointerInput: 0x800704D2; frame .*; previous "
                                            "pointerFlags=0x40002 .* at \\(12, 22\\) \\(\\d+ µs earlier\\)")))
        << third.error().text;
}

// Checks that every input is a keyboard event with no scan code, time or extra info, and returns
// the (virtual key, flags) pairs in send order.
std::vector<std::pair<WORD, DWORD>> keys(const std::vector<INPUT>& inputs) {
    std::vector<std::pair<WORD, DWORD>> out;
    for (const auto& in : inputs) {
        EXPECT_EQ(in.type, INPUT_KEYBOARD);
        EXPECT_EQ(in.ki.wScan, 0);
        EXPECT_EQ(in.ki.time, 0u);
        EXPECT_EQ(in.ki.dwExtraInfo, 0u);
        out.emplace_back(in.ki.wVk, in.ki.dwFlags);
    }
    return out;
}

TEST_F(WindowsBackendTest, ShortcutKeySequences) {
    using Keys = std::vector<std::pair<WORD, DWORD>>;
    constexpr DWORD up = KEYEVENTF_KEYUP;
    constexpr DWORD ext = KEYEVENTF_EXTENDEDKEY;
    // Modifiers go down before the final key and come up in reverse order; key 0x5B carries the
    // extended flag both down and up, and each shortcut is sent in one SendInput call.
    const std::vector<std::pair<engine::Shortcut, Keys>> cases{
        {engine::Shortcut::TaskView, {{0x5B, ext}, {0x09, 0}, {0x09, up}, {0x5B, up | ext}}},
        {engine::Shortcut::ShowDesktop, {{0x5B, ext}, {0x44, 0}, {0x44, up}, {0x5B, up | ext}}},
        {engine::Shortcut::PreviousApp, {{0x12, 0}, {0x10, 0}, {0x09, 0}, {0x09, up}, {0x10, up}, {0x12, up}}},
        {engine::Shortcut::NextApp, {{0x12, 0}, {0x09, 0}, {0x09, up}, {0x12, up}}},
    };
    auto backend = create();
    for (const auto& [shortcut, expected] : cases) {
        ASSERT_TRUE(backend->inject(A{A::Shortcut{shortcut}}));
        EXPECT_EQ(keys(rec::sent_inputs().back().inputs), expected) << engine::shortcut_name(shortcut);
    }
    EXPECT_EQ(rec::sent_inputs().size(), cases.size());  // one call per shortcut
}

TEST_F(WindowsBackendTest, WheelMiddleButtonAndCtrlWheel) {
    auto backend = create();
    // A zero wheel in both directions sends nothing at all, not even an empty SendInput call.
    ASSERT_TRUE(backend->inject(A{A::Wheel{0, 0}}));
    EXPECT_TRUE(rec::sent_inputs().empty());

    // Wheel{-3, 2} sends the vertical step 2 first as MOUSEEVENTF_WHEEL, then the horizontal -3 as
    // MOUSEEVENTF_HWHEEL, both without moving the mouse.
    ASSERT_TRUE(backend->inject(A{A::Wheel{-3, 2}}));
    auto in = rec::sent_inputs().back().inputs;
    ASSERT_EQ(in.size(), 2u);
    EXPECT_EQ(in[0].type, INPUT_MOUSE);
    EXPECT_EQ(in[0].mi.dwFlags, MOUSEEVENTF_WHEEL);
    EXPECT_EQ(in[0].mi.mouseData, 2u);
    EXPECT_EQ(in[1].mi.dwFlags, MOUSEEVENTF_HWHEEL);
    EXPECT_EQ(static_cast<std::int32_t>(in[1].mi.mouseData), -3);
    EXPECT_EQ(in[1].mi.dx, 0);
    EXPECT_EQ(in[1].mi.dy, 0);

    // Ctrl down, wheel and Ctrl up travel in one three-input batch so no other input can fall
    // between them.
    ASSERT_TRUE(backend->inject(A{A::CtrlWheel{-240}}));
    in = rec::sent_inputs().back().inputs;
    ASSERT_EQ(in.size(), 3u);
    EXPECT_EQ(keys({in[0]}), (std::vector<std::pair<WORD, DWORD>>{{VK_CONTROL, 0}}));
    EXPECT_EQ(in[1].type, INPUT_MOUSE);
    EXPECT_EQ(in[1].mi.dwFlags, MOUSEEVENTF_WHEEL);
    EXPECT_EQ(static_cast<std::int32_t>(in[1].mi.mouseData), -240);
    EXPECT_EQ(keys({in[2]}), (std::vector<std::pair<WORD, DWORD>>{{VK_CONTROL, KEYEVENTF_KEYUP}}));

    for (bool down : {true, false}) {
        ASSERT_TRUE(backend->inject(A{A::MiddleButton{down}}));
        in = rec::sent_inputs().back().inputs;
        ASSERT_EQ(in.size(), 1u);
        EXPECT_EQ(in[0].mi.dwFlags, down ? MOUSEEVENTF_MIDDLEDOWN : MOUSEEVENTF_MIDDLEUP);
    }
}

TEST_F(WindowsBackendTest, PartialSendInputIsAnError) {
    auto backend = create();
    // inserted = 1 makes SendInput report one of the three Ctrl-wheel inputs as sent, which the
    // backend treats as a failure and counts in its text.
    rec::fail(rec::Call::SendInput, {.error = access_denied, .inserted = 1});
    const auto r = backend->inject(A{A::CtrlWheel{120}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, std::string("SendInput: 1 of 3 inputs sent: ") + access_denied_text);
}

// Defaulted equality lets vectors of contacts be compared in one EXPECT_EQ.
struct Contact {
    UINT32 id;
    UINT32 flags;
    LONG x;
    LONG y;
    bool operator==(const Contact&) const = default;
};

// Checks that every record is a touch record with no touch mask, pressure or frame id, and reduces
// it to id, flags and pixel position.
std::vector<Contact> contacts(const rec::InjectedFrame& frame) {
    std::vector<Contact> out;
    for (const auto& r : frame.records) {
        EXPECT_EQ(r.type, static_cast<POINTER_INPUT_TYPE>(PT_TOUCH));
        EXPECT_EQ(r.touchInfo.pointerInfo.pointerType, static_cast<POINTER_INPUT_TYPE>(PT_TOUCH));
        EXPECT_EQ(r.touchInfo.pointerInfo.frameId, 0u);
        EXPECT_EQ(r.touchInfo.touchMask, 0u);
        EXPECT_EQ(r.touchInfo.pressure, 0u);
        const auto& p = r.touchInfo.pointerInfo;
        out.push_back({p.pointerId, p.pointerFlags, p.ptPixelLocation.x, p.ptPixelLocation.y});
    }
    return out;
}

TEST_F(WindowsBackendTest, PinchSequenceOnTheCursorsMonitor) {
    auto backend = create();
    const auto touch = rec::created_devices()[1].handle;
    // With the cursor at x 100 on DISPLAY1, the centre is pushed to 600, 600 pixels from the left
    // edge, so contacts for spread 300 start at 600 ± 150, i.e. 450 and 750.
    rec::set_cursor({100, 500});
    // A move or end with no pinch active is ignored and sends no frame.
    ASSERT_TRUE(backend->inject(A{A::PinchMove{400}}));  // no pinch yet: nothing
    EXPECT_TRUE(rec::injected_frames().empty());
    ASSERT_TRUE(backend->inject(A{A::PinchStart{300}}));
    // Spread 451 halves to 225, so the contacts move to 375 and 825 around the unchanged centre
    // 600.
    ASSERT_TRUE(backend->inject(A{A::PinchMove{451}}));
    ASSERT_TRUE(backend->inject(A{A::PinchEnd{}}));
    ASSERT_TRUE(backend->inject(A{A::PinchEnd{}}));  // already ended: nothing
    const auto frames = rec::injected_frames();
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0].device, touch);
    EXPECT_EQ(contacts(frames[0]), (std::vector<Contact>{{0, 0x10006, 450, 500}, {1, 0x10006, 750, 500}}));
    EXPECT_EQ(contacts(frames[1]), (std::vector<Contact>{{0, 0x20006, 375, 500}, {1, 0x20006, 825, 500}}));
    // The end frame lifts both contacts with the up flag alone, at the last spread's positions.
    EXPECT_EQ(contacts(frames[2]), (std::vector<Contact>{{0, 0x40000, 375, 500}, {1, 0x40000, 825, 500}}));
}

TEST_F(WindowsBackendTest, PinchCentreKeepsAwayFromNarrowMonitorsEdges) {
    struct Case {
        POINT cursor;
        std::int32_t spread;
        LONG centre_x;
        LONG left_x;
    };
    // DISPLAY2 is 1000 pixels wide at 1920: the centre is its middle pixel.
    for (const Case c : {Case{{2000, 10}, 2, 2419, 2418}, Case{{2900, 10}, 3, 2419, 2418},
                         Case{{1919, 2000}, 0, 1319, 1318}}) {
        // Each case starts over because the previous iteration's backend lifted its pinch on
        // destruction, adding frames, and at(0) must be this case's start frame.
        rec::reset();
        SetUp();
        auto backend = create();
        rec::set_cursor(c.cursor);
        ASSERT_TRUE(backend->inject(A{A::PinchStart{c.spread}}));
        // A monitor too narrow for the 600-pixel margin on both sides centres the pinch on its
        // middle pixel, (1920 + 2919) / 2 = 2419; on DISPLAY1 the margin caps the centre at 1919 -
        // 600 = 1319.
        const auto got = contacts(rec::injected_frames().at(0));
        EXPECT_EQ(got[0].x, c.left_x);
        // Spread 0, 2 and 3 all put the contacts one pixel either side of the centre, e.g. 1318
        // and 1320 around 1319.
        EXPECT_EQ(got[1].x, 2 * c.centre_x - c.left_x);
    }
}

// The system refuses contacts off the desktop: on a monitor narrower than
// the spread they stay on its first and last columns, the centre between.
TEST_F(WindowsBackendTest, PinchContactsStayOnAPortraitMonitor) {
    // The 1080-pixel-wide monitor is narrower than the 600-pixel margin on both sides, so the
    // centre is its middle pixel 539 whatever the cursor x.
    rec::set_monitors({monitor(u"\\\\.\\DISPLAY1", {0, 0, 1080, 1920}, true)});
    auto backend = create();
    rec::set_cursor({300, 900});
    // 539 ± 600 is clamped to columns 0 and 1079; the move to 400 gives 339 and 739, and 1100
    // clamps back to the edges.
    ASSERT_TRUE(backend->inject(A{A::PinchStart{1200}}));
    ASSERT_TRUE(backend->inject(A{A::PinchMove{400}}));
    ASSERT_TRUE(backend->inject(A{A::PinchMove{1100}}));
    ASSERT_TRUE(backend->inject(A{A::PinchEnd{}}));
    const auto frames = rec::injected_frames();
    ASSERT_EQ(frames.size(), 4u);
    EXPECT_EQ(contacts(frames[0]), (std::vector<Contact>{{0, 0x10006, 0, 900}, {1, 0x10006, 1079, 900}}));
    EXPECT_EQ(contacts(frames[1]), (std::vector<Contact>{{0, 0x20006, 339, 900}, {1, 0x20006, 739, 900}}));
    EXPECT_EQ(contacts(frames[2]), (std::vector<Contact>{{0, 0x20006, 0, 900}, {1, 0x20006, 1079, 900}}));
    EXPECT_EQ(contacts(frames[3]), (std::vector<Contact>{{0, 0x40000, 0, 900}, {1, 0x40000, 1079, 900}}));
}

TEST_F(WindowsBackendTest, PinchFailures) {
    auto backend = create();
    // A GetCursorPos failure ends the start before any frame is injected, and the error carries
    // only that call's name and text.
    rec::fail(rec::Call::GetCursorPos, {.error = access_denied, .times = 1});
    auto r = backend->inject(A{A::PinchStart{300}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, std::string("GetCursorPos: ") + access_denied_text);

    // A refused start stores nothing: the next move sends nothing.
    rec::fail(rec::Call::InjectSyntheticPointerInput, {.error = invalid_parameter, .times = 1});
    // The refused start frame is still recorded, which is why one frame exists afterwards although
    // the pinch never began.
    r = backend->inject(A{A::PinchStart{300}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, std::string("InjectSyntheticPointerInput (pinch, flags 0x10006): ") +
                                  invalid_parameter_text);
    ASSERT_TRUE(backend->inject(A{A::PinchMove{500}}));
    EXPECT_EQ(rec::injected_frames().size(), 1u);

    // A refused move lifts the contacts at the last good spread.
    ASSERT_TRUE(backend->inject(A{A::PinchStart{300}}));
    rec::fail(rec::Call::InjectSyntheticPointerInput, {.error = access_denied, .times = 1});
    r = backend->inject(A{A::PinchMove{600}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, std::string("InjectSyntheticPointerInput (pinch, flags 0x20006): ") +
                                  access_denied_text);
    // Frames are: the refused first start, the accepted start, the refused move, then the lift at
    // the last accepted spread 300 that the backend sends itself.
    auto frames = rec::injected_frames();
    ASSERT_EQ(frames.size(), 4u);
    EXPECT_FALSE(frames[2].accepted);
    EXPECT_EQ(contacts(frames[3]), (std::vector<Contact>{{0, 0x40000, 450, 0}, {1, 0x40000, 750, 0}}));
    ASSERT_TRUE(backend->inject(A{A::PinchEnd{}}));  // already lifted
    EXPECT_EQ(rec::injected_frames().size(), 4u);
}

// When the monitor's information can't be read the pinch centres on the cursor itself with no
// margin or clamping: -4000 ± 150.
TEST_F(WindowsBackendTest, UnreadableMonitorPinchesAtTheCursor) {
    auto backend = create();
    rec::set_cursor({-4000, 77});
    rec::fail(rec::Call::GetMonitorInfoW, {.error = invalid_parameter});
    ASSERT_TRUE(backend->inject(A{A::PinchStart{300}}));
    EXPECT_EQ(contacts(rec::injected_frames().at(0)),
              (std::vector<Contact>{{0, 0x10006, -4150, 77}, {1, 0x10006, -3850, 77}}));
}

// Destruction first lifts the active pinch at its current spread 200, 1000 ± 100, then removes
// both devices.
TEST_F(WindowsBackendTest, DestructionLiftsAnActivePinchThenRemovesDevices) {
    auto backend = create();
    const auto devices = rec::created_devices();
    rec::set_cursor({1000, 300});
    ASSERT_TRUE(backend->inject(A{A::PinchStart{300}}));
    ASSERT_TRUE(backend->inject(A{A::PinchMove{200}}));
    backend.reset();
    const auto frames = rec::injected_frames();
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(contacts(frames[2]), (std::vector<Contact>{{0, 0x40000, 900, 300}, {1, 0x40000, 1100, 300}}));
    EXPECT_EQ(rec::destroyed_devices(), (std::vector<HSYNTHETICPOINTERDEVICE>{devices[0].handle, devices[1].handle}));
}

// hresult_from_win32 maps 0 to 0, wraps a Win32 code as 0x8007xxxx and leaves an HRESULT-shaped
// value as it is; system_error_text falls back to hex only, e.g. for 1234 and for 0.
TEST(SystemErrorText, HresultsAndMessages) {
    EXPECT_EQ(hresult_from_win32(0), 0);
    EXPECT_EQ(static_cast<std::uint32_t>(hresult_from_win32(5)), 0x80070005u);
    EXPECT_EQ(static_cast<std::uint32_t>(hresult_from_win32(0x80004005u)), 0x80004005u);
    EXPECT_EQ(system_error_text(87), invalid_parameter_text);
    EXPECT_EQ(system_error_text(1234), "0x800704D2");
    EXPECT_EQ(system_error_text(0), "0x00000000");
}

}  // namespace
}  // namespace quillory::windows
