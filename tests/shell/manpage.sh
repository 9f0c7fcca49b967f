#!/usr/bin/env bash
# The manual page karvex(1) renders without a warning and names every verb and every option that
# the program's --help shows, with the exit statuses and the environment.
#   bash manpage.sh KARVEX karvex.1
set -u
karvex=$1
page=$2
status=0
fail() { echo "FAIL: $*"; status=1; }

warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z "$page" 2>&1 >/dev/null)
[ -z "$warnings" ] || fail "man reports: $warnings"
# Rendered to plain text without hyphenation, so that every name appears whole.
text=$(LC_ALL=C.UTF-8 MANWIDTH=200 man -E ascii -l "$page" 2>/dev/null | col -b)

verbs=$("$karvex" --help | sed -n '/^Verbs:$/,/^$/s/^  \([a-z][a-z]*\) .*/\1/p')
[ -n "$verbs" ] || fail "karvex --help lists no verbs"
for verb in $verbs; do
  grep -q "^   karvex $verb " <<<"$text" || fail "no section for the verb $verb"
  for option in $("$karvex" "$verb" --help | sed -n 's/^ *\(-[a-zA-Z], \)\{0,1\}\(--[a-z-]*\).*/\2/p'); do
    grep -q -- "$option" <<<"$text" || fail "$verb's option $option is not in the page"
  done
done
for heading in "EXIT STATUS" ENVIRONMENT; do
  grep -q "^$heading" <<<"$text" || fail "no $heading section"
done
for word in --version KARVEX_BENCH XDG_RUNTIME_DIR /dev/shm "no card answers" "stopped by Ctrl+C"; do
  grep -q -- "$word" <<<"$text" || fail "$word is not in the page"
done
exit "$status"
