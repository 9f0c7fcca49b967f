#!/usr/bin/env bash
# How fast `karvex play` reads a recording, and in how much memory: the time from the start to
# the first change on the card, the peak resident memory (/usr/bin/time) and the whole run, for
#   - a 200 MB CSV of rows a millisecond apart (what the README's watch-to-CSV recipe makes),
#   - a 200 MB VCD as karvex probe writes it (two lines changing at each microsecond),
#   - an 8 MB VCD whose comment never ends (refused at the end),
#   - a 668 KB VCD that declares one wire code 20,000 times, with 30,000 changes of it.
# Each is generated into a temporary folder and deleted after. The first two play at --speed
# 0.001, so that the second change is a second away: the play is stopped by SIGTERM once the
# first one is on the card. On a bench of its own:
#   bench/cli/play_read_bench.sh [build-dir] [megabytes]
set -euo pipefail
cd "$(dirname "$0")/../.."

build="${1:-build/default}"
megabytes="${2:-200}"
cmake --build "$build" --target karvex >/dev/null
karvex="$PWD/$build/apps/karvexcli/karvex"
library="$PWD/$build/platform/cardlib/libqlib32.so"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export XDG_RUNTIME_DIR="$work" KARVEX_BENCH="read-$$"
"$karvex" bench show >/dev/null # makes the bench: card 1 plugged in, its outside levels high

python3 - "$work" "$megabytes" <<'PY'
import sys
work, size = sys.argv[1], int(sys.argv[2]) * 1000 * 1000

def fill(path, head, row):
    with open(path, "w") as out:
        out.write(head)
        written, i, rows = len(head), 0, []
        while written < size:
            rows.append(row(i))
            written += len(rows[-1])
            i += 1
            if len(rows) == 100000:
                out.write("".join(rows))
                rows = []
        out.write("".join(rows))

# The first row sets every line low: a change on a card whose outside levels are high.
fill(work + "/big.csv", "seconds,value\n",
     lambda i: "%d.%03d,%d\n" % (i // 1000, i % 1000, i & 0xFFFFFF))
head = "$timescale 1 us $end\n$scope module card1 $end\n"
head += "".join("$var wire 1 %s bit%d $end\n" % (chr(33 + n), n) for n in range(24))
head += "$upscope $end\n$enddefinitions $end\n#0\n$dumpvars\n"
head += "".join("0%s\n" % chr(33 + n) for n in range(24)) + "$end\n"
fill(work + "/big.vcd", head,
     lambda i: "#%d\n%d!\n%d\"\n" % (i + 1000, (i >> 1) & 1, i & 1))
with open(work + "/comment.vcd", "w") as out:
    out.write("$var wire 1 a bit0 $end\n$comment ")
    out.write("and on and on\n" * (8 * 1000 * 1000 // 14))
with open(work + "/codes.vcd", "w") as out:
    out.write("$var wire 1 a bit0 $end\n" * 20000 + "$enddefinitions $end\n")
    out.write("".join("#%d\n%da\n" % (i, i & 1) for i in range(30000)))
PY

# Runs play under /usr/bin/time; with first set, stops it once card 1's outside levels change.
measure() {
  local name=$1 file=$2 first=$3
  local size
  size=$(stat -c %s "$file")
  "$karvex" bench inputs 1 0xffffff >/dev/null
  local started
  started=$(date +%s.%N)
  /usr/bin/time -v -o "$work/time" "$karvex" play 1 "$file" --speed 0.001 >/dev/null \
    2>"$work/err" &
  local play=$!
  local toFirst="-"
  if [ "$first" = first ]; then
    toFirst=$(python3 - "$library" "$KARVEX_BENCH" "$started" <<'PY'
import ctypes, sys, time
lib = ctypes.CDLL(sys.argv[1])
lib.QSimUseBench(sys.argv[2].encode())
started = float(sys.argv[3])
while lib.QSimInputLevels(0) & 0xFFFFFF == 0xFFFFFF:
    time.sleep(0.001)
    if time.time() - started > 600:
        sys.exit(1)
print("%.3f s" % (time.time() - started))
PY
)
    # /usr/bin/time's child: play itself.
    kill -TERM "$(pgrep -P "$play")"
  fi
  wait "$play" || true
  local peak elapsed
  peak=$(awk -F': ' '/Maximum resident/ {printf "%.1f MiB", $2 / 1024}' "$work/time")
  elapsed=$(awk -F': ' '/Elapsed \(wall/ {print $2}' "$work/time")
  printf '%-34s %8.1f MB  first change after %-9s  peak %-10s  whole run %s\n' \
    "$name" "$(echo "$size / 1000000" | bc -l)" "$toFirst" "$peak" "$elapsed"
  sed 's/^/    /' "$work/err" | head -2
}

echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
measure "CSV, rows a millisecond apart" "$work/big.csv" first
measure "VCD as the probe writes it" "$work/big.vcd" first
measure "VCD whose comment never ends" "$work/comment.vcd" no
measure "VCD, one code declared 20,000 x" "$work/codes.vcd" no
