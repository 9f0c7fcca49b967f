#!/usr/bin/python3
"""karvex web against karvex watch, in one run on a bench of its own:

1. latency: an input change on the bench to the LED in the page (the moment the page draws it),
   beside the same change at the same moment on card 2 seen by `karvex watch 2 --json` (the
   moment its line arrives here; a card is held by one program at a time):
   p50/p99 of each and the page's p99 over watch's (goal: at most 20 ms more);
2. 1,000 changes a second: how stale the drawn state is, early and late in the run (goal: the
   latest state, no growing backlog), and that the last change is shown;
3. twenty pages at once (tabs of one headless Chromium, each with its own WebSocket) at 1,000
   changes a second: the server's CPU, and every page showing the last change.

    bench/web/web_bench.py [--karvex build/default/apps/karvexcli/karvex] [--seconds 5] [--pages 20]

Needs Debian's chromium, chromium-driver and python3-selenium (scripts/setup installs them). The
browser and its driver are started here and ended by their pids.
"""

import argparse
import ctypes
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

from selenium.webdriver.common.by import By

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tests", "web"))
import headless  # noqa: E402
from headless import free_port, wait_port  # noqa: E402


def percentile(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(len(values) * p / 100))] if values else float("nan")


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class Watch(threading.Thread):
    """karvex watch 2 --json, each line's value with the moment it arrived."""

    def __init__(self, karvex, env):
        super().__init__(daemon=True)
        self.process = subprocess.Popen([karvex, "watch", "2", "--json"], env=env,
                                        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.seen = {}
        self.start()

    def run(self):
        for line in self.process.stdout:
            now = time.time() * 1000
            self.seen.setdefault(json.loads(line)["value"], now)


def page_records(driver):
    return driver.execute_script("const r = window.karvexRecord || []; window.karvexRecord = []; return r;")


def paced(sim, values, period_s):
    """Sets the inputs of cards 1 and 2 to each value in turn, one every period, which card first
    taking turns; the moment of each, in ms."""
    sent = {}
    start = time.perf_counter()
    for i, value in enumerate(values):
        while time.perf_counter() < start + i * period_s:
            pass
        sent[value] = time.time() * 1000
        for card in ((0, 1) if i % 2 else (1, 0)):
            sim.QSimSetInputLevels(card, value)
    return sent


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--karvex", default=os.path.join(ROOT, "build/default/apps/karvexcli/karvex"))
    parser.add_argument("--qlib32", help="the simulated card library (default: beside karvex's build)")
    parser.add_argument("--seconds", type=float, default=5)
    parser.add_argument("--pages", type=int, default=20)
    args = parser.parse_args()
    karvex = os.path.abspath(args.karvex)
    qlib = args.qlib32 or os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(karvex))),
                                        "platform/cardlib/libqlib32.so")
    runtime = tempfile.mkdtemp(prefix="karvex-web-bench-")
    bench_name = f"webbench-{os.getpid()}"
    env = dict(os.environ, XDG_RUNTIME_DIR=runtime, KARVEX_BENCH=bench_name)
    os.environ.update(XDG_RUNTIME_DIR=runtime)
    sim = ctypes.CDLL(qlib)
    sim.QSimUseBench.argtypes = [ctypes.c_char_p]
    sim.QSimSetInputLevels.argtypes = [ctypes.c_uint32, ctypes.c_uint32]
    assert sim.QSimUseBench(bench_name.encode()) == 1
    sim.QSimAttach(1)

    port = free_port()
    server = subprocess.Popen([karvex, "web", "--cards", "1", "--no-check", "--listen", f"127.0.0.1:{port}"],
                              env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_port(port)
    watch = Watch(karvex, env)
    try:
        with headless.browser(runtime) as driver:
            measure(driver, sim, server, watch, port, args)
    finally:
        headless.stop(watch.process)
        headless.stop(server)
        sim.QSimUseBench(b"private")
        shutil.rmtree(runtime, ignore_errors=True)


def measure(driver, sim, server, watch, port, args):
    driver.get(f"http://127.0.0.1:{port}/")
    while driver.find_element(By.CSS_SELECTOR, "#card-1 .status").text != "plugged in":
        time.sleep(0.05)
    driver.execute_script("window.karvexRecord = [];")
    time.sleep(0.5)

    # 1. One change every 20 ms, each a value of its own.
    values = [0x800000 | i for i in range(1, 301)]
    sent = paced(sim, values, 0.020)
    time.sleep(0.5)
    drawn = {lines: t for t, _, lines in reversed(page_records(driver))}
    page_ms = [drawn[v] - sent[v] for v in values if v in drawn]
    watch_ms = [watch.seen[v] - sent[v] for v in values if v in watch.seen]
    print(f"latency, {len(values)} changes 20 ms apart: page drew {len(page_ms)}, watch printed {len(watch_ms)}")
    print(f"  page  p50 {percentile(page_ms, 50):6.2f} ms  p99 {percentile(page_ms, 99):6.2f} ms  max {max(page_ms):6.2f} ms")
    print(f"  watch p50 {percentile(watch_ms, 50):6.2f} ms  p99 {percentile(watch_ms, 99):6.2f} ms  max {max(watch_ms):6.2f} ms")
    extra = percentile(page_ms, 99) - percentile(watch_ms, 99)
    print(f"  page p99 over watch p99: {extra:+.2f} ms (goal: at most +20 ms) {'ok' if extra <= 20 else 'MISSED'}")

    # 2. 1,000 changes a second.
    count = int(args.seconds * 1000)
    values = [0x400000 | i for i in range(1, count + 1)]
    cpu0, t0 = cpu_seconds(server.pid), time.monotonic()
    sent = paced(sim, values, 0.001)
    cpu = (cpu_seconds(server.pid) - cpu0) / (time.monotonic() - t0) * 100
    time.sleep(0.5)
    records = [(t, lines) for t, _, lines in page_records(driver) if lines in sent]
    stale = [(t - sent[lines], sent[lines]) for t, lines in records]
    first = [s for s, at in stale if at < sent[values[0]] + 1000]
    last = [s for s, at in stale if at > sent[values[-1]] - 1000]
    shown = driver.find_element(By.CSS_SELECTOR, "#card-1 .lines").text
    print(f"1,000 changes/s for {args.seconds:g} s: {len(records)} drawings, server CPU {cpu:.1f} %, "
          f"watch printed {sum(1 for v in values if v in watch.seen)} of {count}")
    print(f"  staleness of a drawing, first second: p50 {percentile(first, 50):.2f} ms p99 {percentile(first, 99):.2f} ms; "
          f"last second: p50 {percentile(last, 50):.2f} ms p99 {percentile(last, 99):.2f} ms")
    print(f"  last change shown: {shown == format(values[-1], '06X')} ({shown})")

    # 3. Twenty pages at once.
    for _ in range(args.pages - 1):
        driver.switch_to.new_window("tab")
        driver.get(f"http://127.0.0.1:{port}/")
    time.sleep(2)
    values = [0x200000 | i for i in range(1, count + 1)]
    cpu0, t0 = cpu_seconds(server.pid), time.monotonic()
    paced(sim, values, 0.001)
    cpu = (cpu_seconds(server.pid) - cpu0) / (time.monotonic() - t0) * 100
    time.sleep(1.5)
    showing = 0
    for handle in driver.window_handles:
        driver.switch_to.window(handle)
        showing += driver.find_element(By.CSS_SELECTOR, "#card-1 .lines").text == format(values[-1], "06X")
    print(f"{len(driver.window_handles)} pages at 1,000 changes/s for {args.seconds:g} s: "
          f"server CPU {cpu:.1f} % of one core; pages showing the last change: {showing} of {len(driver.window_handles)}")


if __name__ == "__main__":
    main()
