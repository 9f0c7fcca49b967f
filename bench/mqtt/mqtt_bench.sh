#!/bin/sh
# Builds karvex, the bridge bench and the bare libmosquitto program, then runs them:
#   bench/mqtt/mqtt_bench.sh [BUILD-DIR] [SECONDS] [--interval S] [--broker-nodelay] [-- BRIDGE-OPTIONS]
set -eu
here=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$here/build/default}
seconds=${2:-5}
[ $# -ge 2 ] && shift 2 || shift $#
cmake --build "$build" -j"${JOBS:-2}" --target karvex mqtt_bare mqtt_bench >/dev/null
exec "$build/bench/mqtt/mqtt_bench" "$seconds" "$@"
