#!/usr/bin/python3
"""A watch from Python against `karvex watch`, at 1,000 changes a second, in one run.

    PYTHONPATH=build/default/python bench/python/watch_bench.py [KARVEX] [--seconds S]

`karvex play` drives a counter onto lines 0 to 15 of card 1 of a bench of this run's own, one
change a millisecond for S seconds (10 by default): first while a Python program watches the card
(card.watch, in a process of its own), then while `karvex watch 1 --interval 1` does. The time from
each change's time stamp in the bench's event ring to its arrival (in the watching Python program;
for `karvex watch`, its line read from the pipe by this script) gives each one's p50 and p99, and
how many of the changes each saw. The goal: the Python p99 at most 2 ms above karvex watch's."""

import argparse
import ctypes
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

WATCHER = r"""
import json, sys, time, karvex
seen = []
with karvex.Card(1, check=False) as card:
    watch = card.watch(lines=range(16), timeout=3.0)
    print("ready", flush=True)
    last = None
    for change in watch:
        now = time.monotonic_ns()
        if change.time_ns != last:  # one event may change several lines: its first is its arrival
            seen.append((change.lines, now))
            last = change.time_ns
print(json.dumps(seen))
"""


class QSimEvent(ctypes.Structure):
    _fields_ = [("seq", ctypes.c_uint64), ("timeNs", ctypes.c_uint64), ("kind", ctypes.c_uint32),
                ("card", ctypes.c_uint32), ("value", ctypes.c_uint32), ("extra", ctypes.c_uint32),
                ("pid", ctypes.c_uint32)]


QSIM_EV_INPUTS = 7


def ring_times(lib, since):
    """The counter's values as the bench stamped them: value -> CLOCK_MONOTONIC ns."""
    times = {}
    event = QSimEvent()
    for seq in range(since + 1, lib.QSimEventHead() + 1):
        if lib.QSimEventAt(ctypes.c_uint64(seq), ctypes.byref(event)) and event.kind == QSIM_EV_INPUTS \
                and event.card == 0:
            times[event.value & 0xFFFF] = event.timeNs
    return times


def percentiles(latencies):
    ms = sorted(x / 1e6 for x in latencies)
    if not ms:
        return float("nan"), float("nan")
    return statistics.median(ms), ms[min(len(ms) - 1, int(len(ms) * 0.99))]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("karvex", nargs="?", default=shutil.which("karvex") or "build/default/apps/karvexcli/karvex")
    parser.add_argument("--seconds", type=float, default=10.0)
    options = parser.parse_args()
    karvex_tool = os.path.abspath(options.karvex)

    work = tempfile.mkdtemp(prefix="karvex-watch-bench-")
    os.environ["KARVEX_BENCH"] = f"watchbench-{os.getpid()}"
    import karvex  # noqa: E402  (on this run's bench)

    bench = karvex.Bench()
    lib = ctypes.CDLL(next(line.split()[-1] for line in open(f"/proc/{os.getpid()}/maps")
                           if "libqlib32.so" in line))
    lib.QSimEventHead.restype = ctypes.c_uint64
    lib.QSimEventAt.argtypes = [ctypes.c_uint64, ctypes.POINTER(QSimEvent)]
    changes = int(options.seconds * 1000)
    csv = os.path.join(work, "counter.csv")
    with open(csv, "w") as f:
        for i in range(changes):
            f.write(f"{i / 1000:.3f},0x{(i + 1) & 0xFFFF:06x}\n")

    def play():
        return subprocess.run([karvex_tool, "play", "1", csv, "--lines", "0-15"], capture_output=True,
                              text=True, check=True).stdout.strip()

    results = {}
    try:
        # Python
        bench.inputs(1, 0)
        since = lib.QSimEventHead()
        watcher = subprocess.Popen([sys.executable, "-c", WATCHER], stdout=subprocess.PIPE, text=True)
        assert watcher.stdout.readline().strip() == "ready"
        played = play()
        seen = json.loads(watcher.communicate(timeout=60)[0])
        stamps = ring_times(lib, since)
        results["python card.watch"] = ([now - stamps[v & 0xFFFF] for v, now in seen if v & 0xFFFF in stamps],
                                        len(stamps), played)

        # karvex watch, polling every millisecond (its fastest)
        bench.inputs(1, 0)
        since = lib.QSimEventHead()
        watch = subprocess.Popen([karvex_tool, "watch", "1", "--interval", "1", "--lines", "0-15"],
                                 stdout=subprocess.PIPE, text=True, bufsize=1)
        arrivals = []

        def read():
            for line in watch.stdout:
                arrivals.append((int(line.split()[1], 16), time.monotonic_ns()))

        reader = threading.Thread(target=read)
        reader.start()
        time.sleep(0.5)
        played = play()
        time.sleep(0.5)
        watch.terminate()
        watch.wait()
        reader.join()
        stamps = ring_times(lib, since)
        arrivals = arrivals[1:]  # the lines as they were at the start
        results["karvex watch --interval 1"] = (
            [now - stamps[v & 0xFFFF] for v, now in arrivals if v & 0xFFFF in stamps], len(stamps), played)
    finally:
        path = karvex.Bench().path
        karvex._karvex._use_bench("private")
        if path and os.path.exists(path):
            os.remove(path)
        shutil.rmtree(work, ignore_errors=True)

    p99 = {}
    for name, (latencies, made, played) in results.items():
        p50, p99[name] = percentiles(latencies)
        print(f"{name:26s} saw {len(latencies)} of {made} changes; p50 {p50:.3f} ms, p99 {p99[name]:.3f} ms")
        print(f"{'':26s} (play: {played})")
    difference = p99["python card.watch"] - p99["karvex watch --interval 1"]
    print(f"p99 difference {difference:+.3f} ms (python - karvex watch; goal at most +2 ms)")


if __name__ == "__main__":
    main()
