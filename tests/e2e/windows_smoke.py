#!/usr/bin/python3
"""Whole runs of the Windows programs (quillory.exe and its console twin
quillory.com) under Wine.

The information subcommands print to the caller, through the console twin
as through the window program; `--dry-run console` (the twin) pairs the
simulated device (the Linux build's quillory_simdevice_cli, over 127.0.0.1)
with the code the console prints, draws into the dry-run log, reconnects
after a restart with the key kept by the data protection, and refuses a
second console; bursts of oversized datagrams (IPv4 and IPv6) leave it
pairing and drawing; without --dry-run the start ends with the synthetic
pen's error chain, since Wine has no synthetic pointer input. In a console (Wine
makes one of a pseudo-terminal) the QR code and the arrows arrive intact,
also with a configuration folder named beyond the code page. The window
opens on the run's X server and closes on the close request; the twin hands
a window start over to quillory.exe and returns.

Run by scripts/windows-test.sh inside its network namespace, with its Wine
prefix and Wine server (WINEPREFIX and WINEDEBUG come from there).
"""

import os
import queue
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import pexpect

import e2e_common
import window_e2e
from console_e2e import qr_block_to_uri
from e2e_common import TIMEOUT, Device, pair_device, program_env, wait_for, write_config

# Wine starts a program in a few seconds; a start with the server and the
# injector takes longer than on Linux.
WINE_TIMEOUT = 60


def windows_path(path):
    """A Linux path as Wine's Z: drive shows it."""
    return "Z:" + path.replace("/", "\\")


def console_twin():
    return e2e_common.ARGS.quillory_com


def wine(*args, program=None):
    """One run of the console twin (or `program`) to its end. Its output goes
    through files: a Wine service that the run starts would inherit pipes and
    hold them open."""
    for attempt in range(2):
        with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
            status = subprocess.run(["wine", program or console_twin()] + list(args), stdin=subprocess.DEVNULL,
                                    stdout=out, stderr=err, timeout=WINE_TIMEOUT,
                                    env=program_env(NO_COLOR="1")).returncode
            out.seek(0)
            err.seek(0)
            done = subprocess.CompletedProcess(args, status, out.read().decode("utf-8", "replace"),
                                               err.read().decode("utf-8", "replace"))
        # Quillory says why whenever it fails: a failure without a word is
        # Wine's start (seen now and then on a loaded machine), tried once more.
        ours = program in (None, e2e_common.ARGS.quillory)
        if status == 0 or done.stdout or done.stderr or attempt == 1 or not ours:
            return done
        print("wine ended with status %d before the program printed anything; starting it once more" % status,
              file=sys.stderr)


def read_text(path):
    """A file's text; empty while it doesn't exist."""
    try:
        with open(path, errors="replace") as f:
            return f.read()
    except FileNotFoundError:
        return ""


def windows_lines(text):
    """Lines of Windows output: each ends in CR LF, or LF from the C runtime's text mode."""
    return text.replace("\r\n", "\n")


class WineConsole:
    """`quillory.com --dry-run console` with standard input and output on
    pipes; standard error goes to a file. Output is collected on a thread so
    that a wait never blocks on the pipe."""

    def __init__(self, folder, *extra):
        self.folder = folder
        self.stderr_path = os.path.join(folder, "stderr.txt")
        with open(self.stderr_path, "a") as err:
            self.process = subprocess.Popen(
                ["wine", console_twin()] + list(extra) + ["--config-dir", windows_path(folder), "console"],
                stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=err,
                env=program_env(QUILLORY_LOG=os.environ.get("SMOKE_LOG", "debug"), NO_COLOR="1"))
        self.text = ""
        self.seen = 0
        self.chunks = queue.Queue()
        threading.Thread(target=self._pump, daemon=True).start()

    def _pump(self):
        while True:
            chunk = self.process.stdout.read1(4096)
            if not chunk:
                self.chunks.put(None)
                return
            self.chunks.put(chunk.decode("utf-8", "replace"))

    def expect(self, pattern, seconds=WINE_TIMEOUT):
        """The first match of `pattern` in the output after the last match."""
        regex = re.compile(pattern)
        deadline = time.monotonic() + seconds
        while True:
            match = regex.search(windows_lines(self.text), self.seen)
            if match:
                self.seen = match.end()
                return match
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError("no %r in the console's output:\n%s\nstandard error:\n%s"
                                     % (pattern, self.text[-3000:], self.stderr()[-3000:]))
            try:
                chunk = self.chunks.get(timeout=left)
            except queue.Empty:
                continue
            if chunk is None:
                self.chunks.put(None)
                match = regex.search(windows_lines(self.text), self.seen)
                if match:
                    self.seen = match.end()
                    return match
                raise AssertionError("output ended without %r:\n%s\nstandard error:\n%s"
                                     % (pattern, self.text[-3000:], self.stderr()[-3000:]))
            self.text += chunk

    def send(self, line):
        self.process.stdin.write((line + "\n").encode())
        self.process.stdin.flush()

    def exit_status(self):
        return self.process.wait(timeout=WINE_TIMEOUT)

    def stderr(self):
        with open(self.stderr_path, errors="replace") as f:
            return f.read()

    def log(self):
        try:
            with open(os.path.join(self.folder, "quillory.log"), errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()


ESCAPE = re.compile(r"\x1b\[[0-9;?]*[A-Za-z]")


class TerminalConsole:
    """`quillory.com --dry-run console` in a pseudo-terminal, which Wine
    turns into a console: what the program writes there is what a person
    would read. Enter is a carriage return in Wine's console."""

    def __init__(self, folder):
        self.folder = folder
        env = program_env(QUILLORY_LOG="info", NO_COLOR="1", LC_ALL="C.UTF-8")
        self.child = pexpect.spawn("wine", [console_twin(), "--dry-run", "--config-dir", windows_path(folder), "console"],
                                   env=env, encoding="utf-8", codec_errors="replace", timeout=WINE_TIMEOUT)

    def expect(self, pattern):
        self.child.expect(pattern)
        return self.child.match

    def send(self, line):
        self.child.send(line + "\r")

    def kill(self):
        if self.child.isalive():
            self.child.terminate(force=True)


class RunDesktop:
    """The X server that windows-test.sh started for the run."""

    display = os.environ.get("DISPLAY")

    def env(self, program=True):
        return program_env(NO_COLOR="1") if program else dict(os.environ)


class WineWindow(window_e2e.Program):
    """`quillory.exe --dry-run` with its window, found as on Linux and closed through Windows."""

    def __init__(self, folder):
        self.desktop = RunDesktop()
        self.folder = folder
        self.output = open(os.path.join(folder, "output.txt"), "ab")
        self.process = subprocess.Popen(["wine", e2e_common.ARGS.quillory, "--dry-run", "--config-dir",
                                         windows_path(folder)],
                                        stdin=subprocess.DEVNULL, stdout=self.output, stderr=subprocess.STDOUT,
                                        env=self.desktop.env())
        self.window = None
        self.window = self.find_window()

    def close_button(self):
        """The close button, pressed through Windows itself (the command the
        title bar sends). Asked through X instead, a loaded machine's server
        now and then refused the request for the window it was showing."""
        out = wine("Quillory", program=e2e_common.ARGS.close_button)
        assert out.returncode == 0, "no Quillory window to close: %d" % out.returncode

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        self.output.close()


class WindowsSmoke(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="quillory-wine-")
        self.addCleanup(shutil.rmtree, self.folder, True)

    def test_information_reaches_the_caller(self):
        for program in (console_twin(), e2e_common.ARGS.quillory):
            out = wine("--version", program=program)
            self.assertEqual((out.returncode, windows_lines(out.stdout)), (0, "quillory 0.1.4\n"), program + out.stderr)

        out = wine("--no-such-option")
        self.assertEqual(out.returncode, 2)
        self.assertIn("--no-such-option", out.stderr)

        out = wine("licenses")
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertGreater(len(out.stdout), 1000)

        folder = windows_path(self.folder)
        out = wine("--config-dir", folder, "paths")
        self.assertEqual(out.returncode, 0, out.stderr)
        lines = windows_lines(out.stdout)
        for label, name in (("config: ", "config.toml"), ("keys:   ", "phones.dpapi"), ("log:    ", "quillory.log")):
            self.assertIn(label + folder + "\\" + name + "\n", lines)
        self.assertTrue(os.path.exists(os.path.join(self.folder, "config.toml")), "the first start writes the settings")

        out = wine("--config-dir", folder, "devices")
        self.assertEqual((out.returncode, out.stdout), (0, ""), out.stderr)

    def test_text_beyond_the_code_page(self):
        """A configuration folder, an adb folder and output with letters the
        ANSI code page can't spell."""
        folder = os.path.join(self.folder, "Jos\u00e9 \u6d4b\u8bd5")
        os.mkdir(folder)
        shown = windows_path(folder)
        out = wine("--config-dir", shown, "paths")
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertIn("config: " + shown + "\\config.toml\n", windows_lines(out.stdout))
        self.assertTrue(os.path.exists(os.path.join(folder, "config.toml")), os.listdir(self.folder))
        self.assertTrue(os.path.exists(os.path.join(folder, "quillory.log")), os.listdir(self.folder))

        tools = os.path.join(folder, "platform-tools")
        out = wine("stop-adb", windows_path(tools))
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertEqual(windows_lines(out.stdout), "Ended 0 adb process(es) running from %s\n" % windows_path(tools))
        # A folder that isn't an installation is refused before anything is downloaded, and named as given.
        os.mkdir(tools)
        with open(os.path.join(tools, "notes.txt"), "w") as f:
            f.write("mine\n")
        out = wine("install-adb", windows_path(tools))
        self.assertEqual(out.returncode, 1, out.stdout + out.stderr)
        self.assertIn(windows_path(tools), out.stderr)
        self.assertIn("refusing to replace it", out.stderr)

    def test_console_in_a_terminal(self):
        """The console twin owns the console it was started in: typed
        commands reach it, and the QR code, "→" and a folder named beyond the
        code page print as they are."""
        folder = os.path.join(self.folder, "Jos\u00e9 \u6d4b\u8bd5")
        os.mkdir(folder)
        write_config(folder)
        q = TerminalConsole(folder)
        self.addCleanup(q.kill)
        q.expect(r"Type `help` for commands\.")
        port = int(q.expect(r"Listening on port (\d+)").group(1))
        q.send("pair")
        q.expect(r"Enter code: (\w{4}-\w{4}-\w{4})")
        text = ESCAPE.sub("", q.child.before).replace("\r", "")
        self.assertIn("On the mobile device: Quillory \u2192 Scan QR code, or ", text)
        block = text[:text.rindex("On the mobile device")]
        uri = qr_block_to_uri(block, self.folder)
        self.assertTrue(uri.startswith("quillory://pair?"), block)
        self.assertIn("p=%d" % port, uri)
        q.send("quit")
        q.child.expect(pexpect.EOF)
        q.child.close()
        self.assertEqual(q.child.exitstatus, 0)
        with open(os.path.join(folder, "quillory.log"), errors="replace") as f:
            self.assertIn("listening port=%d" % port, f.read())

    def start(self, *extra):
        console = WineConsole(self.folder, *extra)
        self.addCleanup(console.kill)
        return console

    def test_pair_draw_restart_and_a_second_console(self):
        write_config(self.folder)
        q = self.start("--dry-run")
        q.expect(r"Type `help` for commands\.\n")
        port = int(q.expect(r"Listening on port (\d+)\n").group(1))

        d = pair_device(self, q, port)
        q.expect(r"PC address: 192\.168\.1\.50 port %d\n" % port)
        key = d.expect(r"paired ([0-9a-f]{64})").group(1)
        d.expect(r"session \d+")
        q.expect(r"Paired with Sim Tablet\n")
        q.expect(r"Sim Tablet connected over USB\n")

        d.send("pen")
        d.send("draw 50 0.4")
        d.expect(r"drawn 20")
        self.assertTrue(wait_for(lambda: "pen kind=Down" in q.log(), WINE_TIMEOUT), q.log()[-3000:])
        self.assertTrue(wait_for(lambda: "pen kind=Up" in q.log(), WINE_TIMEOUT), q.log()[-3000:])
        self.assertIn("mapping to monitor", q.log())

        # A second console on the same folder is refused, and says why.
        second = wine("--dry-run", "--config-dir", windows_path(self.folder), "console")
        self.assertEqual(second.returncode, 0, second.stderr)
        self.assertTrue(windows_lines(second.stderr).endswith(
            "Quillory is already running in a console window (`quillory console`). Stop it there with Ctrl+C, then "
            "open Quillory again.\n"), second.stderr)

        q.send("devices")
        q.expect(r"0: Sim Tablet\n")
        q.send("quit")
        self.assertEqual(q.exit_status(), 0, q.stderr()[-3000:])
        d.expect("closed|bye")
        d.close()

        # Restart: the key kept by the data protection lets the device in.
        q = self.start("--dry-run")
        port = int(q.expect(r"Listening on port (\d+)\n").group(1))
        d = Device(port)
        self.addCleanup(lambda: d.child.terminate(force=True))
        d.send("connect " + key)
        d.expect(r"session \d+")
        q.expect(r"Sim Tablet connected over USB\n")
        q.process.stdin.close()  # the end of input does not end the console
        time.sleep(1)
        self.assertIsNone(q.process.poll())
        d.close()
        q.expect(r"Sim Tablet disconnected\n")
        q.kill()

        out = wine("--config-dir", windows_path(self.folder), "devices")
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertRegex(windows_lines(out.stdout), r"^0: Sim Tablet \([\w-]{22}\)\n$")

    def test_oversized_datagrams_leave_the_program_running(self):
        """Bursts of datagrams longer than the protocol's, up to the largest
        IPv4 and IPv6 carry, at the UDP port (the TCP port's number): the
        program goes on pairing and drawing."""
        write_config(self.folder)
        q = self.start("--dry-run")
        port = int(q.expect(r"Listening on port (\d+)\n").group(1))
        for family, address, largest in ((socket.AF_INET, "127.0.0.1", 65507), (socket.AF_INET6, "::1", 65527)):
            with socket.socket(family, socket.SOCK_DGRAM) as udp:
                for size, count in ((9000, 200), (largest, 2000)):
                    for _ in range(count):
                        udp.sendto(b"\xa5" * size, (address, port))
        d = pair_device(self, q, port)
        d.expect(r"session \d+")
        d.send("draw 50 0.4")
        d.expect(r"drawn 20")
        self.assertTrue(wait_for(lambda: "pen kind=Down" in q.log(), WINE_TIMEOUT), q.log()[-3000:])
        q.send("quit")
        self.assertEqual(q.exit_status(), 0, q.stderr()[-3000:])
        d.close()

    def test_window_opens_and_closes(self):
        self.assertTrue(RunDesktop.display, "windows-test.sh starts an X server for the run")
        write_config(self.folder)
        w = WineWindow(self.folder)
        self.addCleanup(w.kill)
        self.assertTrue(wait_for(w.viewable, WINE_TIMEOUT), w.text())
        self.assertTrue(wait_for(lambda: "listening port=" in w.log(), WINE_TIMEOUT), w.log())
        w.screenshot("windows-window")
        # A second start shows the running window and ends at once (the window
        # program itself: the console twin would return before it has).
        out = wine("--dry-run", "--config-dir", windows_path(self.folder), program=e2e_common.ARGS.quillory)
        self.assertEqual(out.returncode, 0, out.stdout + out.stderr)
        w.close_button()
        # Closed: hidden in the notification area, or ended where there is none.
        self.assertTrue(wait_for(lambda: not w.running() or not w.viewable(), WINE_TIMEOUT), w.text())
        if not w.running():
            self.assertEqual(w.exit_status(), 0, w.text())

    def test_the_console_twin_hands_the_window_over(self):
        """`quillory` in cmd picks quillory.com, which starts quillory.exe for
        the window and returns, so the prompt comes back."""
        self.assertTrue(RunDesktop.display, "windows-test.sh starts an X server for the run")
        write_config(self.folder)
        out = wine("--dry-run", "--config-dir", windows_path(self.folder))
        self.assertEqual(out.returncode, 0, out.stdout + out.stderr)
        found = []

        def window():
            listed = subprocess.run(["xdotool", "search", "--name", "^Quillory$"], capture_output=True, text=True)
            found[:] = listed.stdout.split()
            return bool(found)
        self.assertTrue(wait_for(window, WINE_TIMEOUT), "quillory.exe opened no window")
        pid = int(subprocess.run(["xdotool", "getwindowpid", found[0]], capture_output=True, text=True,
                                 check=True).stdout)
        self.addCleanup(self.end_window_program, pid)
        self.assertTrue(wait_for(lambda: "listening port=" in read_text(os.path.join(self.folder, "quillory.log")),
                                 WINE_TIMEOUT))
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            self.assertIn(b"quillory.exe", f.read())

    def end_window_program(self, pid):
        """Kills it and waits until its window is gone: the X server drops
        the window only once it sees the connection end, and a window test
        coming next would otherwise find this window."""
        subprocess.run(["kill", "-9", str(pid)])

        def gone():
            listed = subprocess.run(["xdotool", "search", "--name", "^Quillory$"], capture_output=True, text=True)
            return not listed.stdout.split()
        self.assertTrue(wait_for(gone, WINE_TIMEOUT), "the killed program's window stayed")

    def test_without_dry_run_the_synthetic_pen_is_missing(self):
        write_config(self.folder)
        q = self.start()
        self.assertEqual(q.exit_status(), 1)
        err = windows_lines(q.stderr())
        self.assertRegex(err, r"Error: creating the synthetic pen \(needs Windows 10 1809 or later\)\n\nCaused by:\n"
                              r"    pen backend: .+\n$")
        self.assertNotIn("Type `help`", q.text)


def setUpModule():
    # Wine's services start with the first program of a prefix and would
    # inherit its pipes: they are started here, with no pipes to hold.
    subprocess.run(["wine", "cmd", "/c", "exit"], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, timeout=WINE_TIMEOUT)


def main():
    os.environ["QUILLORY_E2E_NETNS"] = "1"  # already inside windows-test.sh's namespace
    rest = e2e_common.parse_args("quillory", "quillory-com", "simdevice", "close-button", "artefacts")
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
