#!/usr/bin/python3
"""Whole runs of `quillory --dry-run` with its window.

Each test gets its own desktop: Xvfb on a display it picks, a private session
bus (dbus-daemon, never the user's) and, where the test wants a notification
area, a stand-in StatusNotifierWatcher on it (tests/support/sni_watcher.py).
The window is found and read with xdotool, xwininfo and xprop, closed with
the close request a window manager sends (WM_DELETE_WINDOW), photographed
with ImageMagick's import (saved under --artefacts), and the tray icon is
read and clicked over D-Bus. The program's server listens, so everything runs
in a private network namespace that the script makes for itself.
"""

import os
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

import e2e_common
from e2e_common import TIMEOUT, Device, Quillory, fake_adb, pair_device, program_env, wait_for, write_config

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import sni_watcher  # noqa: E402

PYTHON = "/usr/bin/python3"  # Debian's, with python3-dbus and python3-xlib
NO_TRAY = "no tray icon: "


def asan_preload(program):
    """For the AddressSanitizer build: Mesa's driver is unloaded when the
    window closes, and LeakSanitizer then reports what the driver's globals
    still held; kept loaded, they are seen as held."""
    libraries = subprocess.run(["ldd", program], capture_output=True, text=True).stdout
    libasan = re.search(r"libasan\.so\S* => (\S+)", libraries)
    driver = "/usr/lib/x86_64-linux-gnu/dri/swrast_dri.so"
    if not libasan or not os.path.exists(driver):
        return None
    return libasan.group(1) + " " + driver


PRELOAD = None


class Desktop:
    """Xvfb, a private session bus and, optionally, a notification area."""

    def __init__(self, folder, tray=True, color_scheme=None):
        self.processes = []
        try:
            self.start(folder, tray, color_scheme)
        except BaseException:
            self.close()  # what did start doesn't outlive a start that failed
            raise

    def start(self, folder, tray, color_scheme):
        self.display = self.start_xvfb(folder)
        bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1"],
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.processes.append(bus)
        self.bus_address = bus.stdout.readline().strip()
        os.environ["DBUS_SESSION_BUS_ADDRESS"] = self.bus_address  # for this script's own D-Bus calls
        os.environ["DISPLAY"] = self.display
        self.watcher = None
        self.events = []
        self.pending = ""  # read from the notification area, not yet a whole line
        if tray:
            self.watcher = subprocess.Popen([PYTHON, sni_watcher.__file__, "serve"], stdout=subprocess.PIPE)
            self.processes.append(self.watcher)
            self.next_event("ready")
        if color_scheme is not None:
            portal = subprocess.Popen([PYTHON, os.path.join(os.path.dirname(sni_watcher.__file__), "fake_settings_portal.py"),
                                       str(color_scheme)], stdout=subprocess.PIPE, text=True)
            self.processes.append(portal)
            assert portal.stdout.readline().strip() == "ready"
        self.folder = folder

    def start_xvfb(self, folder):
        """Xvfb on a display it picks; ":N". Its keymap compiler fails now and
        then on a loaded machine, so a failed start is tried again."""
        for attempt in range(3):
            read_end, write_end = os.pipe()
            with open(os.path.join(folder, "xvfb.txt"), "w+") as errors:
                xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1280x1024x24",
                                         "-nolisten", "tcp", "-noreset"], pass_fds=(write_end,),
                                        stdout=subprocess.DEVNULL, stderr=errors)
                os.close(write_end)
                with os.fdopen(read_end) as f:
                    number = f.readline().strip()
                if number:
                    self.processes.append(xvfb)
                    return ":" + number
                xvfb.wait()
                errors.seek(0)
                text = errors.read()
        raise AssertionError("Xvfb didn't start:\n" + text)

    def end_x_server(self):
        """The X server goes away under the programs it serves."""
        xvfb = self.processes[0]
        xvfb.terminate()
        xvfb.wait(timeout=TIMEOUT)

    def env(self, program=True):
        """The environment of the program (or, `program` false, of the X tools)."""
        env = program_env(QUILLORY_LOG="debug", NO_COLOR="1", DISPLAY=self.display,
                          DBUS_SESSION_BUS_ADDRESS=self.bus_address, LIBGL_ALWAYS_SOFTWARE="1")
        if PRELOAD and program:
            env["LD_PRELOAD"] = PRELOAD
        return env

    def next_event(self, prefix, seconds=TIMEOUT):
        """The next line of the notification area that starts with `prefix`."""
        deadline = time.monotonic() + seconds
        while True:
            while "\n" in self.pending:
                line, self.pending = self.pending.split("\n", 1)
                self.events.append(line)
                if line.startswith(prefix):
                    return line
            left = deadline - time.monotonic()
            ready, _, _ = select.select([self.watcher.stdout], [], [], max(0, left))
            chunk = os.read(self.watcher.stdout.fileno(), 4096).decode() if ready else ""
            if not chunk:
                raise AssertionError("the notification area never saw %r; it saw %r" % (prefix, self.events))
            self.pending += chunk

    def bus(self):
        import dbus
        return dbus.bus.BusConnection(self.bus_address)

    def tooltip(self):
        return sni_watcher.item_properties(self.bus())["ToolTip"]["title"]

    def close(self):
        for p in reversed(self.processes):
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(timeout=5)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
            if p.stdout:
                p.stdout.close()


class Program:
    """`quillory --dry-run` with its window; standard output and error go to files."""

    def __init__(self, desktop, folder, *args):
        self.desktop = desktop
        self.folder = folder
        self.output = open(os.path.join(folder, "output.txt"), "ab")
        self.process = subprocess.Popen([e2e_common.ARGS.quillory, "--dry-run", "--config-dir", folder] + list(args),
                                        stdin=subprocess.DEVNULL, stdout=self.output, stderr=subprocess.STDOUT,
                                        env=desktop.env())
        self.window = None
        try:
            self.window = self.find_window()
        except BaseException:
            self.process.kill()
            self.process.wait()
            self.output.close()
            raise

    def find_window(self):
        found = []

        def search():
            out = subprocess.run(["xdotool", "search", "--name", "^Quillory$"], capture_output=True, text=True,
                                 env=self.desktop.env(program=False))
            found[:] = out.stdout.split()
            return bool(found) or self.process.poll() is not None
        assert wait_for(search, TIMEOUT), "no window titled Quillory"
        assert found, "the program ended before its window opened:\n" + self.text()
        assert len(found) == 1, found
        return found[0]

    def xwininfo(self):
        out = subprocess.run(["xwininfo", "-id", self.window], capture_output=True, text=True, env=self.desktop.env(program=False))
        return out.stdout

    def size(self):
        info = self.xwininfo()
        return (int(re.search(r"Width: (\d+)", info).group(1)), int(re.search(r"Height: (\d+)", info).group(1)))

    def viewable(self):
        return "Map State: IsViewable" in self.xwininfo()

    def xprop(self, *names):
        return subprocess.run(["xprop", "-id", self.window] + list(names), capture_output=True, text=True,
                              env=self.desktop.env(program=False)).stdout

    def close_button(self):
        """The request a window manager sends for the close button."""
        from Xlib import X, display, protocol
        d = display.Display(self.desktop.display)
        window = d.create_resource_object("window", int(self.window))
        message = protocol.event.ClientMessage(
            window=window, client_type=d.intern_atom("WM_PROTOCOLS"),
            data=(32, [d.intern_atom("WM_DELETE_WINDOW"), X.CurrentTime, 0, 0, 0]))
        window.send_event(message, event_mask=X.NoEventMask)
        # A round trip: the server has carried out the request before this
        # connection goes (closing right after a flush could lose it).
        d.sync()
        d.close()

    def screenshot(self, name):
        """The whole window, saved as an artefact."""
        os.makedirs(e2e_common.ARGS.artefacts, exist_ok=True)
        path = os.path.join(e2e_common.ARGS.artefacts, name + ".png")
        time.sleep(0.5)  # a repaint after the last change
        subprocess.run(["import", "-window", self.window, path], check=True, env=self.desktop.env(program=False))
        return path

    def exit_status(self):
        try:
            return self.process.wait(timeout=TIMEOUT)
        finally:
            self.output.close()

    def running(self):
        return self.process.poll() is None

    def log(self):
        with open(os.path.join(self.folder, "quillory.log"), errors="replace") as f:
            return f.read()

    def text(self):
        with open(os.path.join(self.folder, "output.txt"), errors="replace") as f:
            return f.read()


def pixel(png, x, y):
    out = subprocess.run(["convert", png, "-crop", "1x1+%d+%d" % (x, y), "txt:-"], capture_output=True, text=True,
                         check=True).stdout
    return tuple(int(v) for v in re.search(r"\((\d+),(\d+),(\d+)", out.splitlines()[1]).groups())


DARK_BACKGROUND = (30, 31, 34)
LIGHT_BACKGROUND = (250, 250, 251)


def selected_entry_top(png):
    """The top row of the side panel's selected entry: the selection colour in
    the panel's middle column."""
    out = subprocess.run(["convert", png, "-crop", "1x680+100+0", "txt:-"], capture_output=True, text=True,
                         check=True).stdout
    for line in out.splitlines()[1:]:
        m = re.match(r"\d+,(\d+): \((\d+),(\d+),(\d+)", line)
        if m and tuple(int(v) for v in m.groups()[1:]) == (40, 72, 115):
            return int(m.group(1))
    return None


CONTROL_EDGE = (118, 122, 130)  # the dark theme's edge of check boxes and fields
BUTTON = (54, 57, 63)  # the dark theme's button


def column_match(png, x, colour, below=0):
    """The first row from `below` down at which column `x` has `colour`."""
    out = subprocess.run(["convert", png, "-crop", "1x680+%d+0" % x, "txt:-"], capture_output=True, text=True,
                         check=True).stdout
    for line in out.splitlines()[1:]:
        m = re.match(r"\d+,(\d+): \((\d+),(\d+),(\d+)", line)
        if m and int(m.group(1)) >= below and tuple(int(v) for v in m.groups()[1:]) == colour:
            return int(m.group(1))
    return None


class WindowRuns(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="quillory-window-")
        self.addCleanup(shutil.rmtree, self.folder, True)
        write_config(self.folder)

    def desktop(self, tray=True, color_scheme=None):
        d = Desktop(self.folder, tray, color_scheme)
        self.addCleanup(d.close)
        return d

    def start(self, desktop, *args):
        q = Program(desktop, self.folder, *args)
        self.addCleanup(q.output.close)
        self.addCleanup(lambda: q.running() and (q.process.kill() or q.process.wait()))
        return q

    def second_start(self, desktop, *args):
        out = subprocess.run([e2e_common.ARGS.quillory, "--dry-run", "--config-dir", self.folder] + list(args),
                             stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=TIMEOUT,
                             env=desktop.env())
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertEqual(out.stdout + out.stderr, "")

    def test_window_without_a_notification_area(self):
        desktop = self.desktop(tray=False)
        q = self.start(desktop)
        self.assertTrue(wait_for(q.viewable), q.log()[-3000:])
        self.assertEqual(q.size(), (900, 680))
        props = q.xprop("WM_NAME", "WM_CLASS", "WM_NORMAL_HINTS")
        self.assertIn('WM_NAME(STRING) = "Quillory"', props)
        self.assertIn('WM_CLASS(STRING) = "quillory", "quillory"', props)
        # Xvfb has no window manager: the hint is what a desktop's manager enforces.
        self.assertIn("program specified minimum size: 720 by 520", props)
        home = q.screenshot("window-home")
        self.assertIsNotNone(selected_entry_top(home), "no selected entry in the side panel")
        self.assertEqual(pixel(home, 600, 500), DARK_BACKGROUND, "no desktop portal: dark")

        q.close_button()
        self.assertEqual(q.exit_status(), 0, q.text()[-3000:])
        log = q.log()
        self.assertEqual(log.count(NO_TRAY), 1, log)
        self.assertIn(NO_TRAY + "no StatusNotifierWatcher on the session bus", log)
        self.assertIn("server stopped", log)

    def test_autostart_starts_the_same_dry_run(self):
        """On Linux the autostart entry starts what the user runs: the same
        dry run with the same configuration folder, minimised."""
        config_home = os.path.join(self.folder, "xdg-config")
        previous = os.environ.get("XDG_CONFIG_HOME")
        os.environ["XDG_CONFIG_HOME"] = config_home  # never the machine's autostart folder
        self.addCleanup(lambda: os.environ.pop("XDG_CONFIG_HOME") if previous is None
                        else os.environ.__setitem__("XDG_CONFIG_HOME", previous))
        desktop = self.desktop(tray=False)
        q = self.start(desktop, "--page", "settings")
        self.assertTrue(wait_for(q.viewable), q.log()[-3000:])
        shot = q.screenshot("window-settings")
        # The Start-up check box is the only control at the page's left edge:
        # its frame's edge colour, looked for down that column.
        box = column_match(shot, 198, CONTROL_EDGE)
        self.assertIsNotNone(box, "no check box at the page's left edge")
        self.click(desktop, q, 210, box + 12)
        edited = q.screenshot("window-settings-autostart-ticked")
        # The Save button below it, enabled now.
        save = column_match(edited, 210, BUTTON, below=box + 30)
        self.assertIsNotNone(save, "no enabled Save button")
        self.click(desktop, q, 220, save + 10)
        entry = os.path.join(config_home, "autostart", "quillory.desktop")
        self.assertTrue(wait_for(lambda: os.path.exists(entry)), q.log()[-3000:])
        with open(entry) as f:
            exec_line = [line for line in f.read().splitlines() if line.startswith("Exec=")]
        self.assertEqual(exec_line, ['Exec="%s" --dry-run --config-dir "%s" --minimized'
                                     % (os.path.realpath(e2e_common.ARGS.quillory), self.folder)])
        q.close_button()
        self.assertEqual(q.exit_status(), 0, q.text()[-3000:])

    def click(self, desktop, q, x, y):
        subprocess.run(["xdotool", "mousemove", "--window", q.window, str(x), str(y), "click", "1"], check=True,
                       env=desktop.env(program=False))

    def test_close_to_the_notification_area_second_start_and_quit(self):
        desktop = self.desktop()
        q = self.start(desktop)
        desktop.next_event("registered")
        self.assertTrue(wait_for(q.viewable), q.log()[-3000:])
        home_top = selected_entry_top(q.screenshot("window-tray-home"))
        self.assertTrue(wait_for(lambda: desktop.tooltip() == "Quillory: Waiting for a device"))

        # The close button hides the window; the service goes on.
        q.close_button()
        self.assertTrue(wait_for(lambda: not q.viewable()), q.log()[-3000:])
        time.sleep(1)
        self.assertTrue(q.running())
        devices = subprocess.run([e2e_common.ARGS.quillory, "--config-dir", self.folder, "devices"],
                                 capture_output=True, text=True, timeout=TIMEOUT, env=desktop.env())
        self.assertEqual(devices.returncode, 0, devices.stderr)
        self.assertNotIn("server stopped", q.log())
        self.assertEqual(desktop.tooltip(), "Quillory: Waiting for a device")

        # A second start shows it.
        self.second_start(desktop)
        self.assertTrue(wait_for(q.viewable), q.log()[-3000:])

        # A second start with --pair, while hidden: the Pair page and a pairing window.
        q.close_button()
        self.assertTrue(wait_for(lambda: not q.viewable()), q.log()[-3000:])
        self.second_start(desktop, "--pair")
        self.assertTrue(wait_for(q.viewable), q.log()[-3000:])
        self.assertTrue(wait_for(lambda: desktop.tooltip() == "Quillory: Pairing…"))
        pair_top = selected_entry_top(q.screenshot("window-second-start-pair"))
        self.assertEqual(pair_top - home_top, 40, "the Pair entry is the second one, 32 + 8 points down")

        # "Quit" from the menu ends the program in order.
        sni_watcher.click_menu_entry(desktop.bus(), "Quit")
        self.assertEqual(q.exit_status(), 0, q.text()[-3000:])
        desktop.next_event("unregistered")
        log = q.log()
        self.assertIn("server stopped", log)
        self.assertNotIn(NO_TRAY, log)

    def test_light_theme_from_the_desktop(self):
        desktop = self.desktop(tray=False, color_scheme=2)
        q = self.start(desktop, "--page", "devices")
        self.assertTrue(wait_for(q.viewable), q.log()[-3000:])
        shot = q.screenshot("window-light")
        self.assertEqual(pixel(shot, 600, 500), LIGHT_BACKGROUND)
        q.close_button()
        self.assertEqual(q.exit_status(), 0, q.text()[-3000:])

    def test_pair_at_the_first_start(self):
        desktop = self.desktop()
        q = self.start(desktop, "--pair", "--page", "settings")
        desktop.next_event("registered")
        self.assertTrue(wait_for(q.viewable), q.log()[-3000:])
        self.assertTrue(wait_for(lambda: desktop.tooltip() == "Quillory: Pairing…"))
        q.screenshot("window-first-start-pair")
        sni_watcher.click_menu_entry(desktop.bus(), "Quit")
        self.assertEqual(q.exit_status(), 0, q.text()[-3000:])

    def test_minimized_start_shows_from_the_menu_and_the_icon(self):
        desktop = self.desktop()
        q = self.start(desktop, "--minimized")
        desktop.next_event("registered")
        self.assertTrue(wait_for(lambda: desktop.tooltip() == "Quillory: Waiting for a device"))
        time.sleep(1)
        self.assertFalse(q.viewable())
        item = sni_watcher.item_properties(desktop.bus())
        grey = item["IconPixmap"][0]["rgba"]
        self.assertEqual(bytes.fromhex(grey)[16 * 4:16 * 4 + 4], bytes((130, 130, 130, 255)), "row 0, column 16")

        sni_watcher.click_menu_entry(desktop.bus(), "Open Quillory")
        self.assertTrue(wait_for(q.viewable), q.log()[-3000:])
        q.screenshot("window-minimized-opened")
        q.close_button()
        self.assertTrue(wait_for(lambda: not q.viewable()), q.log()[-3000:])
        sni_watcher.item_call(desktop.bus(), "Activate")  # a left click on the icon
        self.assertTrue(wait_for(q.viewable), q.log()[-3000:])

        os.kill(q.process.pid, signal.SIGINT)
        self.assertEqual(q.exit_status(), 0, q.text()[-3000:])
        self.assertIn("SIGINT received; quitting", q.log())

    def test_sigterm_ends_in_order_and_devices_get_their_goodbye(self):
        # Paired from the console first (it shows the code), then the window runs.
        console = Quillory(self.folder)
        self.addCleanup(lambda: console.child.terminate(force=True))
        port = int(console.expect(r"Listening on port (\d+)\r\n").group(1))
        d = pair_device(self, console, port)
        key = d.expect(r"paired ([0-9a-f]{64})").group(1)
        console.send("quit")
        self.assertEqual(console.exit_status(), 0)
        d.close()

        desktop = self.desktop()
        q = self.start(desktop)
        desktop.next_event("registered")
        self.assertTrue(wait_for(lambda: "listening port=" in q.log()))
        port = int(re.search(r"listening port=(\d+)", q.log()).group(1))
        d = Device(port)
        self.addCleanup(lambda: d.child.terminate(force=True))
        d.send("connect " + key)
        d.expect(r"session \d+")
        self.assertTrue(wait_for(lambda: desktop.tooltip() == "Quillory: Connected (USB)"))
        q.screenshot("window-connected")

        os.kill(q.process.pid, signal.SIGTERM)
        self.assertEqual(q.exit_status(), 0, q.text()[-3000:])
        d.expect("bye|closed")
        log = q.log()
        self.assertIn("SIGTERM received; quitting", log)
        self.assertIn("server stopped", log)
        desktop.next_event("unregistered")

    def test_losing_the_x_server_ends_in_order(self):
        """The X server going away ends the program as Quit does (the service
        stops, and the adb child with it) and says why. The display watcher
        meets the loss on its own connection at the same time, and wakes the
        window as it reports it."""
        adb = fake_adb(self.folder)
        write_config(self.folder, adb_path=adb)
        desktop = self.desktop()
        q = self.start(desktop)
        desktop.next_event("registered")
        self.assertTrue(wait_for(q.viewable), q.log()[-3000:])
        # The device list came: track-devices runs on.
        self.assertTrue(wait_for(lambda: "active on a USB device" in q.log()), q.log()[-3000:])
        with open(adb + ".pids") as f:
            children = [int(pid) for pid in f.read().split()]
        self.assertTrue(children)

        desktop.end_x_server()
        status = q.exit_status()
        text = q.text()
        self.assertEqual(status, 1, text[-3000:])
        self.assertIn("Error: lost the connection to the X server %s" % desktop.display, text)
        self.assertNotIn("X connection to", text)  # Xlib's own message, printed on its way to exit()
        log = q.log()
        self.assertIn("lost the connection to the X server %s; quitting" % desktop.display, log)
        self.assertIn("server stopped", log)
        for pid in children:
            self.assertFalse(alive(pid), "adb track-devices (%d) outlived the program" % pid)


def alive(pid):
    """Running, as opposed to gone or a zombie: an orphan of the program is
    this script's child (it is the namespace's first process) and stays a
    zombie until reaped."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except FileNotFoundError:
        return False


def main():
    global PRELOAD
    rest = e2e_common.parse_args("quillory", "simdevice", "artefacts", private_x11=True)
    PRELOAD = asan_preload(e2e_common.ARGS.quillory)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
