#!/usr/bin/env bash
# Runs the windows of Demo 2 and of the component test bench under Xvfb (the xcb platform, as a
# user would see them) and measures how fast their 1 ms counters reach the simulated card, both
# ways the LED row can reach the screen: "new" (painted at once into the row's own picture, shown
# at most once a frame, pictures sent through the X connection) and "old" (each repaint painted
# and sent to the screen on the spot, pictures handed over in shared memory: the programs as they
# were before). The runs alternate between the ways, so that all see the same machine.
#   bench/tickrate/tickrate.sh [build-dir] [runs] [seconds]
# Targets for the new way: median >= 990 writes/s, p99 gap <= 1.5 ms, CPU <= 5 % of one core and
# at most a third of the old way's, no heap allocation in a tick. A third way, "hidden", hides
# the row: the cost of the ticks without showing anything, for reference.
set -euo pipefail
cd "$(dirname "$0")/../.."

build="${1:-build/default}"
runs="${2:-5}"
seconds="${3:-5}"
programs=(demo2 karvextest)
cmake --build "$build" --target "${programs[@]/#/tickrate_}" >/dev/null

echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg) (the figures need an otherwise idle machine)"
results=$(mktemp)
trap 'rm -f "$results"' EXIT
for program in "${programs[@]}"; do
  exe="$build/bench/tickrate/tickrate_$program"
  [ -x "$exe" ] || { echo "tickrate.sh: no $exe" >&2; exit 1; }
  for run in $(seq 1 "$runs"); do
    for way in old new hidden; do
      line=$(QT_QPA_PLATFORM=xcb xvfb-run -a -s "-screen 0 800x600x24" "$exe" "$seconds" "$way" \
             2>/dev/null | grep '^way=')
      echo "$program run $run: $line"
      echo "program=$program $line" >>"$results"
    done
  done
done

python3 - "$results" <<'PY'
import statistics, sys
rows = [dict(kv.split("=") for kv in line.split()) for line in open(sys.argv[1]) if line.strip()]
def med(program, way, key):
    return statistics.median(float(r[key]) for r in rows if r["program"] == program and r["way"] == way)
def total(program, way, key):
    return sum(int(r[key]) for r in rows if r["program"] == program and r["way"] == way)
print()
print("medians of %d runs each" % (len(rows) // 6))
print("%-11s %-6s %9s %11s %7s %13s %12s %12s %9s %11s"
      % ("program", "way", "writes/s", "p99 gap ms", "CPU %", "row paints/s", "wait p99 ms",
         "allocs/tick", "allocs/s", "switches/s"))
for program in dict.fromkeys(r["program"] for r in rows):
    for way in ("old", "new", "hidden"):
        ticks = total(program, way, "ticks")
        print("%-11s %-6s %9.1f %11.3f %7.2f %13.1f %12.3f %12.3f %9.0f %11.0f"
              % (program, way, med(program, way, "writes_per_s"), med(program, way, "gap_p99_ms"),
                 med(program, way, "cpu_percent"), med(program, way, "row_paints_per_s"),
                 med(program, way, "screen_wait_p99_ms"),
                 total(program, way, "tick_allocations") / ticks if ticks else float("nan"),
                 med(program, way, "allocations_per_s"), med(program, way, "switches_per_s")))
    print("%-11s new/old CPU %.2f; heap allocations in %d ticks of the new way: %d"
          % ("", med(program, "new", "cpu_percent") / med(program, "old", "cpu_percent"),
             total(program, "new", "ticks"), total(program, "new", "tick_allocations")))
PY
