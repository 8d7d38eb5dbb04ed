#!/usr/bin/env bash
# Runs scripts/fresh-home on small commands: one that writes nothing passes; one that leaves
# a file in HOME or in an XDG folder fails and names what it left; the command's own exit
# code passes on; the runner's HOME is never written, and the fresh folders are removed.
set -uo pipefail
script="$(cd "$(dirname "$0")/../.." && pwd)/scripts/fresh-home"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failures=0
mkdir "$tmp/runner"

expect() {  # name, wanted exit code, wanted text in the output (or empty), command
  local name=$1 want=$2 text=$3
  shift 3
  out=$(HOME="$tmp/runner" XDG_CONFIG_HOME="$tmp/runner/.config" "$script" "$@" 2>&1)
  rc=$?
  if [ "$rc" -ne "$want" ] || { [ -n "$text" ] && [[ $out != *"$text"* ]]; }; then
    echo "FAIL $name: exit $rc, output: $out"
    failures=$((failures + 1))
  fi
  if [ -n "$(ls -A "$tmp/runner")" ]; then
    echo "FAIL $name: the runner's HOME holds $(ls -A "$tmp/runner")"
    failures=$((failures + 1))
  fi
}

expect clean 0 "" true
expect fails 3 "" bash -c 'exit 3'
expect history 1 '  .bash_history' bash -c 'echo "exit 4" >>"$HOME/.bash_history"'
expect config 1 '  .config/chromium/Crash Reports' bash -c 'mkdir -p "$XDG_CONFIG_HOME/chromium/Crash Reports"'
expect cache 1 '  .cache/dconf/user' bash -c 'mkdir -p "$XDG_CACHE_HOME/dconf" && : >"$XDG_CACHE_HOME/dconf/user"'
expect state 1 '  .local/state/x' bash -c 'mkdir -p "$XDG_STATE_HOME" && : >"$XDG_STATE_HOME/x"'
# A failure and a leftover: the failure's own code.
expect both 5 '  .leftover' bash -c ': >"$HOME/.leftover"; exit 5'
# The runtime folder is private and outside HOME: what a session keeps there is no leftover.
expect runtime 0 "" bash -c '[ "$(stat -c %a "$XDG_RUNTIME_DIR")" = 700 ] && : >"$XDG_RUNTIME_DIR/sock"'
# Every folder is new, empty, and none is the runner's.
expect fresh 0 "" bash -c '[ "$HOME" != "'"$tmp/runner"'" ] && [ -z "$(ls -A "$HOME")" ] &&
  case "$XDG_CONFIG_HOME$XDG_CACHE_HOME$XDG_DATA_HOME$XDG_STATE_HOME" in *"'"$tmp/runner"'"*) exit 1 ;; esac'
# A toolchain installed in the runner's HOME stays named, so its proxies write nothing new.
mkdir -p "$tmp/runner/.rustup"
out=$(env -u RUSTUP_HOME HOME="$tmp/runner" "$script" bash -c 'echo "$RUSTUP_HOME"' 2>&1)
[ "$out" = "$tmp/runner/.rustup" ] || { echo "FAIL rustup: $out"; failures=$((failures + 1)); }
rmdir "$tmp/runner/.rustup"
# Removed afterwards.
kept=$(HOME="$tmp/runner" "$script" bash -c 'dirname "$HOME"')
[ ! -e "$kept" ] || { echo "FAIL removed: $kept is still there"; failures=$((failures + 1)); }
expect usage 2 "usage: scripts/fresh-home"

[ "$failures" -eq 0 ] && echo "fresh-home fixtures: all passed"
exit $((failures > 0))
