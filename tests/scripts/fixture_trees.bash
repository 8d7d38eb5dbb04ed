# The cases of a fixture test of one of the repository's check scripts, each on a tree of
# its own in a folder removed at the end. Sourced with the check's name in scripts/; the
# test defines make_tree DIR, which plants the tree every case starts from, and ends with
# end_fixtures.
set -uo pipefail
check=$1
script="$(cd "$(dirname "$0")/../.." && pwd)/scripts/$check"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failures=0

# Runs the check on a fresh tree changed by the entries: `file=content` writes the file,
# `+file=content` appends the content to it, `-file` removes it. A case fails, counted in
# `failures`, unless the check exits `want` and, when `text` is not empty, says it.
expect() {  # name, wanted exit code, wanted text in the output (or empty), entries
  local name=$1 want=$2 text=$3 t="$tmp/$1"
  shift 3
  make_tree "$t"
  for entry in "$@"; do
    if [[ $entry == -* ]]; then
      rm "$t/${entry#-}"
      continue
    fi
    local path=${entry%%=*} body=${entry#*=}
    mkdir -p "$(dirname "$t/${path#+}")"
    if [[ $path == +* ]]; then printf '%s\n' "$body" >>"$t/${path#+}"; else printf '%s\n' "$body" >"$t/$path"; fi
  done
  out=$("$script" "$t" 2>&1)
  rc=$?
  if [ "$rc" -ne "$want" ] || { [ -n "$text" ] && [[ $out != *"$text"* ]]; }; then
    echo "FAIL $name: exit $rc, output: $out"
    failures=$((failures + 1))
  fi
}

# Says so when every case passed; exits 1 when any failed.
end_fixtures() {
  [ "$failures" -eq 0 ] && echo "$check fixtures: all passed"
  exit $((failures > 0))
}
