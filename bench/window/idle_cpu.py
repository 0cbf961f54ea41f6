#!/usr/bin/python3
"""Idle CPU of the program with its window open.

Runs the real program (`quillory --dry-run`) on its own desktop (Xvfb, a
private session bus with a stand-in notification area, a private network
namespace), lets it settle, and reads its CPU time from /proc over a span of
seconds in three states: the window open with nothing changing, the window
hidden in the notification area, and the window open with a pairing window
(the Pair page repaints once a second for its countdown). Prints the process's
CPU time per state, and which threads spent it: the main thread is the window,
"llvmpipe-N" are Mesa's software renderer (Xvfb has no graphics card), the
others the service, the server and the watchers.

    idle_cpu.py --quillory build/release/app/quillory [--seconds 10]
"""

import argparse
import os
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "e2e"))

import e2e_common  # noqa: E402
import window_e2e  # noqa: E402
from e2e_common import wait_for, write_config  # noqa: E402

TICKS = os.sysconf("SC_CLK_TCK")


def thread_ticks(pid):
    """User+system ticks of each thread, by thread name ("main" for the main thread)."""
    by_name = {}
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/stat" % (pid, tid)) as f:
                text = f.read()
        except FileNotFoundError:
            continue  # ended meanwhile
        name = "main" if int(tid) == pid else text[text.index("(") + 1:text.rindex(")")]
        fields = text.rsplit(")", 1)[1].split()
        by_name[name] = by_name.get(name, 0) + int(fields[11]) + int(fields[12])  # utime, stime
    return by_name


def measure(pid, seconds):
    before = thread_ticks(pid)
    start = time.monotonic()
    time.sleep(seconds)
    elapsed = time.monotonic() - start
    after = thread_ticks(pid)
    spent = {name: (ticks - before.get(name, 0)) / TICKS for name, ticks in after.items()}
    return spent, elapsed


def report(state, figures):
    spent, elapsed = figures
    whole = sum(spent.values())
    print("%-34s whole process %5.0f ms (%5.2f %% of a core) over %.1f s" % (state, whole * 1000, 100 * whole / elapsed,
                                                                          elapsed))
    # The main thread is the window; llvmpipe-N are Mesa's software renderer under Xvfb.
    for name, seconds in sorted(spent.items(), key=lambda item: -item[1]):
        if seconds > 0:
            print("    %-30s %5.0f ms" % (name, seconds * 1000))


def main():
    rest = e2e_common.parse_args("quillory", private_x11=True)
    parser = argparse.ArgumentParser()
    parser.add_argument("--seconds", type=float, default=10)
    options = parser.parse_args(rest)
    e2e_common.ARGS.artefacts = tempfile.mkdtemp(prefix="quillory-bench-")

    folder = tempfile.mkdtemp(prefix="quillory-bench-")
    write_config(folder)
    # A termination unwinds like an error: what the run started is ended below.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(128 + signal.SIGTERM))
    desktop = program = None
    try:
        desktop = window_e2e.Desktop(folder, tray=True)
        program = window_e2e.Program(desktop, folder)
        desktop.next_event("registered")
        assert wait_for(program.viewable)
        assert wait_for(lambda: desktop.tooltip() == "Quillory: Waiting for a device")
        time.sleep(2)  # start-up work done
        print("idle CPU of %s, %.0f s per state" % (e2e_common.ARGS.quillory, options.seconds))
        report("window open, nothing changing", measure(program.process.pid, options.seconds))

        program.close_button()
        assert wait_for(lambda: not program.viewable())
        time.sleep(1)
        report("window hidden in the tray", measure(program.process.pid, options.seconds))

        subprocess.run([e2e_common.ARGS.quillory, "--dry-run", "--config-dir", folder, "--pair"],
                       stdin=subprocess.DEVNULL, env=desktop.env(), check=True, timeout=30)
        assert wait_for(program.viewable)
        assert wait_for(lambda: desktop.tooltip() == "Quillory: Pairing…")
        time.sleep(1)
        report("pairing window open (Pair page)", measure(program.process.pid, options.seconds))
    finally:
        if program:
            program.process.terminate()
            try:
                program.process.wait(timeout=30)
            except subprocess.TimeoutExpired:
                program.process.kill()
                program.process.wait()
        if desktop:
            desktop.close()


if __name__ == "__main__":
    main()
