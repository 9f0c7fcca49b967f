#!/usr/bin/env bash
# Every program prints its name and the kit's version for --version, and ends with status 0
# before it makes a window: with no display to reach, a program that started Qt's window system
# first would fail.
#   bash version.sh VERSION PROGRAM...
set -u
version=$1
shift
status=0
for program in "$@"; do
  name=$(basename "$program")
  out=$(env -u DISPLAY -u WAYLAND_DISPLAY QT_QPA_PLATFORM=xcb "$program" --version 2>&1)
  rc=$?
  if [ "$rc" -ne 0 ] || [ "$out" != "$name $version" ]; then
    echo "FAIL: $name --version gave status $rc and '$out', not '$name $version'"
    status=1
  fi
done
exit "$status"
