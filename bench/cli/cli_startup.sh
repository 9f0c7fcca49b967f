#!/usr/bin/env bash
# Times `karvex get 1` and `karvex set 1 0x55 --seconds 0` as whole processes on a private bench,
# side by side with a bare C program making the same library calls (median of RUNS each):
#   bench/cli/cli_startup.sh [build-dir] [runs]
# Goal: the tool at most 30 ms and at most 5 times the bare program.
set -euo pipefail
cd "$(dirname "$0")/../.."

build="${1:-build/default}"
runs="${2:-20}"
cmake --build "$build" --target karvex bare_cli spawn_median >/dev/null
karvex="$PWD/$build/apps/karvexcli/karvex"
bare="$PWD/$build/bench/cli/bare_cli"

export KARVEX_BENCH=private
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg) (the figures need an otherwise idle machine)"
"$build/bench/cli/spawn_median" "$runs" "$karvex get 1" "$bare get" \
  "$karvex set 1 0x55 --seconds 0" "$bare set" | tee /dev/stderr | python3 -c '
import sys
rows = [dict(kv.split("=") for kv in line.split()[:2]) for line in sys.stdin if line.strip()]
for name, tool, bare in (("get", rows[0], rows[1]), ("set", rows[2], rows[3])):
    t, b = float(tool["median_ms"]), float(bare["median_ms"])
    verdict = "ok" if t <= 30 and t <= 5 * b else "MISSED"
    print("%s: karvex %.2f ms, bare %.2f ms, ratio %.1fx (goal <= 30 ms and <= 5x): %s"
          % (name, t, b, t / b, verdict))
'
