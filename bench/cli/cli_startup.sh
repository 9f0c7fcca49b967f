#!/usr/bin/env bash
# Times `karvex get 1` and `karvex set 1 0x55 --seconds 0` as whole processes on a private bench,
# side by side with a bare C program making the same library calls (median of RUNS each, all in
# one run, interleaved). `get` is answered by karvex's small front; the full program's own `get`
# (karvex-full, what runs for every other command line) is timed beside it, and so is `set`,
# which the front hands on to the full program:
#   bench/cli/cli_startup.sh [build-dir] [runs]
# Goal: `karvex get 1` at most 2 times the bare program; `set` at most 30 ms and 5 times.
set -euo pipefail
cd "$(dirname "$0")/../.."

build="${1:-build/default}"
runs="${2:-20}"
cmake --build "$build" --target karvex bare_cli spawn_median >/dev/null
karvex="$PWD/$build/apps/karvexcli/karvex"
full="$PWD/$build/apps/karvexcli/karvex-full"
bare="$PWD/$build/bench/cli/bare_cli"

export KARVEX_BENCH=private
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg) (the figures need an otherwise idle machine)"
loaded=$(KARVEX_BENCH=private LD_DEBUG=files "$karvex" get 1 2>&1 >/dev/null |
  sed -n 's/.*file=\([^ ]*\) \[0\];  *\(needed\|dynamically\).*/\1/p' | sort -u | tr '\n' ' ')
if grep -Eq 'Qt6|modbus|ssl' <<<"$loaded"; then heavy="MISSED: Qt, network or Modbus among them"; else heavy="ok: no Qt, network or Modbus library"; fi
echo "karvex get 1 loads: ${loaded:-?}($heavy)"
"$build/bench/cli/spawn_median" "$runs" "$karvex get 1" "$bare get" "$full get 1" \
  "$karvex set 1 0x55 --seconds 0" "$bare set" | tee /dev/stderr | python3 -c '
import sys
rows = [dict(kv.split("=") for kv in line.split()[:2]) for line in sys.stdin if line.strip()]
ms = [float(r["median_ms"]) for r in rows]
get, bare_get, full_get, set_, bare_set = ms
print("get: karvex %.2f ms, bare %.2f ms, ratio %.2fx (goal <= 2x): %s"
      % (get, bare_get, get / bare_get, "ok" if get <= 2 * bare_get else "MISSED"))
print("get through the full program (karvex-full): %.2f ms, ratio %.2fx" % (full_get, full_get / bare_get))
print("set: karvex %.2f ms, bare %.2f ms, ratio %.1fx (goal <= 30 ms and <= 5x): %s"
      % (set_, bare_set, set_ / bare_set, "ok" if set_ <= 30 and set_ <= 5 * bare_set else "MISSED"))
'
