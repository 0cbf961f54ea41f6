#!/usr/bin/python3
"""Whole runs of the Windows program (quillory.exe) under Wine.

The information subcommands print to the caller although the program has no
console of its own; `--dry-run console` pairs the simulated device (the
Linux build's quillory_simdevice_cli, over 127.0.0.1) with the code the
console prints, draws into the dry-run log, reconnects after a restart with
the key kept by the data protection, and refuses a second console; bursts
of oversized datagrams (IPv4 and IPv6) leave it pairing and drawing; without
--dry-run the start ends with the synthetic pen's error chain, since Wine has
no synthetic pointer input. The window opens on the run's X server and
closes on the close request.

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

import e2e_common
import window_e2e
from e2e_common import TIMEOUT, Device, program_env, wait_for, write_config

# Wine starts a program in a few seconds; a start with the server and the
# injector takes longer than on Linux.
WINE_TIMEOUT = 60


def windows_path(path):
    """A Linux path as Wine's Z: drive shows it."""
    return "Z:" + path.replace("/", "\\")


def wine(*args):
    """One run of the program to its end. Its output goes through files: a
    Wine service that the run starts would inherit pipes and hold them open."""
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        status = subprocess.run(["wine", e2e_common.ARGS.quillory] + list(args), stdin=subprocess.DEVNULL,
                                stdout=out, stderr=err, timeout=WINE_TIMEOUT, env=program_env(NO_COLOR="1")).returncode
        out.seek(0)
        err.seek(0)
        return subprocess.CompletedProcess(args, status, out.read().decode("utf-8", "replace"),
                                           err.read().decode("utf-8", "replace"))


def windows_lines(text):
    """Lines of Windows output: each ends in CR LF, or LF from the C runtime's text mode."""
    return text.replace("\r\n", "\n")


class WineConsole:
    """`quillory.exe --dry-run console` with standard input and output on
    pipes; standard error goes to a file. Output is collected on a thread so
    that a wait never blocks on the pipe."""

    def __init__(self, folder, *extra):
        self.folder = folder
        self.stderr_path = os.path.join(folder, "stderr.txt")
        with open(self.stderr_path, "a") as err:
            self.process = subprocess.Popen(
                ["wine", e2e_common.ARGS.quillory] + list(extra) + ["--config-dir", windows_path(folder), "console"],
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


class RunDesktop:
    """The X server that windows-test.sh started for the run."""

    display = os.environ.get("DISPLAY")

    def env(self, program=True):
        return program_env(NO_COLOR="1") if program else dict(os.environ)


class WineWindow(window_e2e.Program):
    """`quillory.exe --dry-run` with its window, found and closed as on Linux."""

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
        out = wine("--version")
        self.assertEqual((out.returncode, windows_lines(out.stdout)), (0, "quillory 0.1.4\n"), out.stderr)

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

    def start(self, *extra):
        console = WineConsole(self.folder, *extra)
        self.addCleanup(console.kill)
        return console

    def test_pair_draw_restart_and_a_second_console(self):
        write_config(self.folder)
        q = self.start("--dry-run")
        q.expect(r"Type `help` for commands\.\n")
        port = int(q.expect(r"Listening on port (\d+)\n").group(1))

        q.send("pair")
        code = q.expect(r"Enter code: (\w{4}-\w{4}-\w{4})\n").group(1)
        q.expect(r"PC address: 192\.168\.1\.50 port %d\n" % port)
        d = Device(port)
        self.addCleanup(lambda: d.child.terminate(force=True))
        d.send("pair " + code)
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
        q.send("pair")
        code = q.expect(r"Enter code: (\w{4}-\w{4}-\w{4})\n").group(1)
        d = Device(port)
        self.addCleanup(lambda: d.child.terminate(force=True))
        d.send("pair " + code)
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
        # A second start shows the running window and ends at once.
        out = wine("--dry-run", "--config-dir", windows_path(self.folder))
        self.assertEqual(out.returncode, 0, out.stdout + out.stderr)
        w.close_button()
        # Closed: hidden in the notification area, or ended where there is none.
        self.assertTrue(wait_for(lambda: not w.running() or not w.viewable(), WINE_TIMEOUT), w.text())
        if not w.running():
            self.assertEqual(w.exit_status(), 0, w.text())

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
    rest = e2e_common.parse_args("quillory", "simdevice", "artefacts")
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
