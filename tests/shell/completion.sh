#!/usr/bin/env bash
# Tab completion for karvex: each row is a command line being typed (the cursor at its end) and
# the words offered, completed by the script against the built program.
#   bash completion.sh KARVEX karvex.bash-completion
set -u
karvex=$1
# shellcheck source=/dev/null # the script under test, named by the caller
source "$2"

status=0
complete_line() {
  # The words as bash splits them; a trailing blank starts an empty word.
  read -r -a COMP_WORDS <<<"$1"
  [[ $1 == *' ' ]] && COMP_WORDS+=("")
  COMP_WORDS[0]=$karvex
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  _karvex
  echo "${COMPREPLY[*]}"
}

while IFS='|' read -r line expected; do
  [ -n "$line" ] || continue
  got=$(complete_line "$line")
  if [ "$got" != "$expected" ]; then
    echo "FAIL: '$line' offers '$got', not '$expected'"
    status=1
  fi
done <<'CASES'
karvex |list get set dir watch count selftest probe bench play serve mqtt web --help --version
karvex s|set selftest serve
karvex p|probe play
karvex get |1 2 3 4 5 6 7 8
karvex get 1 --p|--port
karvex get 1 --port |0 1 2
karvex get --dir |in out
karvex get --dir in |1 2 3 4 5 6 7 8
karvex get 1 |
karvex set 1 |
karvex dir 1 |in out
karvex dir 1 out in o|out
karvex dir 1 out in out |
karvex bench |show plug unplug inputs stuck reset
karvex bench u|unplug
karvex play |1 2 3 4 5 6 7 8
karvex play 2 /etc/hostnam|/etc/hostname
karvex play 2 f --l|--lines --loop --lang
karvex play 2 f |
karvex bench reset --f|--force
karvex serve --l|--listen --lang
karvex serve --lang |en de
karvex serve --idle |
karvex watch 3 --|--interval --count --lines --edges --check --json --lang --help
karvex watch 3 --edges |rising falling both
karvex set 1 --n|--no-check
karvex nonesuch |
karvex --json |list get set dir watch count selftest probe bench play serve mqtt web --help --version
karvex --json --lang |en de
karvex --lang de g|get
karvex --json get |1 2 3 4 5 6 7 8
karvex --json --lang de dir 1 |in out
karvex --j|--json
karvex probe 1 --gtkw /etc/hostnam|/etc/hostname
karvex mqtt --discovery |homeassistant
karvex mqtt --qos |0 1
karvex mqtt --password-file /etc/hostnam|/etc/hostname
karvex web --to|--token-file
karvex web --token-file /etc/hostnam|/etc/hostname
karvex web --tls-k|--tls-key
CASES
exit "$status"
