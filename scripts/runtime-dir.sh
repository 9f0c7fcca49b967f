# Sourced by the scripts that start programs. Qt wants a private runtime folder; a bare root
# session or CI has none. Use the folder the simulated card library itself takes for the user's
# benches when there is none, so that programs started here and a plain `karvex` in the same
# shell share one bench.
if [ -z "${XDG_RUNTIME_DIR:-}" ]; then
  XDG_RUNTIME_DIR="/dev/shm/karvex-runtime-$(id -u)"
  mkdir -p -m 700 "$XDG_RUNTIME_DIR"
  if [ ! -O "$XDG_RUNTIME_DIR" ] || [ -L "$XDG_RUNTIME_DIR" ] ||
     [ "$(stat -c %a "$XDG_RUNTIME_DIR")" != 700 ]; then
    echo "$0: $XDG_RUNTIME_DIR is not a private folder of yours; set XDG_RUNTIME_DIR" >&2
    exit 1
  fi
  export XDG_RUNTIME_DIR
fi
