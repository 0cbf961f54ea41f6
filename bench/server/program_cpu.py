#!/usr/bin/python3
"""CPU of the real program: `quillory --dry-run console` idle and while a
simulated device draws single-sample batches at a fixed rate over UDP.

Runs in a private network namespace of its own (as root), where the device
reaches the PC at a non-loopback address, so that it counts as a Wi-Fi
device and may use UDP. CPU time is the sum over the program's threads of
the time the scheduler ran them (/proc/<pid>/task/*/schedstat).

    program_cpu.py --quillory build/release/app/quillory \\
                   --simdevice build/release/tools/simdevice_cli/quillory_simdevice_cli \\
                   [--seconds 20] [--rate 240] [--profile 'perf record -g -o draw.data -p {pid}']

With --profile, the command runs (for --seconds, in the same namespace)
in place of the measurement of --profile-phase (idle, connected or drawing,
the default), with {pid} replaced by the program's process id.
"""

import argparse
import glob
import os
import shlex
import shutil
import subprocess
import sys
import tempfile
import time

import pexpect

ADDRESS = "10.77.0.1"


def enter_private_network():
    if os.environ.get("QUILLORY_BENCH_NETNS") == "1":
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
        subprocess.run(["ip", "addr", "add", ADDRESS + "/32", "dev", "lo"], check=True)
        return
    env = dict(os.environ, QUILLORY_BENCH_NETNS="1")
    os.execvpe("unshare", ["unshare", "-n", sys.executable] + sys.argv, env)


def cpu_ns(pid):
    total = 0
    for path in glob.glob("/proc/%d/task/*/schedstat" % pid):
        try:
            with open(path) as f:
                total += int(f.read().split()[0])
        except (OSError, ValueError, IndexError):
            pass  # a thread that ended meanwhile
    return total


def share_of_a_core(pid, seconds):
    """The program's CPU over `seconds` of wall time, in percent of one core."""
    before, t0 = cpu_ns(pid), time.monotonic()
    time.sleep(seconds)
    after, t1 = cpu_ns(pid), time.monotonic()
    return 100.0 * (after - before) / 1e9 / (t1 - t0)


def measure(args, pid, phase):
    """The share of a core in this phase, or 0 when the phase is profiled instead."""
    if not args.profile or args.profile_phase != phase:
        return share_of_a_core(pid, args.seconds)
    profiler = subprocess.Popen(shlex.split(args.profile.replace("{pid}", str(pid))))
    time.sleep(args.seconds)
    profiler.send_signal(2)
    profiler.wait()
    return 0.0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quillory", required=True)
    parser.add_argument("--simdevice", required=True)
    parser.add_argument("--seconds", type=float, default=20)
    parser.add_argument("--rate", type=float, default=240)
    parser.add_argument("--profile")
    parser.add_argument("--profile-phase", choices=["idle", "connected", "drawing"], default="drawing")
    args = parser.parse_args()
    enter_private_network()

    folder = tempfile.mkdtemp(prefix="quillory-cpu-")
    try:
        with open(os.path.join(folder, "config.toml"), "w") as f:
            f.write("port = 0\nmdns = false\nadb = false\n")
        env = dict(os.environ, NO_COLOR="1")
        env.pop("QUILLORY_LOG", None)
        program = pexpect.spawn(args.quillory, ["--dry-run", "--config-dir", folder, "console"], env=env,
                                encoding="utf-8", timeout=20)
        program.expect(r"Listening on port (\d+)\r\n")
        port = program.match.group(1)
        time.sleep(2)
        idle = measure(args, program.pid, "idle")

        program.sendline("pair")
        program.expect(r"Enter code: (\w{4}-\w{4}-\w{4})")
        code = program.match.group(1)
        device = pexpect.spawn(args.simdevice, ["--host", ADDRESS, "--port", port], encoding="utf-8", timeout=20)
        device.sendline("pair " + code)
        device.expect(r"session \d+")
        time.sleep(2)
        connected = measure(args, program.pid, "connected")

        device.sendline("draw %g %g udp" % (args.rate, args.seconds + 4))
        time.sleep(2)
        drawing = measure(args, program.pid, "drawing")
        device.expect(r"drawn (\d+)", timeout=args.seconds + 30)

        batches = args.rate * args.seconds
        print("real program, %g s per figure:" % args.seconds)
        print("  idle, no device:              %.3f %% of a core" % idle)
        print("  idle, device connected:       %.3f %% of a core" % connected)
        print("  drawing %g datagrams/s (UDP): %.3f %% of a core, %.1f ms per 1000 batches"
              % (args.rate, drawing, drawing / 100.0 * args.seconds * 1000.0 / batches * 1000.0))
        device.sendline("quit")
        device.expect(pexpect.EOF)
        program.sendline("quit")
        program.expect(pexpect.EOF)
    finally:
        shutil.rmtree(folder, True)


if __name__ == "__main__":
    main()
