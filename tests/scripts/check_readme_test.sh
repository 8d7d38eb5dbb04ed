#!/usr/bin/env bash
# Runs scripts/check-readme on small fixture trees: a README whose commands and environment
# table match the code passes; a planted difference of each kind fails, named in the
# output. Comments are not read as code.
# shellcheck source=fixture_trees.bash
source "$(dirname "$0")/fixture_trees.bash" check-readme

make_tree() {
  local t=$1
  mkdir -p "$t"/src/{app,llm,mission,ipc,web,companion}
  printf '%s\n' 'constexpr CommandEntry kCommands[] = {' '    {"add_api_key", S, 3},' '    {"get_tasks", S, 4},' \
    '    {"start_mission", A, 4},' '    {"share_page", A, 23},' '    {"post_page", A, 23},' \
    '    {"respond_permission", S, 4},' '    {"later_thing", A, 9, L},' '};' >"$t/src/app/command_table.cpp"
  printf '%s\n' '#include "ipc/params.hpp"' 'struct NewKeyParams { string provider, key_value; };' \
    'VARNEL_RECORD(NewKeyParams, field("provider", &T::provider), field("keyValue", &T::key_value))' \
    'void register_key_commands(ipc::Dispatcher& d) {' '  d.sync_off_main("add_api_key", [](Call& c) { return add(c); });' \
    '  // d.sync("get_tasks", f) in a comment registers nothing' '}' >"$t/src/llm/key_commands.cpp"
  printf '%s\n' 'struct StartParams { string task_id; };' 'VARNEL_RECORD(StartParams, field("taskId", &T::task_id))' \
    'void register_mission_commands(ipc::Dispatcher& d) {' '  ipc::add_commands(d, ipc::Runs::Task,' \
    '                    {{"start_mission", start_mission},' '                     {"get_tasks", [](Call& c) { return list(c); }}});' \
    '  d.sync("respond_permission", [](ipc::Call& c) { return answer(c); });' '}' >"$t/src/mission/commands.cpp"
  printf '%s\n' 'struct PermissionAnswerParams { string request_id; };' \
    'VARNEL_RECORD(PermissionAnswerParams, field("requestId", &T::request_id))' >"$t/src/ipc/params.hpp"
  printf '%s\n' 'void register_page_commands(ipc::Dispatcher& d) {' \
    '  for (const char* name : {"share_page", "post_page"}) d.async(name, [](Call& c) { return post(c); });' '}' \
    >"$t/src/companion/commands.cpp"
  printf '%s\n' 'const char* port = std::getenv("VR_PORT");' \
    'std::optional<std::string> env_text(const char* name) { return from(std::getenv(name)); }' \
    'auto url = env_text("SEARCH_URL"); auto method = "POST";' '// std::getenv("IN_A_COMMENT")' >"$t/src/web/env.cpp"
  readme >"$t/README.md"
}

readme() {
  printf '%s\n' '# Fixture' '' '`add_api_key` (`provider`, `keyValue`) adds a key; `get_tasks` (no parameters) lists tasks.' \
    '`start_mission` (`taskId`) runs one; `respond_permission` (`requestId`) answers.' '' '```sh' \
    'curl http://127.0.0.1/ipc/post_page   # `post_page` in a code block is not prose' '```' '' \
    '## Environment variables' '' '| variable | what it does |' '| --- | --- |' '| `VR_PORT` | the port |' \
    '| `SEARCH_URL` | the search |' '' '## Next' '' '| `NOT_A_VARIABLE_ROW` | elsewhere |'
}

expect clean 0 ""
# Each command of the table has its body in one file.
expect unregistered 1 'src/app/command_table.cpp: add_api_key has no registration in src/' \
  'src/llm/key_commands.cpp=void nothing() {}'
expect twice 1 'get_tasks is registered in more than one file: src/llm/other.cpp, src/mission/commands.cpp' \
  'src/llm/other.cpp=void r(ipc::Dispatcher& d) { d.async("get_tasks", f); }'
expect commented 1 'add_api_key has no registration' \
  'src/llm/key_commands.cpp=/* d.sync_off_main("add_api_key", f); */'
expect later_registered 0 "" 'src/llm/later.cpp=void r(ipc::Dispatcher& d) { d.async("later_thing", f); }'
# The sandbox's second respond_permission is the one allowed pair.
expect allowed_second 0 "" 'src/sandbox/commands.cpp=void r(ipc::Dispatcher& d) { d.sync("respond_permission", f); }'
# A command the README shows names its parameters, each one its body reads.
expect wrong_key 1 'README.md:1: start_mission takes no parameter `id` (its body is in src/mission/commands.cpp)' \
  'README.md=`start_mission` (`id`) runs one.'
expect shared_key 0 "" 'README.md=`respond_permission` (`requestId`) answers.' \
  '+README.md=## Environment variables' '+README.md=| `VR_PORT` | p |' '+README.md=| `SEARCH_URL` | s |'
expect no_params 1 'README.md:1: get_tasks is shown without its parameters' \
  'README.md=`get_tasks` lists tasks.' '+README.md=## Environment variables' '+README.md=| `VR_PORT` | p |' \
  '+README.md=| `SEARCH_URL` | s |'
# The environment table is every variable src/ reads, by name or through a helper.
expect env_missing 1 'README.md: the environment table lacks `NEW_TOKEN`, which src/web/more.cpp reads' \
  'src/web/more.cpp=auto t = std::getenv("NEW_TOKEN");'
expect env_helper 1 'the environment table lacks `OTHER_URL`, which src/web/env.cpp reads' \
  '+src/web/env.cpp=auto other = env_text("OTHER_URL");'
expect env_extra 1 'the environment table lists `GONE_VAR`, which nothing in src/ reads' \
  '+README.md=' '+README.md=## Environment variables' '+README.md=| `GONE_VAR`, `VR_PORT` | two in one row |'
expect env_comment 0 "" '+src/web/env.cpp=/* std::getenv("ALSO_IN_A_COMMENT") */'

end_fixtures
