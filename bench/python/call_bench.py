#!/usr/bin/python3
"""card.read() and card.write() against the same calls made through ctypes on the card library.

    PYTHONPATH=build/default/python bench/python/call_bench.py [LIBQLIB32] [--calls N] [--rounds R]

Both run in one process, on one private bench, on card 1 opened by each: ctypes opens card 2 with
QAPIExtOpenCard and calls QAPIExtReadDI32 and QAPIExtWriteDO32 with their argument types declared
(the way a Python user would do without the package), karvex opens card 1 with karvex.Card. The
two take turns round by round, and each keeps its best round, so that a busy moment of the machine
falls on neither alone. Prints the cost of a call in nanoseconds and the ratios (the goal: at most
0.5 each)."""

import argparse
import ctypes
import os
import sys
import time

os.environ["KARVEX_BENCH"] = "private"

import karvex  # noqa: E402  (after the bench is chosen)


def library_path(given):
    if given:
        return given
    # The library the extension itself loads: the one next to the build's or the system's.
    with open(f"/proc/{os.getpid()}/maps") as maps:
        for line in maps:
            if "libqlib32.so" in line:
                return line.split()[-1]
    sys.exit("call_bench: libqlib32.so is not loaded; name it")


def best(fn, calls, rounds):
    out = []
    for _ in range(rounds):
        start = time.perf_counter_ns()
        fn(calls)
        out.append((time.perf_counter_ns() - start) / calls)
    return min(out)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("library", nargs="?")
    parser.add_argument("--calls", type=int, default=200000)
    parser.add_argument("--rounds", type=int, default=15)
    options = parser.parse_args()

    bench = karvex.Bench()
    bench.plug(2)
    card = karvex.Card(1, check=False)
    card.set_direction(0, "out")
    lib = ctypes.CDLL(library_path(options.library))
    u32 = ctypes.c_uint32
    lib.QAPIExtOpenCard.argtypes = [u32, u32]
    lib.QAPIExtOpenCard.restype = u32
    lib.QAPIExtReadDI32.argtypes = [u32, u32, u32]
    lib.QAPIExtReadDI32.restype = u32
    lib.QAPIExtWriteDO32.argtypes = [u32, u32, u32, u32]
    lib.QAPIExtWriteDO32.restype = u32
    handle = lib.QAPIExtOpenCard(92, 1)
    if handle == 0:
        sys.exit("call_bench: ctypes could not open card 2")
    read_c, write_c = lib.QAPIExtReadDI32, lib.QAPIExtWriteDO32
    read_k, write_k = card.read, card.write

    def ctypes_read(n):
        for _ in range(n):
            read_c(handle, 0, 0)

    def karvex_read(n):
        for _ in range(n):
            read_k()

    def ctypes_write(n):
        for i in range(n):
            write_c(handle, 0, i & 0xFF, 0)

    def karvex_write(n):
        for i in range(n):
            write_k(i & 0xFF)

    results = {}
    for _ in range(2):  # the second pass is the one kept: caches and clocks warmed
        results = {}
        for name, fn in (("ctypes read", ctypes_read), ("karvex read", karvex_read),
                         ("ctypes write", ctypes_write), ("karvex write", karvex_write)):
            results[name] = best(fn, options.calls // 4, 3)
        per = {name: [] for name in results}
        for _ in range(options.rounds):
            for name, fn in (("ctypes read", ctypes_read), ("karvex read", karvex_read),
                             ("ctypes write", ctypes_write), ("karvex write", karvex_write)):
                per[name].append(best(fn, options.calls, 1))
        results = {name: min(v) for name, v in per.items()}
    card.close()
    for name, ns in results.items():
        print(f"{name:13s} {ns:7.1f} ns a call")
    read_ratio = results["karvex read"] / results["ctypes read"]
    write_ratio = results["karvex write"] / results["ctypes write"]
    print(f"read ratio  {read_ratio:.2f} (karvex / ctypes; goal at most 0.50)")
    print(f"write ratio {write_ratio:.2f} (karvex / ctypes; goal at most 0.50)")


if __name__ == "__main__":
    main()
