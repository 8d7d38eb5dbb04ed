#!/usr/bin/env bash
# Runs scripts/check-includes on small fixture trees: a use of another folder's name passes
# where the source reaches its header (directly, through another header, or by a declaration
# ahead), and fails, named in the output, where only a unity batch would have read it.
# shellcheck source=fixture_trees.bash
source "$(dirname "$0")/fixture_trees.bash" check-includes

make_tree() {
  local t=$1
  mkdir -p "$t"/src/{core,platform/sub,store} "$t/tests/store"
  printf '%s\n' 'namespace varnel::platform {' 'struct Fd {};' 'int read_file(Fd);' '}' >"$t/src/platform/files.hpp"
  printf '%s\n' 'namespace varnel::platform::events {' 'struct Output {};' '}' >"$t/src/platform/sub/events.hpp"
  printf '%s\n' '#include "platform/files.hpp"' >"$t/src/store/wrap.hpp"
  printf '%s\n' '#include "store/wrap.hpp"' 'int f() { return varnel::platform::read_file({}); }' >"$t/src/store/ok.cpp"
  printf '%s\n' 'namespace varnel::platform { struct Fd; }' 'void g(const platform::Fd&);' >"$t/src/store/ahead.hpp"
  printf '%s\n' '// platform::read_file in a comment' 'auto s = "platform::read_file";' 'int local() { return 1; }' \
    'int h() { return platform::local_only(); }' >"$t/src/store/notes.cpp"
}

expect clean 0 ""
expect missing 1 'src/store/use.cpp:2: uses platform::read_file without including platform/files.hpp' \
  'src/store/use.cpp=#include "store/ahead.hpp"'$'\n''int u() { return platform::read_file({}); }'
expect nested 1 'tests/store/t.cpp:1: uses platform::Output without including platform/sub/events.hpp' \
  'tests/store/t.cpp=auto e = varnel::platform::events::Output{};'
expect nested_included 0 "" \
  'tests/store/t.cpp=#include "platform/sub/events.hpp"'$'\n''auto e = varnel::platform::events::Output{};'
expect through_pch 0 "" 'src/core/pch.hpp=#include "platform/files.hpp"' \
  'src/store/use.cpp=int u() { return platform::read_file({}); }'
# An include written after the use, which a unity batch hides as well; a raw string's lines
# keep the count.
expect included_late 1 'src/store/use.cpp:3: uses platform::read_file without including platform/files.hpp' \
  'src/store/use.cpp=auto t = R"(a'$'\n''b)";'$'\n''int u() { return platform::read_file({}); }'$'\n''#include "platform/files.hpp"'
expect included_early 0 "" \
  'src/store/use.cpp=auto t = R"(a'$'\n''b)";'$'\n''#include "platform/files.hpp"'$'\n''int u() { return platform::read_file({}); }'
end_fixtures
