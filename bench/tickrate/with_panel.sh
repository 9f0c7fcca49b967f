#!/usr/bin/env bash
# Demo 2's pace with the bench's front panel watching it: runs the real karvexdemo2 and
# karvexpanel under Xvfb (the xcb platform, as a user would see them) on one named bench of their
# own, and reads the pace of Demo 2's writes from the bench's event ring, where every write is
# stamped. Each run is made twice, with the panel and without it, so that the two figures share
# the machine's load:
#   bench/tickrate/with_panel.sh [build-dir] [runs] [seconds]
# Target: the pace with the panel watching as without it, p99 gap <= 1.5 ms. tickrate.sh measures
# the bare 1 ms timer loop that sets what "the pace" can be on the machine.
set -euo pipefail
cd "$(dirname "$0")/../.."

build="${1:-build/default}"
runs="${2:-5}"
seconds="${3:-5}"
cmake --build "$build" --target karvexdemo2 karvexpanel qlib32 >/dev/null
demo="$build/apps/karvexdemo2/karvexdemo2"
panel="$build/apps/karvexpanel/karvexpanel"
library="$build/platform/cardlib/libqlib32.so"
for f in "$demo" "$panel" "$library"; do
  [ -e "$f" ] || { echo "with_panel.sh: no $f" >&2; exit 1; }
done

# A runtime folder of our own: the benches made here are seen by no one else.
runtime=$(mktemp -d)
chmod 700 "$runtime"
trap 'rm -rf "$runtime"' EXIT

# Reads the bench's event ring through the simulator's own calls: Demo 2's writes between two
# marks, their pace and gaps, and the CPU that Demo 2 (and the panel, when given) used meanwhile.
# One line of key=value pairs.
measure='
import ctypes, os, statistics, sys, time
lib = ctypes.CDLL(sys.argv[1])
seconds, pid = float(sys.argv[2]), int(sys.argv[3])
panel = int(sys.argv[4]) if len(sys.argv) > 4 else 0
class Event(ctypes.Structure):
    _fields_ = [("seq", ctypes.c_uint64), ("timeNs", ctypes.c_uint64), ("kind", ctypes.c_uint32),
                ("card", ctypes.c_uint32), ("value", ctypes.c_uint32), ("extra", ctypes.c_uint32),
                ("pid", ctypes.c_uint32)]
lib.QSimEventHead.restype = ctypes.c_uint64
lib.QSimEventAt.argtypes = [ctypes.c_uint64, ctypes.POINTER(Event)]
WRITE = 1
def cpu(of):
    if not of:
        return 0.0
    fields = open("/proc/%d/stat" % of).read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
first, cpu0, panel0, wall0 = lib.QSimEventHead(), cpu(pid), cpu(panel), time.monotonic()
time.sleep(seconds)
last, cpu1, panel1, wall1 = lib.QSimEventHead(), cpu(pid), cpu(panel), time.monotonic()
time.sleep(0.05)  # lets the last writes finish their entries
times, e = [], Event()
for seq in range(first + 1, last + 1):
    if lib.QSimEventAt(seq, ctypes.byref(e)) and e.kind == WRITE and e.pid == pid:
        times.append(e.timeNs)
gaps = sorted((b - a) / 1e6 for a, b in zip(times, times[1:]))
pick = lambda p: gaps[min(len(gaps) - 1, int(p * (len(gaps) - 1) + 0.5))] if gaps else 0.0
wall = wall1 - wall0
print("writes=%d seconds=%.3f writes_per_s=%.1f gap_p50_ms=%.3f gap_p99_ms=%.3f gap_max_ms=%.3f "
      "cpu_percent=%.2f panel_cpu_percent=%.2f"
      % (len(times), wall, len(times) / wall, pick(0.5), pick(0.99), gaps[-1] if gaps else 0.0,
         100 * (cpu1 - cpu0) / wall, 100 * (panel1 - panel0) / wall))
'

# One run: Demo 2 on a fresh bench, with or without the panel beside it.
run_once() {
  local with_panel="$1" bench="$2"
  XDG_RUNTIME_DIR="$runtime" KARVEX_BENCH="$bench" QT_QPA_PLATFORM=xcb \
    xvfb-run -a -s "-screen 0 1280x1024x24" bash -c '
      demo=$1 panel=$2 library=$3 seconds=$4 with_panel=$5 measure=$6
      if [ "$with_panel" = yes ]; then "$panel" 2>/dev/null & panel_pid=$!; fi
      "$demo" 2>/dev/null & demo_pid=$!
      sleep 1.5 # both windows up, Demo 2 counting
      python3 -c "$measure" "$library" "$seconds" "$demo_pid" ${panel_pid:-}
      kill "$demo_pid" ${panel_pid:-} 2>/dev/null; wait' \
    _ "$demo" "$panel" "$library" "$seconds" "$with_panel" "$measure" | grep '^writes='
  rm -f "$runtime/karvex-bench-$bench"
}

summary='
import statistics, sys
rows = [dict(kv.split("=") for kv in line.split()) for line in sys.stdin if line.strip()]
col = lambda k: [float(r[k]) for r in rows]
print("  median of %d runs: writes/s %.1f, gap p50 %.3f ms, p99 %.3f ms, max %.3f ms, CPU %.2f %%"
      % (len(rows), statistics.median(col("writes_per_s")), statistics.median(col("gap_p50_ms")),
         statistics.median(col("gap_p99_ms")), statistics.median(col("gap_max_ms")),
         statistics.median(col("cpu_percent"))))
print("  worst run: writes/s %.1f, p99 %.3f ms, max %.3f ms"
      % (min(col("writes_per_s")), max(col("gap_p99_ms")), max(col("gap_max_ms"))))
if max(col("panel_cpu_percent")) > 0:
    print("  the panel itself: CPU %.2f %% (median)" % statistics.median(col("panel_cpu_percent")))
'

echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg) (the figures need an otherwise idle machine)"
with=()
without=()
for run in $(seq 1 "$runs"); do
  line=$(run_once yes "tickrate-$$-$run-panel")
  echo "run $run with the panel:    $line"
  with+=("$line")
  line=$(run_once no "tickrate-$$-$run-alone")
  echo "run $run without the panel: $line"
  without+=("$line")
done
echo "Demo 2 with the panel watching its card:"
printf '%s\n' "${with[@]}" | python3 -c "$summary"
echo "Demo 2 alone:"
printf '%s\n' "${without[@]}" | python3 -c "$summary"
