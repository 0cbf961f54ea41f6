#!/usr/bin/python3
"""End-to-end runs of `quillory --dry-run console` under a pseudo-terminal.

A simulated device (quillory_simdevice_cli) pairs over loopback with the code
the console shows, draws, and reconnects after a restart with its stored key.
The QR block is turned back into an image and read with zbarimg. Everything
runs in a private network namespace that the script makes for itself.
"""

import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest

import e2e_common
from e2e_common import TIMEOUT, Device, Quillory, fake_adb, pair_device, program_env, wait_for, write_config

FAKE_FIREWALLD = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "integration", "fake_firewalld.py")

def qr_block_to_uri(text, folder):
    """Reads the half-block drawing back into modules and decodes it with zbarimg."""
    rows = []
    for line in text.split("\n"):
        line = line.rstrip("\r")
        if not line or set(line) - set(" ▀▄█"):
            continue
        upper = [c in "▀█" for c in line]
        lower = [c in "▄█" for c in line]
        rows += [upper, lower]
    width = max(len(r) for r in rows)
    rows = [r + [False] * (width - len(r)) for r in rows]
    scale = 4
    path = os.path.join(folder, "qr.pbm")
    with open(path, "w") as f:
        f.write("P1\n%d %d\n" % (width * scale, len(rows) * scale))
        for r in rows:
            line = " ".join("1" if m else "0" for m in r for _ in range(scale))
            for _ in range(scale):
                f.write(line + "\n")
    out = subprocess.run(["zbarimg", "--raw", "-q", path], capture_output=True, text=True)
    return out.stdout.strip()


class ConsoleRuns(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="quillory-e2e-")
        self.addCleanup(shutil.rmtree, self.folder, True)

    def start(self, **config):
        write_config(self.folder, **config)
        q = Quillory(self.folder)
        self.addCleanup(lambda: q.child.terminate(force=True))
        return q

    def test_pair_draw_restart_forget(self):
        q = self.start(adb_path=fake_adb(self.folder))
        port = int(q.expect(r"Listening on port (\d+)\r\n").group(1))

        # USB lines from the watcher; the escape in a serial is not printed.
        q.expect_exact("USB: FAKE0001 ready")
        q.expect_exact('USB: EVIL[31m: accept the "Allow USB debugging" prompt on the mobile device')

        q.send("pair")
        q.expect_exact("Pairing window open")
        block = q.expect(r"((?:[ ▀▄█]*\r\n)+)On the mobile device: Quillory → Scan QR code, or Enter code: "
                         r"(\w{4}-\w{4}-\w{4})\r\n").group(1)
        code = q.child.match.group(2)
        q.expect_exact("PC address: 192.168.1.50 port %d" % port)
        q.expect(r"Valid for 1[12]\d s and one device\.")
        uri = qr_block_to_uri(block, self.folder)
        self.assertTrue(uri.startswith("quillory://pair?"), uri)
        self.assertIn("p=%d" % port, uri)
        self.assertIn("h=192.168.1.50", uri)

        d = Device(port)
        d.send("pair " + code)
        key = d.expect(r"paired ([0-9a-f]{64})").group(1)
        d.expect(r"session \d+")
        q.expect_exact("Paired with Sim Tablet")
        q.expect_exact("Sim Tablet connected over USB")

        d.send("pen")
        d.send("stroke")
        d.expect("stroke sent")
        self.assertTrue(wait_for(lambda: "pen kind=Down" in q.log() and "pen kind=Up" in q.log()), q.log()[-3000:])

        q.send("devices")
        q.expect_exact("0: Sim Tablet")
        time.sleep(2.5)  # a ping round trip and a status tick
        # With a round trip behind it, the clocks are related: a stroke now
        # gives pen latency figures, shown within a status tick or two.
        d.send("stroke")
        d.expect("stroke sent")
        q.expect_latency(r"pen → PC: median \d+\.\d ms, p99 \d+\.\d ms \((\d+) samples\)")
        self.assertGreaterEqual(int(q.child.match.group(1)), 4)

        # Bad input changes nothing.
        for line, answer in [("PAIR", "unknown command; type `help`"),
                             ("forget 1", "no such device; see `devices`"),
                             ("forget -1", "no such device; see `devices`"),
                             ("forget  0", "no such device; see `devices`"),
                             ("rename 0", "unknown command; type `help`"),
                             ("rename x Name", "no such device; see `devices`")]:
            q.send(line)
            q.expect_exact(answer)
        q.send("help extra words")
        q.expect_exact("  rename <n> <name>")

        q.send("rename 0 Studio  Tab")
        q.expect_devices("0: Studio  Tab", "0: Sim Tablet")

        q.child.sendintr()
        self.assertEqual(q.exit_status(), 0, q.stderr()[-2000:])
        d.expect("closed|bye")
        d.close()

        # Restart: the device comes back with its stored key; the name stayed.
        q = Quillory(self.folder)
        port = int(q.expect(r"Listening on port (\d+)\r\n").group(1))
        d = Device(port)
        d.send("connect " + key)
        d.expect(r"session \d+")
        q.expect_exact("Sim Tablet connected over USB")
        q.send("devices")
        q.expect_exact("0: Studio  Tab")

        q.send("forget 0")
        d.expect("bye this phone was removed on the PC")
        q.expect_exact("Sim Tablet disconnected")
        q.expect_devices("no paired devices; type `pair`", "0: Studio  Tab")
        q.send("quit now")
        self.assertEqual(q.exit_status(), 0, q.stderr()[-2000:])
        d.close()

        # Forgotten for good: the stored list no longer knows the device.
        q = Quillory(self.folder)
        port = int(q.expect(r"Listening on port (\d+)\r\n").group(1))
        d = Device(port)
        d.send("connect " + key)
        d.expect("refused 1")
        d.close()
        q.send("exit")
        self.assertEqual(q.exit_status(), 0, q.stderr())

    def test_input_that_is_not_utf8_stops_reading(self):
        q = self.start(adb_path=fake_adb(self.folder, delay=2))
        q.expect(r"Listening on port (\d+)\r\n")
        os.write(q.child.child_fd, b"\xff\xfe oops\n")
        q.send("help")
        self.assertTrue(q.expect_nothing("commands:"))
        q.send("pair")
        self.assertTrue(q.expect_nothing("Pairing window open"))
        # Status output goes on without input.
        q.expect_exact("USB: FAKE0001 ready")
        q.child.sendintr()
        self.assertEqual(q.exit_status(), 0, q.stderr())

    def pair_device(self, q, port):
        """Opens the pairing window and pairs the simulated device with its code."""
        d = pair_device(self, q, port)
        d.expect(r"session \d+")
        q.expect_exact("Sim Tablet connected over USB")
        return d

    def test_dry_run_shows_the_pen_by_default(self):
        # No QUILLORY_LOG, no NO_COLOR; standard error is a file, not a terminal.
        write_config(self.folder)
        q = Quillory(self.folder, env=program_env())
        self.addCleanup(lambda: q.child.terminate(force=True))
        port = int(q.expect(r"Listening on port (\d+)\r\n").group(1))
        d = self.pair_device(q, port)
        d.send("pen")
        d.send("stroke")
        d.expect("stroke sent")
        self.assertTrue(wait_for(lambda: "pen kind=Up" in q.stderr()), q.stderr()[-3000:])
        q.send("quit")
        self.assertEqual(q.exit_status(), 0, q.stderr())
        err = q.stderr()
        self.assertIn("quillory_inject::log_backend: pen kind=Down", err)
        self.assertNotIn("pen move", err, "per-sample lines stay off")
        self.assertNotIn("\x1b[", err, "no colour escapes outside a terminal")
        self.assertIn("quillory_inject::log_backend: pen kind=Down", q.log())

    def test_closed_output_stops_in_order(self):
        """Nobody reads standard output any more: the console stops like
        `quit`, the device is told goodbye, and the status is 0 (not death by
        SIGPIPE)."""
        write_config(self.folder)
        stderr_path = os.path.join(self.folder, "stderr.txt")
        with open(stderr_path, "w") as err:
            p = subprocess.Popen([e2e_common.ARGS.quillory, "--dry-run", "--config-dir", self.folder, "console"],
                                 stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=err,
                                 env=program_env(NO_COLOR="1"))
        self.addCleanup(p.stdin.close)
        self.addCleanup(lambda: p.poll() is None and p.kill())
        port = None
        while port is None:
            line = p.stdout.readline().decode()
            self.assertTrue(line, "output ended early")
            m = re.match(r"Listening on port (\d+)", line)
            port = m and int(m.group(1))
        p.stdin.write(b"pair\n")
        p.stdin.flush()
        code = None
        while code is None:
            m = re.search(r"Enter code: (\w{4}-\w{4}-\w{4})", p.stdout.readline().decode())
            code = m and m.group(1)
        d = Device(port)
        self.addCleanup(lambda: d.child.terminate(force=True))
        d.send("pair " + code)
        d.expect(r"session \d+")
        while "Sim Tablet connected" not in p.stdout.readline().decode():
            pass
        p.stdout.close()
        p.stdin.write(b"devices\n")
        p.stdin.flush()
        status = p.wait(timeout=TIMEOUT)
        with open(stderr_path) as f:
            stderr = f.read()
        self.assertEqual(status, 0, stderr)
        d.expect("bye|closed")
        self.assertIn("standard output is closed; stopping", stderr)

    def test_output_through_head(self):
        write_config(self.folder)
        p = subprocess.Popen(["bash", "-o", "pipefail", "-c", '"$0" --dry-run --config-dir "$1" console | head -1',
                              e2e_common.ARGS.quillory, self.folder],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                             env=program_env(NO_COLOR="1"))
        self.addCleanup(p.stdout.close)
        self.addCleanup(lambda: p.poll() is None and p.kill())
        # The console writes again on the next line it reads (or status
        # change), and only then finds that nobody reads its output.
        deadline = time.monotonic() + TIMEOUT
        while p.poll() is None and time.monotonic() < deadline:
            try:
                p.stdin.write(b"help\n")
                p.stdin.flush()
            except BrokenPipeError:
                break
            time.sleep(0.2)
        p.stdin.close()
        self.assertEqual(p.wait(timeout=TIMEOUT), 0, "pipeline status (pipefail): the program's or head's")
        self.assertEqual(p.stdout.read(), b"Type `help` for commands.\n")

    def test_without_dry_run_the_start_says_why(self):
        write_config(self.folder)
        expected = ("Error: creating the synthetic pen (needs Windows 10 1809 or later)\n\nCaused by:\n"
                    "    pen backend: this system has no synthetic pen input; start Quillory with --dry-run to log "
                    "the pen input instead\n")
        for command in (["console"], []):
            out = subprocess.run([e2e_common.ARGS.quillory, "--config-dir", self.folder] + command, stdin=subprocess.DEVNULL,
                                 capture_output=True, text=True, timeout=TIMEOUT, env=program_env(NO_COLOR="1"))
            self.assertEqual(out.returncode, 1, command)
            self.assertEqual(out.stdout, "", command)
            self.assertTrue(out.stderr.endswith(expected), out.stderr)
        # With --dry-run the start gets as far as the window, which needs a display.
        out = subprocess.run([e2e_common.ARGS.quillory, "--dry-run", "--config-dir", self.folder], stdin=subprocess.DEVNULL,
                             capture_output=True, text=True, timeout=TIMEOUT, env=program_env(NO_COLOR="1", DISPLAY=None))
        self.assertEqual(out.returncode, 1)
        self.assertIn("Error: can't open the window\n\nCaused by:\n    can't start GLFW: ", out.stderr)

    def test_port_below_1024_without_privileges(self):
        write_config(self.folder, port=80)
        os.chmod(self.folder, 0o777)
        out = subprocess.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                              e2e_common.ARGS.quillory, "--dry-run", "--config-dir", self.folder, "console"],
                             stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=TIMEOUT,
                             env=program_env(NO_COLOR="1", XDG_RUNTIME_DIR=None))
        self.assertEqual(out.returncode, 1, out.stderr)
        text = ("Port 80 is below 1024, which only privileged programs may use on this system. Choose a port from "
                "1024 up (the port setting, or --port) and restart Quillory.")
        self.assertIn(text + "\n", out.stdout)
        self.assertIn("Error: " + text, out.stderr)
        self.assertNotIn("Windows", out.stdout + out.stderr)

    def test_firewall_warnings_reach_the_console(self):
        """firewalld (a stand-in on a bus of the test's own) keeps the port
        closed on the interface's zone: the watcher that main starts reports
        it, and the console prints the lines."""
        bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address",
                                "--address=unix:path=" + os.path.join(self.folder, "bus")],
                               stdout=subprocess.PIPE, text=True)
        self.addCleanup(bus.wait)
        self.addCleanup(bus.kill)
        address = bus.stdout.readline().strip()
        state = os.path.join(self.folder, "firewalld.json")
        with open(state, "w") as f:
            json.dump({"default_zone": "public", "interfaces": {},
                       "zones": {"public": {"target": "default", "services": ["ssh"]}},
                       "services": {"ssh": {"ports": [["22", "tcp"]]}}}, f)
        fake = subprocess.Popen(["/usr/bin/python3", FAKE_FIREWALLD, address, state], stdout=subprocess.PIPE,
                                text=True)
        self.addCleanup(fake.wait)
        self.addCleanup(fake.kill)
        self.assertEqual(fake.stdout.readline().strip(), "ready")
        # A network interface with a LAN address (both ends up, so it runs).
        subprocess.run("ip link add qlwifi0 type veth peer name qlwifi0-peer && "
                       "ip addr add 192.168.1.20/24 dev qlwifi0 && ip link set qlwifi0 up && "
                       "ip link set qlwifi0-peer up", shell=True, check=True)
        self.addCleanup(subprocess.run, ["ip", "link", "del", "qlwifi0"])

        write_config(self.folder)
        q = Quillory(self.folder, env=program_env(QUILLORY_LOG="debug", NO_COLOR="1",
                                                  DBUS_SYSTEM_BUS_ADDRESS=address))
        self.addCleanup(lambda: q.child.terminate(force=True))
        # The firewall's line names the port the server listens on.
        patterns = [re.escape("firewalld treats the network on qlwifi0 as public\r\n"),
                    r"firewalld doesn't let devices in over Wi-Fi \(TCP port (\d+) is closed\)\r\n",
                    r"Listening on port (\d+)\r\n"]
        seen = {}
        while len(seen) < len(patterns):  # their order depends on when the server starts listening
            index = q.child.expect(patterns)
            seen[index] = q.child.match.group(1) if index else None
        self.assertEqual(seen[1], seen[2])
        q.send("quit")
        self.assertEqual(q.exit_status(), 0, q.stderr())

    def test_port_in_use_ends_with_listen_error(self):
        holder = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        holder.bind(("0.0.0.0", 0))
        holder.listen(1)
        self.addCleanup(holder.close)
        port = holder.getsockname()[1]
        q = self.start(port=port)
        q.expect(r"Can't listen on port %d: .+\. Is Quillory already running\?" % port)
        self.assertEqual(q.exit_status(), 1, q.stderr())
        self.assertIn("Error: Can't listen on port %d" % port, q.stderr())


def main():
    rest = e2e_common.parse_args("quillory", "simdevice")
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
