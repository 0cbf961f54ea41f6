#!/usr/bin/python3
"""The pen path of the real program against two floors, measured side by side
in one run, in alternating windows, so that the machine's load at the time
weighs on all three alike:

  floor 1   a blocking recvmmsg loop and nothing else (pen_floor receive)
  floor 2   the same plus one hand-off to a second thread (pen_floor handoff)
  program   `quillory --dry-run console`, started as a person starts it, with a
            simulated device paired over a LAN address (so it is a Wi-Fi device
            and draws over UDP), one single-sample batch per datagram

For each subject and window: CPU time (the sum over its threads of the time
the scheduler ran them, /proc/<pid>/task/*/schedstat) and thread switches
(voluntary and involuntary, /proc/<pid>/task/*/status) per datagram. Before
the device pairs, the program's idle wake-ups (switches) per second and share
of a core. Runs in a private network namespace of its own (needs root).

    pen_path.py --quillory build/release/app/quillory --floor build/release/bench/server/pen_floor \\
                --simdevice build/release/tools/simdevice_cli/quillory_simdevice_cli \\
                [--seconds 20] [--rounds 3] [--rate 240]

Goals (printed with the figures): CPU per datagram at most 1.3 times floor 2,
at most 3 thread switches per datagram (the injector's included), idle at most
2 wake-ups a second and under 0.05 % of a core on a quiet machine.
"""

import argparse
import glob
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import pexpect

ADDRESS = "10.77.0.1"
FLOOR_PORTS = {"receive": 47201, "handoff": 47202}
DATAGRAM_SIZE = 64  # about a sealed single-sample pen batch


def enter_private_network():
    if os.environ.get("QUILLORY_BENCH_NETNS") == "1":
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
        subprocess.run(["ip", "addr", "add", ADDRESS + "/32", "dev", "lo"], check=True)
        return
    env = dict(os.environ, QUILLORY_BENCH_NETNS="1")
    os.execvpe("unshare", ["unshare", "-n", sys.executable] + sys.argv, env)


def counters(pid):
    """(CPU ns, thread switches) summed over the process's threads."""
    cpu = switches = 0
    for task in glob.glob("/proc/%d/task/*" % pid):
        try:
            with open(task + "/schedstat") as f:
                cpu += int(f.read().split()[0])
            with open(task + "/status") as f:
                for line in f:
                    if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                        switches += int(line.split()[1])
        except (OSError, ValueError, IndexError):
            pass  # a thread that ended meanwhile
    return cpu, switches


def window(pid, seconds):
    """CPU ns and switches of `pid` over `seconds`, and the wall time taken."""
    cpu0, sw0 = counters(pid)
    t0 = time.monotonic()
    time.sleep(seconds)
    cpu1, sw1 = counters(pid)
    return cpu1 - cpu0, sw1 - sw0, time.monotonic() - t0


def load():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


class Program:
    """The real program and a paired simulated device."""

    def __init__(self, args, folder):
        with open(os.path.join(folder, "config.toml"), "w") as f:
            f.write("port = 0\nmdns = false\nadb = false\n")
        env = dict(os.environ, NO_COLOR="1")
        env.pop("QUILLORY_LOG", None)
        env.pop("DISPLAY", None)
        self.child = pexpect.spawn(args.quillory, ["--dry-run", "--config-dir", folder, "console"], env=env,
                                   encoding="utf-8", timeout=30)
        self.child.expect(r"Listening on port (\d+)\r\n")
        self.port = self.child.match.group(1)
        self.pid = self.child.pid
        self.args = args
        self.device = None

    def pair(self):
        self.child.sendline("pair")
        self.child.expect(r"Enter code: (\w{4}-\w{4}-\w{4})")
        code = self.child.match.group(1)
        self.device = pexpect.spawn(self.args.simdevice, ["--host", ADDRESS, "--port", self.port], encoding="utf-8",
                                    timeout=30)
        self.device.sendline("pair " + code)
        self.device.expect(r"session \d+")

    def draw(self, seconds):
        self.device.sendline("draw %g %g udp" % (self.args.rate, seconds))

    def drawn(self, seconds):
        self.device.expect(r"drawn (\d+)", timeout=seconds + 60)
        return int(self.device.match.group(1))

    def close(self):
        if self.device:
            self.device.sendline("quit")
            self.device.expect(pexpect.EOF)
        self.child.sendline("quit")
        self.child.expect(pexpect.EOF, timeout=30)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quillory", required=True)
    parser.add_argument("--floor", required=True)
    parser.add_argument("--simdevice", required=True)
    parser.add_argument("--seconds", type=float, default=20)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--rate", type=float, default=240)
    args = parser.parse_args()
    enter_private_network()

    folder = tempfile.mkdtemp(prefix="quillory-pen-path-")
    floors = {}
    program = None
    try:
        for mode, port in FLOOR_PORTS.items():
            floors[mode] = subprocess.Popen([args.floor, mode, str(port)])
        program = Program(args, folder)
        time.sleep(2)  # past the start-up
        idle_cpu, idle_switches, idle_wall = window(program.pid, args.seconds)
        program.pair()
        time.sleep(2)
        connected_cpu, connected_switches, connected_wall = window(program.pid, args.seconds)

        # Alternating windows: floor 1, floor 2, program, and again.
        per = {"receive": [], "handoff": [], "program": []}
        expected = args.rate * args.seconds
        for _ in range(args.rounds):
            for subject in ("receive", "handoff", "program"):
                lead = 1.0  # the sender is running before the window opens
                if subject == "program":
                    program.draw(args.seconds + 2 * lead)
                    pid = program.pid
                else:
                    sender = subprocess.Popen([args.floor, "send", ADDRESS, str(FLOOR_PORTS[subject]),
                                               "%g" % args.rate, "%g" % (args.seconds + 2 * lead), str(DATAGRAM_SIZE)])
                    pid = floors[subject].pid
                time.sleep(lead)
                cpu, switches, wall = window(pid, args.seconds)
                datagrams = args.rate * wall
                per[subject].append((cpu / datagrams, switches / datagrams))
                if subject == "program":
                    sent = program.drawn(args.seconds)
                    if sent < expected:
                        print("warning: the device sent %d of %d batches" % (sent, expected))
                else:
                    sender.wait()

        def median(subject, index):
            return statistics.median(v[index] for v in per[subject])

        cpu = {s: median(s, 0) for s in per}
        switches = {s: median(s, 1) for s in per}
        print("pen path at %g datagrams/s, %d alternating windows of %g s each, load %s"
              % (args.rate, args.rounds, args.seconds, load()))
        print("  %-34s %14s %10s %10s %14s" % ("subject", "CPU us/dgram", "x floor 1", "x floor 2", "switches/dgram"))
        names = {"receive": "floor 1: blocking recvmmsg", "handoff": "floor 2: + hand-off (cond. var.)",
                 "program": "quillory --dry-run console"}
        for s in ("receive", "handoff", "program"):
            print("  %-34s %14.2f %10.2f %10.2f %14.2f" % (names[s], cpu[s] / 1000, cpu[s] / cpu["receive"],
                                                        cpu[s] / cpu["handoff"], switches[s]))
        ratio = cpu["program"] / cpu["handoff"]
        print("  goal: CPU per datagram <= 1.3 x floor 2: %.2f x %s" % (ratio, "met" if ratio <= 1.3 else "NOT met"))
        print("  goal: <= 3 thread switches per datagram: %.2f %s"
              % (switches["program"], "met" if switches["program"] <= 3 else "NOT met"))
        wakeups = idle_switches / idle_wall
        share = 100.0 * idle_cpu / 1e9 / idle_wall
        print("  idle, no device:   %.2f wake-ups/s (goal <= 2: %s), %.4f %% of a core (goal < 0.05 %% on a quiet "
              "machine: %s)" % (wakeups, "met" if wakeups <= 2 else "NOT met", share,
                                "met" if share < 0.05 else "not met at this load"))
        print("  idle, device connected: %.2f wake-ups/s, %.4f %% of a core"
              % (connected_switches / connected_wall, 100.0 * connected_cpu / 1e9 / connected_wall))
    finally:
        if program:
            try:
                program.close()
            except pexpect.ExceptionPexpect:
                program.child.terminate(force=True)
        for floor in floors.values():
            floor.terminate()
            floor.wait()
        shutil.rmtree(folder, True)


if __name__ == "__main__":
    main()
