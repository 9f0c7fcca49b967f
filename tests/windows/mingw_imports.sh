#!/usr/bin/env bash
# On 32-bit Windows a program that includes qlib32.h imports the six calls under the names the
# card library's import library exports: __stdcall, so decorated with the bytes of their
# arguments. CALLS_C calls each of them; it is compiled as C with qlib32.h alone and as C++ after
# <windows.h>, and each object must reference those six imports and nothing else.
#   mingw_imports.sh WORK_DIR SOURCE_DIR CALLS_C
# qlib32sim.h is left out: the simulated card library it controls is built for Linux only.
set -euo pipefail

work=$1 src=$2 calls=$3
prefix=i686-w64-mingw32
for tool in gcc g++ nm; do
  if ! command -v "$prefix-$tool" >/dev/null; then
    echo "mingw imports: skipped, $prefix-$tool is missing" \
         "(scripts/setup installs gcc-mingw-w64-i686 and g++-mingw-w64-i686)"
    exit 77
  fi
done

expected='__imp__QAPIExtCloseCard@4
__imp__QAPIExtGetCardInfoEx@8
__imp__QAPIExtOpenCard@8
__imp__QAPIExtReadDI32@12
__imp__QAPIExtSpecial@16
__imp__QAPIExtWriteDO32@16'

rm -rf "$work"
mkdir -p "$work"
warnings=(-Wall -Wextra -Wpedantic -Werror -I"$src/platform/cardlib/include")
status=0
# check LABEL OBJECT COMPILER ARGS...: compiles CALLS_C into OBJECT and compares its imports.
check() {
  local label=$1 object=$2
  shift 2
  if ! "$@" "${warnings[@]}" -c "$calls" -o "$object" 2>"$work/out"; then
    echo "mingw imports: qlib32.h does not compile $label:" >&2
    head -n 20 "$work/out" >&2
    status=1
    return
  fi
  local seen
  seen=$("$prefix-nm" --undefined-only --format=posix "$object" | awk '{ print $1 }' | sort)
  if [ "$seen" != "$expected" ]; then
    echo "mingw imports: compiled $label, the object does not import the six calls under the" \
         "import library's names:" >&2
    comm -13 <(echo "$expected") <(echo "$seen") | sed 's/^/  unexpected: /' >&2
    comm -23 <(echo "$expected") <(echo "$seen") | sed 's/^/  missing:    /' >&2
    status=1
  fi
}

check "as C" "$work/calls-c.o" "$prefix-gcc" -std=c99 -x c
check "as C++ after <windows.h>" "$work/calls-cxx.o" "$prefix-g++" -std=c++20 -x c++ \
  -include windows.h

[ "$status" -eq 0 ] && echo "mingw imports: the six calls import as $(paste -sd ' ' <<<"$expected")"
exit "$status"
