#!/usr/bin/env bash
# Runs the Demo 2 window under Xvfb (the xcb platform, as a user would see it) several times and
# summarises how fast its counter reaches the simulated card:
#   bench/tickrate/tickrate.sh [build-dir] [runs] [seconds]
# Targets: median >= 990 writes/s, p99 gap <= 1.5 ms, CPU <= 10 % of one core.
set -euo pipefail
cd "$(dirname "$0")/../.."

build="${1:-build/default}"
runs="${2:-5}"
seconds="${3:-5}"
exe="$build/bench/tickrate/tickrate_demo2"
cmake --build "$build" --target tickrate_demo2 >/dev/null
[ -x "$exe" ] || { echo "tickrate.sh: no $exe" >&2; exit 1; }

echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg) (the figures need an otherwise idle machine)"
results=()
for run in $(seq 1 "$runs"); do
  line=$(QT_QPA_PLATFORM=xcb xvfb-run -a -s "-screen 0 800x600x24" "$exe" "$seconds" 2>/dev/null \
         | grep '^writes=')
  echo "run $run: $line"
  results+=("$line")
done

printf '%s\n' "${results[@]}" | python3 -c '
import statistics, sys
rows = [dict(kv.split("=") for kv in line.split()) for line in sys.stdin if line.strip()]
col = lambda k: [float(r[k]) for r in rows]
print("median of %d runs: writes/s %.1f, gap p50 %.3f ms, p99 %.3f ms, max %.3f ms, CPU %.2f %%"
      % (len(rows), statistics.median(col("writes_per_s")), statistics.median(col("gap_p50_ms")),
         statistics.median(col("gap_p99_ms")), statistics.median(col("gap_max_ms")),
         statistics.median(col("cpu_percent"))))
print("worst run: writes/s %.1f, p99 %.3f ms, max %.3f ms, CPU %.2f %%"
      % (min(col("writes_per_s")), max(col("gap_p99_ms")), max(col("gap_max_ms")),
         max(col("cpu_percent"))))
'
