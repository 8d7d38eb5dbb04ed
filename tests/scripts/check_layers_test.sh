#!/usr/bin/env bash
# Runs scripts/check-layers on small fixture trees: declared and lower includes pass; an
# include of a higher folder, an undeclared sideways one and a "../" one that escapes
# its folder fail, each named in the output. So does a map of the folders that is not the
# tree's: a folder without its row, a row without its folder, a row's wrong "may use".
# shellcheck source=fixture_trees.bash
source "$(dirname "$0")/fixture_trees.bash" check-layers

make_tree() {  # a: base; b links a privately; c links a publicly; d links c
  local t=$1
  mkdir -p "$t"/src/{a,b,c,d/sub}
  echo 'set(VARNEL_MODULES a b c d)' >"$t/CMakeLists.txt"
  echo 'varnel_module(a)' >"$t/src/a/CMakeLists.txt"
  echo 'varnel_module(b DEPS varnel_a)' >"$t/src/b/CMakeLists.txt"
  echo 'varnel_module(c PUBLIC_DEPS varnel_a)' >"$t/src/c/CMakeLists.txt"
  printf 'varnel_module(d\n  DEPS varnel_c)\n' >"$t/src/d/CMakeLists.txt"
  echo '#include "a/x.hpp"' >"$t/src/b/ok.cpp"
  printf '#include "c/y.hpp"\n#include "a/x.hpp"\n#include "local.hpp"\n' >"$t/src/d/ok.cpp"
  echo '#include "../own.hpp"' >"$t/src/d/sub/ok.cpp"
  mkdir -p "$t"/tests/a
  map_rows >"$t/ARCHITECTURE.md"
}

map_rows() {
  printf '%s\n' '# Map' '| folder | owns | may use |' '| --- | --- | --- |' \
    '| `src/a/` | the base | nothing |' '| `src/b/` | b | a |' '| `src/c/` | c | a, asio (third_party) |' \
    '| `src/d/` | d, its `sub/` | c |' '| `tests/a/` | the tests of a | a |'
}

expect clean 0 ""
expect higher 1 "src/a/up.cpp includes b/ (above a/)" 'src/a/up.cpp=#include "b/z.hpp"'
expect sideways 1 "src/c/side.cpp includes b/, which varnel_c does not link" 'src/c/side.cpp=#include "b/z.hpp"'
expect dotdot 1 "src/c/rel.cpp includes b/, which varnel_c does not link" 'src/c/rel.cpp=#include "../b/z.hpp"'
expect private_not_passed_on 1 "includes b/, which varnel_d does not link" 'src/d/sub/deep.cpp=#include "b/z.hpp"'
expect spaced 1 "src/c/sp.cpp includes b/" 'src/c/sp.cpp=  #  include "b/z.hpp"'
expect map_unnamed_src 1 "map: src/e/ has no row in ARCHITECTURE.md" 'src/e/x.cpp=int x;'
expect map_unnamed_tests 1 "map: tests/b/ has no row in ARCHITECTURE.md" 'tests/b/x.cpp=int x;'
expect map_unnamed_bench 1 "map: bench/ has no row in ARCHITECTURE.md" 'bench/x.cpp=int x;'
expect map_gone 1 "map: ARCHITECTURE.md names src/gone/, which is not there" \
  "ARCHITECTURE.md=$(map_rows; echo '| `src/gone/` | nothing now | a |')"
expect map_uses_fewer 1 'map: src/d/ may use "" in ARCHITECTURE.md but links "c"' \
  "ARCHITECTURE.md=$(map_rows | sed 's/| d, its `sub\/` | c |/| d | nothing |/')"
expect map_uses_more 1 'map: src/b/ may use "a c" in ARCHITECTURE.md but links "a"' \
  "ARCHITECTURE.md=$(map_rows | sed 's/| b | a |/| b | a, c |/')"
expect map_missing 1 "map: ARCHITECTURE.md is missing" '-ARCHITECTURE.md'

end_fixtures
