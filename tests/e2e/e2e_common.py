"""Helpers of the whole-program tests: the private network namespace, the
settings file, the program's environment, the program in console mode under a
pseudo-terminal, and the simulated device (quillory_simdevice_cli).

Each script sets `ARGS` (the paths of the programs) through `parse_args` before
its tests run.
"""

import argparse
import ctypes
import os
import shlex
import subprocess
import sys
import time

import pexpect

ARGS = None
TIMEOUT = 20
MS_BIND, MS_REC = 0x1000, 0x4000  # <sys/mount.h>


def enter_private_network(private_x11=False):
    """Re-runs the script in a network namespace of its own. With
    `private_x11`, also with a /tmp of its own: X servers started at the same
    time in other namespaces pick display numbers through lock files in /tmp
    and then share the socket folder and the compiled keymaps there, so they
    could take one number and overwrite each other's files. Such a run also
    has a process namespace of its own, so that whatever it started (X
    servers, buses, the program) ends with it, however it ends."""
    if os.environ.get("QUILLORY_E2E_NETNS") == "1":
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
        if private_x11:
            mount_private_tmp()
        return
    env = dict(os.environ, QUILLORY_E2E_NETNS="1")
    namespaces = ["-n"]
    if private_x11:
        namespaces += ["-m", "-p", "--fork", "--kill-child", "--mount-proc"]
    os.execvpe("unshare", ["unshare"] + namespaces + [sys.executable] + sys.argv, env)


def mount_private_tmp():
    """A tmpfs on /tmp that still shows the folders of this run under the
    machine's /tmp (the checkout and the programs', when a clone lives
    there), bound back at their own paths from a handle on the machine's
    /tmp taken before the tmpfs covered it."""
    kept = [os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))]
    kept += [os.path.dirname(os.path.abspath(path)) for path in vars(ARGS).values()]
    kept = [os.path.realpath(path) for path in kept]
    kept = sorted({path for path in kept if path.startswith("/tmp/")})
    kept = [path for path in kept if not any(path.startswith(outer + "/") for outer in kept)]
    libc = ctypes.CDLL(None, use_errno=True)
    machine_tmp = os.open("/tmp", os.O_PATH | os.O_DIRECTORY)
    if libc.mount(b"tmpfs", b"/tmp", b"tmpfs", 0, b"mode=1777") != 0:
        raise OSError(ctypes.get_errno(), "can't mount a private /tmp")
    for path in kept:
        source = "/proc/self/fd/%d/%s" % (machine_tmp, os.path.relpath(path, "/tmp"))
        os.makedirs(path, exist_ok=True)
        if libc.mount(source.encode(), path.encode(), None, MS_BIND | MS_REC, None) != 0:
            raise OSError(ctypes.get_errno(), "can't keep %s in the private /tmp" % path)
    os.close(machine_tmp)


def write_config(folder, port=0, adb_path=None):
    lines = [
        "port = %d" % port,
        "mdns = false",
        'advertised-hosts = ["192.168.1.50"]',
    ]
    if adb_path:
        lines.append("adb = true")
        lines.append('adb-path = "%s"' % adb_path)
    else:
        lines.append("adb = false")
    with open(os.path.join(folder, "config.toml"), "w") as f:
        f.write("\n".join(lines) + "\n")


def fake_adb(folder, delay=0):
    """An adb stand-in: one device list (an authorised device and one whose
    serial carries a terminal escape) after `delay` seconds, then it waits;
    `reverse` succeeds. Each `track-devices` run adds its process id to
    PATH.pids, so a test can tell whether it outlived the program."""
    payload = "FAKE0001\tdevice\nEVIL\x1b[31m\tunauthorized\n".encode()
    message = b"%04x" % len(payload) + payload
    escaped = "".join("\\%03o" % b for b in message)
    path = os.path.join(folder, "fake-adb")
    with open(path, "w") as f:
        f.write("#!/bin/sh\n"
                "case \"$1\" in\n"
                "  track-devices) echo $$ >>\"$0.pids\"; sleep %s; printf '%s'; exec sleep 1000 ;;\n"
                "  -s) exit 0 ;;\n"
                "  *) exit 1 ;;\n"
                "esac\n" % (delay, escaped))
    os.chmod(path, 0o755)
    return path


def program_env(**changes):
    """The environment for a run: QUILLORY_LOG and NO_COLOR are only what
    `changes` says (None leaves a variable out). The system bus is one that
    isn't there unless `changes` names one: no run asks the machine's."""
    env = {k: v for k, v in os.environ.items() if k not in ("QUILLORY_LOG", "NO_COLOR")}
    env["DBUS_SYSTEM_BUS_ADDRESS"] = "unix:path=/nonexistent/quillory-e2e-bus"
    for name, value in changes.items():
        if value is None:
            env.pop(name, None)
        else:
            env[name] = value
    return env


class Quillory:
    """The program under a pseudo-terminal; standard error goes to a file."""

    def __init__(self, folder, env=None):
        self.folder = folder
        env = env or program_env(QUILLORY_LOG="debug", NO_COLOR="1")
        self.stderr_path = os.path.join(folder, "stderr.txt")
        cmd = "exec %s --dry-run --config-dir %s console 2>>%s" % tuple(
            shlex.quote(word) for word in (ARGS.quillory, folder, self.stderr_path))
        self.child = pexpect.spawn("/bin/sh", ["-c", cmd], env=env, encoding="utf-8", timeout=TIMEOUT,
                                   codec_errors="replace")
        self.child.expect_exact("Type `help` for commands.")

    def send(self, line):
        self.child.sendline(line)

    def expect(self, pattern):
        self.child.expect(pattern)
        return self.child.match

    def expect_exact(self, text):
        self.child.expect_exact(text)

    def expect_devices(self, wanted, before):
        """Asks `devices` until it lists `wanted` rather than `before`: a
        rename or forget goes through the service and the server, and
        `devices` shows the status as it stands."""
        for _ in range(50):
            self.send("devices")
            if self.child.expect_exact([wanted, before]) == 0:
                return
            time.sleep(0.1)
        raise AssertionError("`devices` never showed " + wanted)

    def expect_latency(self, pen_line):
        """Asks `latency` until the pen line matches `pen_line`: the figures
        reach the status with the service's once-a-second tick."""
        for _ in range(40):
            self.send("latency")
            self.expect(r"round trip: median \d+\.\d ms, p99 \d+\.\d ms")
            if self.child.expect([pen_line, r"pen → PC: no data yet \(draw something\)"]) == 0:
                return
            time.sleep(0.1)
        raise AssertionError("`latency` never showed pen figures")

    def expect_nothing(self, pattern, seconds=1.0):
        index = self.child.expect([pattern, pexpect.TIMEOUT], timeout=seconds)
        return index == 1

    def exit_status(self):
        self.child.expect(pexpect.EOF, timeout=TIMEOUT)
        self.child.close()
        return self.child.exitstatus

    def stderr(self):
        with open(self.stderr_path, errors="replace") as f:
            return f.read()

    def log(self):
        with open(os.path.join(self.folder, "quillory.log"), errors="replace") as f:
            return f.read()


class Device:
    """The simulated mobile device over loopback."""

    def __init__(self, port, name="Sim Tablet"):
        self.child = pexpect.spawn(ARGS.simdevice, ["--port", str(port), "--name", name], encoding="utf-8",
                                   timeout=TIMEOUT)

    def send(self, line):
        self.child.sendline(line)

    def expect(self, pattern):
        self.child.expect(pattern)
        return self.child.match

    def close(self):
        self.child.sendline("quit")
        self.child.expect(pexpect.EOF)
        self.child.close()


def pair_device(test, console, port):
    """Asks `console` for a pairing code and gives it to a new simulated
    device, which the test ends; the device's answers are the caller's."""
    console.send("pair")
    code = console.expect(r"Enter code: (\w{4}-\w{4}-\w{4})").group(1)
    d = Device(port)
    test.addCleanup(lambda: d.child.terminate(force=True))
    d.send("pair " + code)
    return d


def wait_for(predicate, seconds=10):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.1)
    return False




def parse_args(*names, private_x11=False):
    """Reads --NAME PATH for each program name, enters the private network
    namespace, and returns the arguments left for unittest."""
    global ARGS
    parser = argparse.ArgumentParser()
    for name in names:
        parser.add_argument("--" + name, required=True)
    ARGS, rest = parser.parse_known_args()
    enter_private_network(private_x11)
    return rest
