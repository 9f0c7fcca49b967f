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

python3 - "$work" "$probe_status" <<'PY'
import json, sys
work, status = sys.argv[1], int(sys.argv[2])
count = json.load(open(work + "/count.json"))
probe = json.load(open(work + "/probe.json"))
ids, values, lines, times = {}, [], 0, []
body = False
tokens = open(work + "/soak.vcd").read().split()
i = 0
while i < len(tokens):
    t = tokens[i]
    if t == "$var":
        ids[tokens[i + 3]] = tokens[i + 4]; i += 5; continue
    if t == "$enddefinitions":
        body = True
    elif body and t.startswith("#"):
        times.append(int(t[1:]))
        if not values or values[-1] != lines:
            values.append(lines)
    elif body and t[0] in "01" and len(t) > 1 and ids.get(t[1:], "").startswith("bit"):
        bit = int(ids[t[1:]][3:])
        lines = (lines & ~(1 << bit)) | (int(t[0]) << bit)
    i += 1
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
