#!/usr/bin/env bash
# Does `karvex probe` keep up with a program counting at 1 kHz? Records SECONDS of
# `karvex count 1` on a bench of its own and checks that no event was lost and that the VCD file
# holds every counter value in order:
#   bench/cli/probe_soak.sh [build-dir] [seconds]
set -euo pipefail
cd "$(dirname "$0")/../.."

build="${1:-build/default}"
seconds="${2:-60}"
cmake --build "$build" --target karvex >/dev/null
karvex="$PWD/$build/apps/karvexcli/karvex"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export XDG_RUNTIME_DIR="$work" KARVEX_BENCH="soak-$$"

echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
"$karvex" probe 1 --vcd "$work/soak.vcd" --seconds $((seconds + 3)) --json \
  >"$work/probe.json" 2>"$work/probe.err" &
probe=$!
sleep 1
"$karvex" count 1 --seconds "$seconds" --json >"$work/count.json"
probe_status=0
wait "$probe" || probe_status=$?
cat "$work/probe.err" >&2

PYTHONPATH=bench/cli python3 - "$work" "$probe_status" <<'PY'
import json, sys, vcd_lines
work, status = sys.argv[1], int(sys.argv[2])
count = json.load(open(work + "/count.json"))
probe = json.load(open(work + "/probe.json"))
times, values = vcd_lines.read(work + "/soak.vcd")
writes = count["writes"]
zero = len(values) - 1 - values[::-1].index(0)
run_ok = values[zero:zero + writes] == list(range(writes))
ordered = all(a < b for a, b in zip(times, times[1:]))
print("count: %d writes in %.1f s (%.1f writes/s)" % (writes, count["seconds"], count["writes_per_second"]))
print("probe: status %d, %d events, %d lost; VCD: %d time stamps, increasing: %s, "
      "every counter value in order: %s" % (status, probe["events"], probe["lost"], len(times), ordered, run_ok))
ok = status == 0 and probe["lost"] == 0 and ordered and run_ok
print("probe_soak:", "PASSED" if ok else "FAILED")
sys.exit(0 if ok else 1)
PY
