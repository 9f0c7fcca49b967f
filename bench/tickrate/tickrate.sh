#!/usr/bin/env bash
# Runs the windows of Demo 2 and of the component test bench under Xvfb (the xcb platform, as a
# user would see them) and measures how fast their 1 ms counters reach the simulated card, both
# ways the LED row can reach the screen: "new" (painted at once into the row's own picture, shown
# at most once a frame, pictures sent through the X connection) and "old" (each repaint painted
# and sent to the screen on the spot, pictures handed over in shared memory: the programs as they
# were before). A third way, "hidden", hides the row: the cost of the ticks without showing
# anything. Beside them runs the floor, a "bare C loop": the same timerfd the kit's TTimer waits
# for and the same write each wake-up, with no window and no Qt. The runs alternate between all
# of them, so that all see the same machine.
#   bench/tickrate/tickrate.sh [build-dir] [runs] [seconds]
# Targets for the new way, held against the same runs: writes/s at least 97 % of the bare loop's
# wake-ups per second, CPU at most 1.5 times the hidden way's and at most a third of the old
# way's, p99 gap <= 1.5 ms, no heap allocation in a tick.
set -euo pipefail
cd "$(dirname "$0")/../.."

build="${1:-build/default}"
runs="${2:-5}"
seconds="${3:-5}"
programs=(bare demo2 karvextest)
cmake --build "$build" --target "${programs[@]/#/tickrate_}" >/dev/null
for program in "${programs[@]}"; do
  exe="$build/bench/tickrate/tickrate_$program"
  [ -x "$exe" ] || { echo "tickrate.sh: no $exe" >&2; exit 1; }
done

echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg) (the figures need an otherwise idle machine)"
results=$(mktemp)
trap 'rm -f "$results"' EXIT
for run in $(seq 1 "$runs"); do
  for program in "${programs[@]}"; do
    exe="$build/bench/tickrate/tickrate_$program"
    if [ "$program" = bare ]; then
      ways=(bare)
    else
      ways=(old new hidden)
    fi
    for way in "${ways[@]}"; do
      if [ "$program" = bare ]; then
        line=$("$exe" "$seconds" | grep '^way=')
      else
        line=$(QT_QPA_PLATFORM=xcb xvfb-run -a -s "-screen 0 800x600x24" "$exe" "$seconds" "$way" \
               2>/dev/null | grep '^way=')
      fi
      echo "run $run $program: $line"
      echo "program=$program $line" >>"$results"
    done
  done
done
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"

python3 - "$results" "$runs" <<'PY'
import statistics, sys
rows = [dict(kv.split("=") for kv in line.split()) for line in open(sys.argv[1]) if line.strip()]
def med(program, way, key):
    return statistics.median(float(r[key]) for r in rows if r["program"] == program and r["way"] == way)
def total(program, way, key):
    return sum(int(r[key]) for r in rows if r["program"] == program and r["way"] == way)
print()
print("medians of %s runs each" % sys.argv[2])
print("%-18s %9s %11s %7s %13s %12s %12s %9s %11s"
      % ("program, way", "writes/s", "p99 gap ms", "CPU %", "row paints/s", "wait p99 ms",
         "allocs/tick", "allocs/s", "switches/s"))
table = [("bare C loop", "bare", "bare")]
table += [("%s %s" % (p, w), p, w) for p in ("demo2", "karvextest") for w in ("old", "new", "hidden")]
for name, program, way in table:
    ticks = total(program, way, "ticks")
    print("%-18s %9.1f %11.3f %7.2f %13.1f %12.3f %12.3f %9.0f %11.0f"
          % (name, med(program, way, "writes_per_s"), med(program, way, "gap_p99_ms"),
             med(program, way, "cpu_percent"), med(program, way, "row_paints_per_s"),
             med(program, way, "screen_wait_p99_ms"),
             total(program, way, "tick_allocations") / ticks if ticks else float("nan"),
             med(program, way, "allocations_per_s"), med(program, way, "switches_per_s")))

print()
print("targets of the new way")
bare = med("bare", "bare", "writes_per_s")
for program in ("demo2", "karvextest"):
    cpu = med(program, "new", "cpu_percent")
    checks = [
        ("writes/s / bare loop's", med(program, "new", "writes_per_s") / bare, ">=", 0.97),
        ("CPU / hidden way's", cpu / med(program, "hidden", "cpu_percent"), "<=", 1.5),
        ("CPU / old way's", cpu / med(program, "old", "cpu_percent"), "<=", 1 / 3),
        ("p99 gap ms", med(program, "new", "gap_p99_ms"), "<=", 1.5),
        ("allocations in %d ticks" % total(program, "new", "ticks"),
         total(program, "new", "tick_allocations"), "<=", 0),
    ]
    for what, value, op, bound in checks:
        holds = value >= bound if op == ">=" else value <= bound
        print("%-11s %-28s %8.3f %s %-6.3g %s"
              % (program, what, value, op, bound, "holds" if holds else "MISSED"))
PY
