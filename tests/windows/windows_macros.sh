#!/usr/bin/env bash
# Every public header compiles after the macros of <windows.h>: each header alone in a translation
# unit that first defines them, compiled for the host against Qt.
#   windows_macros.sh WORK_DIR SOURCE_DIR HOST_CXX QT_FLAGS_FILE
# The macros are those MinGW's <windows.h> defines, less those its C runtime headers define too,
# less reserved names (a leading underscore) and WIN32/WIN64/WINNT, which would make Qt take the
# host for Windows. Leaving out the reserved helpers such as __MINGW_NAME_AW makes MessageBox or
# MB_OK expand to a call of an unknown macro, so such a name fails wherever a header uses it,
# even where <windows.h> would rename it the same way in every file that sees it.
set -euo pipefail

work=$1 src=$2 cxx=$3 qt_flags_file=$4
mingw=i686-w64-mingw32-g++
if ! command -v "$mingw" >/dev/null; then
  echo "windows macros: skipped, $mingw is missing (scripts/setup installs g++-mingw-w64-i686)"
  exit 77
fi

rm -rf "$work"
mkdir -p "$work/bad/karvex"
macros=$work/winmac.h
crt_headers=(stdlib.h stdio.h string.h errno.h wchar.h limits.h stdint.h ctype.h stdarg.h stddef.h
             time.h math.h signal.h)
echo '#include <windows.h>' | "$mingw" -dM -E -x c++ - | sort >"$work/win.macros"
printf '#include <%s>\n' "${crt_headers[@]}" | "$mingw" -dM -E -x c++ - | sort >"$work/crt.macros"
comm -23 "$work/win.macros" "$work/crt.macros" | grep -v '^#define _' |
  grep -vE '^#define (WIN32|WIN64|WINNT)[ (]' >"$macros"
sed -n 's/^#define \([A-Za-z0-9_]*\).*/\1/p' "$macros" | sort -u >"$work/macro.names"
for name in MB_OK IDOK MessageBox interface ERROR; do
  if ! grep -qx "$name" "$work/macro.names"; then
    echo "windows macros: $name is missing from the macros taken from <windows.h>" >&2
    exit 1
  fi
done

include_dirs=("$src"/platform/*/include "$src"/components/include)
headers=()
for dir in "${include_dirs[@]}"; do
  found=("$dir"/karvex/*.h)
  if [ ! -e "${found[0]}" ]; then
    echo "windows macros: no public header in $dir/karvex" >&2
    exit 1
  fi
  headers+=("${found[@]}")
done

mapfile -t qt_flags <"$qt_flags_file"
flags=(-std=c++20 -fPIC -fsyntax-only -Wall -Wextra -Wpedantic -Werror "${qt_flags[@]}")
for dir in "${include_dirs[@]}"; do
  flags+=(-I"$dir")
done

# compiles NAME OUT [MACROS]: whether a file that includes <NAME> alone compiles, after the macros
# when MACROS is given; the compiler's output goes to OUT.
compiles() {
  local tu=$2.cpp
  printf '#include <%s>\n' "$1" >"$tu"
  "$cxx" "${flags[@]}" -I"$work/bad" ${3:+-include "$3"} "$tu" >"$2" 2>&1
}

# The names of <windows.h>'s macros that FILE uses outside its comments.
macro_names_in() {
  "$cxx" -fpreprocessed -dD -E -P -x c++ "$1" 2>/dev/null | grep -oE '\b[A-Za-z_][A-Za-z0-9_]*\b' |
    sort -u | comm -12 - "$work/macro.names" | paste -sd ' '
}

status=0

# The check can only blame our headers if Qt's own headers that they include pass by themselves.
grep -h '^#include <Q' "${headers[@]}" | sort -u >"$work/qt.cpp"
if ! "$cxx" "${flags[@]}" -include "$macros" "$work/qt.cpp" >"$work/out" 2>&1; then
  echo "windows macros: Qt's headers do not compile after <windows.h>'s macros, so the check" \
       "cannot tell a fault of ours:" >&2
  head -n 20 "$work/out" >&2
  exit 1
fi

# Headers that <windows.h> breaks: each must fail after the macros and compile without them.
bad_headers=(
  'inline constexpr unsigned MB_OK = 0x00;'
  'inline constexpr int IDOK = 1;'
  'struct Boxes { virtual ~Boxes() = default; virtual int MessageBox(int flags) = 0; };'
  'enum class Outcome { Done, ERROR };'
  'struct Port { int IN; int OUT; };'
)
for i in "${!bad_headers[@]}"; do
  printf '#pragma once\n%s\n' "${bad_headers[$i]}" >"$work/bad/karvex/Bad$i.h"
  if compiles "karvex/Bad$i.h" "$work/out" "$macros"; then
    echo "windows macros: a header with '${bad_headers[$i]}' compiles after the macros;" \
         "the check would miss it" >&2
    status=1
  elif ! compiles "karvex/Bad$i.h" "$work/out"; then
    echo "windows macros: a header with '${bad_headers[$i]}' does not compile even without" \
         "the macros:" >&2
    head -n 10 "$work/out" >&2
    status=1
  fi
done

# Every header after the macros, as many at once as there are processors.
for i in "${!headers[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$(nproc)" ]; do
    wait -n || true
  done
  if compiles "karvex/$(basename "${headers[$i]}")" "$work/out.$i" "$macros"; then
    touch "$work/passed.$i"
  fi &
done
wait

for i in "${!headers[@]}"; do
  name=karvex/$(basename "${headers[$i]}")
  [ -e "$work/passed.$i" ] && continue
  status=1
  if ! compiles "$name" "$work/out"; then
    echo "windows macros: $name does not compile alone, even without <windows.h>'s macros:" >&2
    head -n 20 "$work/out" >&2
    continue
  fi
  echo "windows macros: $name does not compile after <windows.h>'s macros" >&2
  # The names in each of our headers the errors point into.
  grep -oE '^[^: ]+:[0-9]+:[0-9]+: error' "$work/out.$i" | cut -d: -f1 | sort -u |
    while read -r file; do
      case $file in
      "$src"/*) echo "  ${file#"$src"/} uses names <windows.h> defines as macros:" \
                     "$(macro_names_in "$file")" >&2 ;;
      esac
    done
  grep -m 10 -E 'error|in expansion of macro' "$work/out.$i" >&2 || head -n 10 "$work/out.$i" >&2
done

[ "$status" -eq 0 ] && echo "windows macros: ${#headers[@]} public headers compile after <windows.h>"
exit "$status"
