#!/usr/bin/env bash
# Does `karvex play` keep its deadlines at 1,000 changes a second? Plays SECONDS of a recording
# that changes card 2's outside levels every millisecond (0, 1, 2, ...) on a bench of its own,
# while `karvex probe 2` records the card, and checks that the 99th-percentile lateness is at most
# 1 ms and that the probe saw every value in order. The floor beside it: bare_play, a bare C loop
# on the same timer making the same changes with a probe beside it too; a busy machine shows in
# both:
#   bench/cli/play_bench.sh [build-dir] [seconds]
set -euo pipefail
cd "$(dirname "$0")/../.."

build="${1:-build/default}"
seconds="${2:-20}"
cmake --build "$build" --target karvex bare_play >/dev/null
karvex="$PWD/$build/apps/karvexcli/karvex"
bare="$PWD/$build/bench/cli/bare_play"

work=$(mktemp -d)
probe=""
cleanup() {
  [ -n "$probe" ] && kill "$probe" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
export XDG_RUNTIME_DIR="$work" KARVEX_BENCH="play-$$"

python3 -c "
import sys
n = int(float(sys.argv[1]) * 1000)
print('seconds,value')
for i in range(n):
    print('%d.%03d,%d' % (i // 1000, i % 1000, i))" "$seconds" >"$work/ramp.csv"

echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
"$karvex" bench plug 2 >/dev/null
# The floor runs with a probe beside it too, so that both compete with the same reader.
"$karvex" probe 2 --vcd "$work/bare.vcd" >/dev/null 2>&1 &
probe=$!
while [ ! -s "$work/bare.vcd" ]; do sleep 0.05; done
"$bare" "$seconds" >"$work/bare.json"
kill -TERM "$probe" && wait "$probe" || true
"$karvex" bench unplug 2 >/dev/null && "$karvex" bench plug 2 >/dev/null # high again
"$karvex" probe 2 --vcd "$work/card2.vcd" --json >"$work/probe.json" 2>"$work/probe.err" &
probe=$!
while [ ! -s "$work/card2.vcd" ]; do sleep 0.05; done
"$karvex" play 2 "$work/ramp.csv" --json >"$work/play.json"
sleep 0.2
kill -TERM "$probe"
probe_status=0
wait "$probe" || probe_status=$?
probe=""
cat "$work/probe.err" >&2

PYTHONPATH=bench/cli python3 - "$work" "$probe_status" "$seconds" <<'PY'
import json, sys, vcd_lines
work, status, seconds = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
play = json.load(open(work + "/play.json"))
bare = json.load(open(work + "/bare.json"))
probe = json.load(open(work + "/probe.json"))
values = vcd_lines.read(work + "/card2.vcd")[1]
expected = int(seconds * 1000)
every = values[1:] == list(range(expected))
print("bare loop: %d changes, lateness largest %.3f ms, 99th percentile %.3f ms"
      % (bare["changes"], bare["late_max_ms"], bare["late_p99_ms"]))
print("karvex play: %d changes in %.3f s, lateness largest %.3f ms, 99th percentile %.3f ms"
      % (play["changes"], play["seconds"], play["late_max_ms"], play["late_p99_ms"]))
print("probe: status %d, %d events, %d lost; every value 0..%d in order: %s"
      % (status, probe["events"], probe["lost"], expected - 1, every))
ok = (status == 0 and probe["lost"] == 0 and every and play["changes"] == expected
      and play["late_p99_ms"] <= 1.0)
print("play_bench:", "PASSED" if ok else "FAILED")
sys.exit(0 if ok else 1)
PY
