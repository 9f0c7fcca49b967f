# Sourced by the scripts that start programs. Qt wants a private runtime folder, and the
# programs find their shared simulated bench there; a bare root session or CI has none. Use one
# fixed folder per user, so that programs started one after another share a bench.
if [ -z "${XDG_RUNTIME_DIR:-}" ]; then
  XDG_RUNTIME_DIR="/tmp/karvex-runtime-$(id -u)"
  mkdir -p -m 700 "$XDG_RUNTIME_DIR"
  if [ ! -O "$XDG_RUNTIME_DIR" ] || [ -L "$XDG_RUNTIME_DIR" ] ||
     [ "$(stat -c %a "$XDG_RUNTIME_DIR")" != 700 ]; then
    echo "$0: $XDG_RUNTIME_DIR is not a private folder of yours; set XDG_RUNTIME_DIR" >&2
    exit 1
  fi
  export XDG_RUNTIME_DIR
fi
