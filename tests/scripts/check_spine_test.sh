#!/usr/bin/env bash
# Runs scripts/check-spine on small fixture trees: the homes of each concept pass, and a
# planted violation of each rule fails, named in the output; comments and tests may name
# anything.
# shellcheck source=fixture_trees.bash
source "$(dirname "$0")/fixture_trees.bash" check-spine

make_tree() {
  local t=$1
  mkdir -p "$t"/src/{app,core,protocol,sandbox,dispatch,tooldefs,flow,tools/schemas,tools/control} "$t/tests/flow"
  echo '{"traits": {"read_only": true}, "schema": {}}' >"$t/src/tools/schemas/read_file.json"
  echo '{"traits": {}, "schema": {}}' >"$t/src/tools/control/task_complete.json"
  echo '{"name": "not a definition"}' >"$t/src/flow/sample.json"
  echo 'constexpr CommandEntry kCommands[] = {{"read_file", S, 7}, {"get_tasks", S, 4}};' >"$t/src/app/command_table.cpp"
  echo 'inline constexpr std::string_view kCancelledText = "CANCELLED";' >"$t/src/core/failure.hpp"
  echo 'if (text.starts_with("Error:")) return ToolOutcome::error(std::move(text));' >"$t/src/protocol/tool_table.cpp"
  echo 'PermissionAction effective_permission(const PermissionConfig& c, std::string_view tool) {}' >"$t/src/sandbox/permissions.cpp"
  echo 'auto p = sandbox::permit_call(cfg, call.name, traits, call.args, ws);' >"$t/src/tools/tool_road.cpp"
  echo 'return {{"task_complete", OwnRunner{run_task_complete}}};' >"$t/src/dispatch/completion_gate.cpp"
  echo 'ToolEntry read_file_entry() { return make_entry("read_file", read_file); }' >"$t/src/tools/read_tools.cpp"
  echo 'auto names = tooldefs::find("read_file");' >"$t/src/tooldefs/definitions.cpp"
  printf '%s\n' '// "read_file" and "CANCELLED" in a comment' 'int x = 1;  // effective_permission( as well' \
    '/* "read_file"' '   starts_with("Error") */' 'auto url = "http://x"; auto ch = '"'\"'"';' >"$t/src/flow/notes.cpp"
  echo 'EXPECT_EQ(call.name, "read_file"); EXPECT_EQ(err, "CANCELLED");' >"$t/tests/flow/flow_test.cpp"
  echo 'd.sync("read_file", [](ipc::Call& c) { return run(c); });' >"$t/src/tools/commands.cpp"
}

expect clean 0 ""
expect tool_name 1 'src/flow/step.cpp:1: names the tool "read_file"' 'src/flow/step.cpp=if (c.name == "read_file") return;'
expect control_name 1 'src/flow/v.cpp:1: names the tool "task_complete"' 'src/flow/v.cpp=const char* k[] = {"task_complete"};'
expect command_elsewhere 0 "" 'src/flow/commands.cpp=d.sync("read_file", f);'
expect not_a_command 1 'src/flow/commands.cpp:1: names the tool "task_complete"' 'src/flow/commands.cpp=d.sync("task_complete", f);'
expect prefix 1 'src/flow/o.cpp:1: tests an outcome' 'src/flow/o.cpp=if (r.text.starts_with("Error")) return;'
expect prefix_rfind 1 'src/flow/o.cpp:1: tests an outcome' 'src/flow/o.cpp=if (r.text.rfind("BLOCKED", 0) == 0) return;'
expect prefix_rejected 1 'src/dispatch/e.cpp:1: tests an outcome' \
  'src/dispatch/e.cpp=if (output.failed() || output.text.starts_with("REJECTED")) return;'
expect cancelled_value 1 'src/dispatch/s.cpp:1: uses "CANCELLED" as a value' 'src/dispatch/s.cpp=bool c = res.error() == "CANCELLED";'
expect permission 1 'src/flow/p.cpp:1: calls effective_permission(' 'src/flow/p.cpp=auto a = sandbox::effective_permission(cfg, name);'
expect after_comment 1 'src/flow/q.cpp:2: uses "CANCELLED"' 'src/flow/q.cpp=/* a block'$'\n''*/ return fail("CANCELLED");'
expect other_json 0 "" 'src/flow/read_file.json={"steps": []}'
# A higher folder that holds a tool's definition file owns its name; no other folder does.
expect folder_owner 0 "" 'src/lsp/schemas/lsp_hover.json={"traits": {}, "schema": {}}' \
  'src/lsp/tools.cpp=ToolEntry hover_entry() { return make_entry("lsp_hover", hover); }'
expect folder_owner_elsewhere 1 'src/flow/h.cpp:1: names the tool "lsp_hover" (a tool is known by its entry'"'"'s traits; its name belongs to src/lsp/' \
  'src/lsp/schemas/lsp_hover.json={"traits": {}, "schema": {}}' 'src/flow/h.cpp=if (name == "lsp_hover") return;'
# The phone's read action is a word of the relay's frames, not the tool; elsewhere in the
# relay the name is still the tool's.
expect relay_action 0 "" 'src/relay/phone_handler.cpp=constexpr std::string_view kReadFileAction = "read_file";'
expect relay_other_file 1 'src/relay/other.cpp:1: names the tool "read_file"' 'src/relay/other.cpp=auto a = "read_file";'


# The relay: no process state, setters, raw new or const_cast in src/relay; no frame read
# by key; no JSON built in the relay's rows. Constants, members and functions pass.
# The store and the events keep no thread-local state; other folders may.
expect thread_local_elsewhere 0 "" 'src/tools/paths.cpp=thread_local const Mask* t_mask = nullptr;' \
  'src/store/db_state.cpp=// a thread_local in a comment'$'\n''int thread_locality = 0;'
expect thread_local_store 1 'src/store/db_state.cpp:2: a thread_local in the store or the events' \
  'src/store/db_state.cpp=namespace {'$'\n''thread_local std::vector<Holding> t_holding;'$'\n''}'
expect thread_local_events 1 'src/platform/events.cpp:1: a thread_local in the store or the events' \
  'src/platform/events.cpp=static thread_local int tl_deferrals = 0;'

expect relay_clean 0 "" 'src/relay/service.cpp=namespace {'$'\n''constexpr int kRun = 3;'$'\n''const char* const kName = "x";'$'\n''}'$'\n''class S {'$'\n''  static constexpr int kMax = 1;'$'\n''  static S make() { return {}; }'$'\n''  std::mutex mu_;'$'\n''};'$'\n''void S::set_waker(W w) { waker_ = std::move(w); }'$'\n''void f() {'$'\n''  auto p = std::make_shared<S>();  // not new here'$'\n''}' \
  'src/store/relay_rows.cpp=return conn.query_list(sql, {}, row_as<RelayTaskRow>);'
expect relay_global 1 'src/relay/outbound.cpp:2: process state in the relay' 'src/relay/outbound.cpp=namespace {'$'\n''std::atomic<RelayQueue*> g_sender{nullptr};'$'\n''}'
expect relay_mutex 1 'src/relay/handshake.cpp:1: process state in the relay' 'src/relay/handshake.cpp=std::mutex g_pending_mu;'
expect relay_static 1 'src/relay/link.cpp:2: process state in the relay' 'src/relay/link.cpp=Timeouts& cell() {'$'\n''  static Timeouts t;'$'\n''  return t;'$'\n''}'
expect relay_setter 1 'src/relay/link.cpp:1: a process-wide setter in the relay' 'src/relay/link.cpp=void set_relay_timeouts(const Timeouts& t) { cell() = t; }'
expect relay_new 1 'src/relay/forwarders.cpp:1: a raw new in the relay' 'src/relay/forwarders.cpp=  auto* f = new Flags();'
expect relay_const_cast 1 'src/relay/binding.cpp:1: a const_cast in the relay' 'src/relay/binding.cpp=  auto* r = const_cast<ipc::StateRegistry*>(&c.registry());'
expect frame_by_key 1 'src/relay/phone_tasks.cpp:1: reads a phone frame' 'src/relay/phone_tasks.cpp=  const std::string goal = frame_text(frame, "goal");'
expect relay_rows_json 1 'src/store/relay_rows.cpp:1: builds JSON in the relay' 'src/store/relay_rows.cpp=    return json{{"id", id}, {"label", label}};'
expect relay_renders_json 0 "" 'src/relay/snapshot.cpp=  json out = json::object();'
# A frame the phone receives is a record rendered by frame_json; its type key is spelt in
# the records' header alone. A frame's type read back is no literal.
expect relay_frame_record 0 "" 'src/relay/phone_replies.hpp=struct BindOkFrame { std::string type = "bind_ok"; };'$'\n''VARNEL_RECORD(BindOkFrame, field("type", &T::type))' \
  'src/relay/handshake.cpp=  s.send(frame_json(BindOkFrame{}));'$'\n''  if (frame["type"] == "hello") return;'
expect relay_frame_literal 1 'src/relay/handshake.cpp:1: builds a phone frame as a JSON literal' 'src/relay/handshake.cpp=  s.send(json{{"type", "bind_ok"}});'
expect relay_frame_patched 1 'src/relay/service.cpp:2: builds a phone frame as a JSON literal' 'src/relay/service.cpp=  json f = json::object();'$'\n''  f["type"] = "bind_ok";'
# The relay is handed its services: a lookup by type in the relay fails; the relay's own
# find functions and a frame's members pass.
expect relay_services 0 "" 'src/relay/phone_handler.cpp=  const auto* db = s.app().db.get();'$'\n''  auto it = frame.find("path");'$'\n''  const PhoneAction* a = find_action(name);'
expect relay_find 1 'src/relay/phone_mossel.cpp:1: looks a service up by type in the relay' 'src/relay/phone_mossel.cpp=  const auto* db = app.state->find<store::DbState>();'
expect relay_find_shared 1 'src/relay/phone_tasks.cpp:1: looks a service up by type in the relay' 'src/relay/phone_tasks.cpp=  auto bus = app.state->find_shared<platform::EventBus>();'
expect relay_services_of 1 'src/relay/phone_tasks.cpp:1: looks a service up by type in the relay' 'src/relay/phone_tasks.cpp=  auto s = mission::services_of(*app.state);'
# A relay task does its work by its deadline; one that joins or adopts another fails.
expect relay_task_joins 1 'src/relay/workers.cpp:1: a relay task waits for another task' 'src/relay/workers.cpp=  const bool ended = preview.join_for(limit, platform::CancelToken::never());'
expect relay_task_adopts 1 'src/relay/workers.cpp:2: a relay task waits for another task' 'src/relay/workers.cpp=  preview.cancel();'$'\n''  platform::background_tasks().adopt(std::move(preview));'
expect relay_task_spawns 0 "" 'src/relay/workers.cpp=  platform::background_tasks().spawn(s.worker_name("read-file"), body);'

# A media tool is listed by its definition file alone: its name is never spelt in the
# media folder's code, and each file carries its catalogue place. The lines asking the
# process-wide tool tables are counted outside src/tools and src/tooldefs.
media_def='src/media/schemas/pdf_inspect.json={"order": 1, "traits": {"kind": "media"}, "schema": {}}'
expect media_listed 0 "" "$media_def" 'src/media/media_handlers.cpp=Result<std::string> pdf_inspect(const MediaCall& c);'
expect media_name 1 'src/media/m.cpp:1: spells a media tool'"'"'s name' "$media_def" \
  'src/media/m.cpp=if (name == "pdf_inspect") return inspect(c);'
expect media_order 1 'src/media/schemas/pdf_inspect.json: a media definition without its catalogue place' \
  'src/media/schemas/pdf_inspect.json={"traits": {"kind": "media"}, "schema": {}}'
expect media_arg_by_key 1 'src/media/media_handlers.cpp:1: reads a media call'"'"'s argument by key' \
  'src/media/media_handlers.cpp=  VR_TRY(in, c.required_text("input_path"));'
expect media_arg_record 0 "" 'src/media/media_handlers.cpp=  VR_TRY(in, c.need<&MediaArgs::input_path>());'
lookups=$(for _ in $(seq 47); do echo 'auto* t = tooldefs::builtin_traits(name);'; done)
expect trait_lookups 1 '47 lines ask the process-wide tool tables' "src/learning/t.cpp=$lookups"
expect trait_lookups_home 0 "" "src/tools/t.cpp=$lookups"
# The definitions table src/tools holds counts as a process-wide table too.
tools_lookups=$(printf '%s\n' 'auto* t = tools::builtin_traits(name);' 'auto& d = tools::definitions();' \
  'auto e = tools::builtins_where(test);')
expect trait_lookups_tools 1 '3 lines ask the process-wide tool tables' "src/chat/t.cpp=$tools_lookups"
expect flow_process_table 1 'src/flow/f.cpp:2: asks a process-wide tool table in src/flow' \
  'src/flow/f.cpp=const auto& own = tools.traits(tool);
const auto* e = tools::builtin_tools_shared()->find(tool);'
expect flow_own_table 0 "" 'src/flow/f.cpp=const auto& t = tool_traits(table_or_none(s.table), st.tool);'
# The sandbox, the dispatch and learning ask no process-wide table either.
expect sandbox_process_table 1 'src/sandbox/t.cpp:1: asks a process-wide tool table in src/sandbox' \
  'src/sandbox/t.cpp=const auto* e = tooldefs::builtin(tool);'
expect dispatch_process_table 1 'src/dispatch/o.cpp:1: asks a process-wide tool table in src/dispatch' \
  'src/dispatch/o.cpp=const protocol::ToolEntry* defined = tooldefs::builtin(entry->name);'
expect learning_process_table 1 'src/learning/d.cpp:1: asks a process-wide tool table in src/learning' \
  'src/learning/d.cpp=const protocol::ToolTable& defined = tooldefs::definitions();'
expect learning_shared_table 1 'src/learning/c.cpp:1: asks a process-wide tool table in src/learning' \
  'src/learning/c.cpp=register_commands(d, tooldefs::definitions_shared());'
expect learning_tools_table 1 'src/learning/c.cpp:1: asks a process-wide tool table in src/learning' \
  'src/learning/c.cpp=register_commands(d, tools::definitions_shared());'
expect sandbox_catalogue_order 1 'src/sandbox/t.cpp:1: asks a process-wide tool table in src/sandbox' \
  'src/sandbox/t.cpp=for (const auto& n : tools::catalogue_order()) add(n);'
expect handed_tables 0 "" 'src/learning/d.cpp=probes += is_recon_tool(op.tool_name, tools);' \
  'src/sandbox/t.cpp=const auto& traits = *ctx.traits;' 'src/dispatch/o.cpp=if (!table.definition(entry->name)) return nullptr;'
# The catalogue offers the table it is handed; its store-tool commands may write rows.
expect catalogue_own_rows 1 'src/catalogue/tool_catalogue.cpp:2: the catalogue reads a source of its own' \
  'src/catalogue/tool_catalogue.cpp=for (auto& o : offers(table)) out.push_back(o.schema);
for (const auto& t : store::list_catalogue_custom_tools(*conn)) add(t);'
expect catalogue_plugins 1 'src/catalogue/tool_catalogue.cpp:1: the catalogue reads a source of its own' \
  'src/catalogue/tool_catalogue.cpp=const auto plugins = tools::plugin_entries().current();'
expect catalogue_table 0 "" 'src/catalogue/tool_catalogue.cpp=for (const auto& o : table.offers()) take(o.source());' \
  'src/catalogue/store_tools.cpp=auto saved = store::replace_custom_tool(*conn, row);'
# No tool's name is compared, not even in its own folder, nor one whose definition has no
# schema (the generation tools'); a name in another text is no comparison.
expect name_compared 1 'src/tools/read_tools.cpp:1: compares a tool'"'"'s name with == or !=' \
  'src/tools/read_tools.cpp=if (call.name == "read_file") return read(call);'
expect name_compared_unoffered 1 'src/assets/forget.cpp:1: compares a tool'"'"'s name with == or !=' \
  'src/media/generation/generate_image.json={"order": 1, "traits": {"kind": "media"}}' \
  'src/assets/forget.cpp=bool media = "generate_image" != op.tool_name;'
expect name_not_compared 0 "" 'src/media/generation/generate_image.json={"order": 1, "traits": {"kind": "media"}}' \
  'src/store/log.cpp=const char* kSql = "SELECT 1 WHERE tool_name IN ('"'"'generate_image'"'"')";'
# src/tooldefs embeds no definition file of a folder above it: the web folder's neither.
modules='CMakeLists.txt=set(VARNEL_MODULES core protocol tooldefs store tools web media app)'
modules='CMakeLists.txt=set(VARNEL_MODULES core protocol tooldefs store tools web browser media app)'
expect tooldefs_reads_web 1 'src/tooldefs/CMakeLists.txt: embeds definition files of src/web, a folder above it' \
  "$modules" 'src/tooldefs/CMakeLists.txt=file(GLOB f ${PROJECT_SOURCE_DIR}/src/web/schemas/*.json)'
# The browser folder's are no longer read there either.
expect tooldefs_reads_browser 1 'src/tooldefs/CMakeLists.txt: embeds definition files of src/browser, a folder above it' \
  "$modules" \
  'src/tooldefs/CMakeLists.txt=file(GLOB f ${PROJECT_SOURCE_DIR}/src/browser/schemas/*.json ${PROJECT_SOURCE_DIR}/src/web/schemas/*.json)'
# The tools folder embeds its own definition files.
expect tooldefs_reads_tools 1 'src/tooldefs/CMakeLists.txt: embeds definition files of src/tools, a folder above it' \
  "$modules" 'src/tooldefs/CMakeLists.txt=file(GLOB f ${PROJECT_SOURCE_DIR}/src/tools/control/*.json)'
expect tooldefs_reads_above 1 'src/tooldefs/CMakeLists.txt: embeds definition files of src/media, a folder above it' "$modules" \
  'src/tooldefs/CMakeLists.txt=# src/app is only named here'$'\n''file(GLOB f ${PROJECT_SOURCE_DIR}/src/media/schemas/*.json)'

# Outcomes and cancels carry their kinds: a text is read for its outcome only at the
# edges, no outcome word is looked for, a cancel is built with its kind and read from a
# text only by the model client, and the patching tool is named by its own files.
expect permission_on_road 1 'src/tools/tool_road.cpp:1: calls effective_permission(' \
  'src/tools/tool_road.cpp=auto a = sandbox::effective_permission(cfg, call.name, traits);'
expect outcome_text_edge 0 "" 'src/tools/tool_env.cpp=return protocol::outcome_of_text(std::move(*r));'
expect outcome_text_own 1 'src/dispatch/flow_tools.cpp:1: reads an outcome out of a text the system made' \
  'src/dispatch/flow_tools.cpp=r.answer(c.id, c.name, protocol::outcome_of_text(Tool(r, c)));'
expect outcome_text_limit 1 'outcome_of_text calls outside src/protocol: 5, past its target of 4' \
  'src/tools/tool_road.cpp='"$(printf 'auto o%s = outcome_of_text(t);\n' 1 2 3 4 5)"
expect outcome_word 1 'src/agent/tool_round.cpp:1: spells an outcome word' \
  'src/agent/tool_round.cpp=bool failed_check(const std::string& c) { return has(c, "verification failed"); }'
expect outcome_word_blocked 1 'src/dispatch/results.cpp:1: spells an outcome word' \
  'src/dispatch/results.cpp=if (any_of(result.text, {"BLOCKED"})) arm();'
expect outcome_word_home 0 "" 'src/protocol/tool_outcome.cpp=bool shows(std::string_view t) { return has(t, "BLOCKED"); }'
expect cancel_text 1 'src/chat/followup_loop.cpp:1: builds a cancel from its text' \
  'src/chat/followup_loop.cpp=if (cancel.cancelled()) return fail(std::string(kCancelledText));'
expect cancel_text_home 0 "" \
  'src/protocol/tool_outcome.hpp=static ToolOutcome cancelled() { return cancelled(std::string(kCancelledText)); }'
expect cancel_read 1 'src/mission/run_control.cpp:1: reads a cancel out of a text' \
  'src/mission/run_control.cpp=if (llm::is_cancel_error(text)) return {Kind::Cancelled, text};'
expect cancel_read_client 0 "" 'src/llm/streaming.cpp=if (is_cancel_error(err)) return fail_cancelled();'
expect patcher_named 1 'src/tools/tool_services.cpp: names the patching tool "apply_patch"' \
  'src/tools/schemas/apply_patch.json={"traits": {"patch_paths": true}, "schema": {}}' \
  'src/tools/tool_services.cpp=auto g = sandbox::new_mutation_group("apply_patch", task_id);'
expect patcher_own_files 0 "" 'src/tools/schemas/apply_patch.json={"traits": {"patch_paths": true}, "schema": {}}' \
  'src/tools/apply_patch.cpp=return {"apply_patch", run};'

# Rows read by column number: none outside relay_rows passes, one fails, its number spelt
# (r.text(0)), named in a file that reads rows (r.text(i++)) or handed to SQLite's own
# reader outside the connection's files; comments and other classes' text(x) do not count;
# relay_rows is left to the relay's rule. JSON objects built in the store fail outside
# relay_rows; elsewhere they are no concern of this rule.
positional_reads() {  # count, spelling: that many reads, one a line
  local i
  for ((i = 0; i < $1; i++)); do printf '%s\n' "$2"; done
}
expect rows_at_target 0 "" "src/store/c.cpp=$(positional_reads 5 '// r.text(0) in a comment')" \
  'src/store/sqlite.cpp=  return sqlite3_column_int64(stmt_, i);' \
  'src/store/db_state.cpp=    level = sqlite3_column_int(st, 0);' \
  'src/assets/xml.cpp=  if (!out.empty()) h_.text(out);' 'src/platform/ws.cpp=  ws_.text(true);' \
  'src/store/d.cpp=  auto v = read_row<std::optional<std::string>>(r, i);'
expect rows_past_target 1 '1 positional column reads' 'src/web/b.cpp=auto n = (*row)->opt_i64(1);'
expect rows_named_index 1 'in src/store/a.cpp (2)' \
  'src/store/a.cpp=Result<S> s(const Row& r) {'$'\n''  VR_TRY(name, r.text(i++));'$'\n''  auto v = r.opt_text(column);'$'\n''}'
expect rows_named_store_file 1 'in src/store/e.cpp (1)' \
  'src/store/e.cpp=#include "store/sqlite.hpp"'$'\n''      auto v = row->text(i);'
expect rows_sqlite_reader 1 'in src/store/tasks.cpp (2)' \
  'src/store/tasks.cpp=switch (sqlite3_column_type(s, i)) {'$'\n''  out = sqlite3_column_int64(s, i);'
expect rows_named_where 1 'in src/store/a.cpp (41)' "src/store/a.cpp=$(positional_reads 41 'auto v = row.f64(2);')"
expect rows_in_relay_rows 1 'positional column reads' "src/store/relay_rows.cpp=$(positional_reads 50 'VR_TRY(id, r.text(0));')"
expect rows_by_record 0 "" "src/store/a.cpp=$(positional_reads 50 'return conn.query_one(sql, {id}, row_as<TaskRecord>);')"
expect store_json_object 1 'src/store/k.cpp:2: builds a JSON object in the store' \
  $'src/store/k.cpp=CardStats s;\njson out = json::object();'
expect store_json_braces 1 'src/store/k.cpp:1: builds a JSON object in the store' 'src/store/k.cpp=return json{{"id", id}};'
expect store_ojson_braces 1 'src/store/k.cpp:1: builds a JSON object in the store' 'src/store/k.cpp=return ojson{{"id", id}};'
# relay_rows is the relay's rule's, not the store's.
expect rows_leave_relay_rows 1 'builds JSON in the relay' 'src/store/relay_rows.cpp=return json{{"id", id}};'
expect json_outside_store 0 "" 'src/flow/k.cpp=json args = json::object();' 'src/store/k.cpp=// json::object() in a comment'


# No side gates: an approval kept per thread in the gate (or named so anywhere) fails, a
# thread-local elsewhere does not; the rules read beside the road fail, in the permission
# module, their own file and the road they pass.
expect gate_thread_local 1 'src/tools/shell_gate.cpp:1: keeps an approval per thread' \
  'src/tools/shell_gate.cpp=thread_local const ShellApproval* t_road = nullptr;'
expect approval_thread_local 1 'src/dispatch/a.cpp:1: keeps an approval per thread' \
  'src/dispatch/a.cpp=thread_local const Approver* t_approver = nullptr;'
expect other_thread_local 0 "" 'src/platform/r.cpp=thread_local const CancelToken* tl_current = nullptr;' \
  'src/tools/shell_gate.cpp=// no thread_local here'
expect rules_off_road 1 'src/agent/m.cpp:1: reads the permission rules off the road' \
  'src/agent/m.cpp=if (mission::permission_for_tool(cfg.permission, shell, cmd) != Allow) return;'
expect rules_on_road 0 "" 'src/tools/tool_road.cpp=auto a = mission::permission_for_tool(cfg.permission, name, cmd);' \
  'src/sandbox/permissions.cpp=auto a = mission::permission_for_tool(config, tool);' \
  'src/mission/project_config.cpp=PermissionAction permission_for_tool(const PermissionConfig& rules, std::string_view tool) {'

# Model replies and chat messages: "choices" and the event stream's chunks are read in
# src/llm alone (other services' replies and the task-tree tools' argument aside); a
# call's arguments are read by hand in at most two files, the MCP wire and the flow
# documents' lenient reader aside; {"role", and role reads stay within their targets
# outside src/protocol.
expect reply_choices 1 'src/dispatch/specialist.cpp:1: reads a model reply' \
  'src/dispatch/specialist.cpp=json message = (*reply)["choices"][0].value("message", json());'
expect reply_choices_aside 0 "" 'src/llm/chat_request.cpp=auto c = reply.find("choices");' \
  'src/media/generation.cpp=auto t = text_at(reply, {"choices", 0});' 'src/publish/compose.cpp=auto c = reply.find("choices");' \
  'src/mission/task_tree.cpp=auto choices = n.find("choices");' \
  'src/dispatch/task_tree_tools.cpp=f.choices_json = optional_json_display(n, "choices");' \
  'src/chat/notes.cpp=// reply["choices"] in a comment'
expect reply_stream_chunk 1 'src/chat/chat_engine.cpp:2: reads an event stream' \
  $'src/chat/chat_engine.cpp=int n = 0;\nauto d = first.find("delta");'
expect reply_stream_done 1 'src/chat/chat_engine.cpp:1: reads an event stream' \
  'src/chat/chat_engine.cpp=if (rest == "[DONE]") continue;'
expect reply_stream_home 0 "" 'src/llm/stream_reader.cpp=if (payload == "[DONE]") done_ = true;'
# A plain reply reaches a loop as an LlmReply: its document and message stay in src/llm.
expect plain_reply_json 1 'src/chat/resume_steps.cpp:1: takes a plain reply as JSON' \
  'src/chat/resume_steps.cpp=json message = llm::reply_message(*reply);'
expect plain_reply_document 1 'src/agent/explore_worker.cpp:2: takes a plain reply as JSON' \
  $'src/agent/explore_worker.cpp=int n = 0;\nauto doc = llm::send_chat_completion(key, client.model, conversation, tools);'
expect plain_reply_homes 0 "" 'src/llm/chat_request.cpp=VR_TRY(doc, send_chat_completion(preferred, client, messages, tools));' \
  'src/publish/compose.cpp=auto reply = llm::send_chat_completion(first_key, client, vision_messages(p, i), nullptr);' \
  'src/dispatch/specialist.cpp=auto reply = llm::send_for_reply(key, client.model, conversation, tools);'
# One door to the model: ask_model is src/llm's one public call given the client, and a
# request's failure is written once, in the model client.
expect model_door_home 0 "" \
  'src/llm/senders.hpp=Outcome<protocol::LlmReply> ask_model(const LlmClient& client, protocol::Conversation& c,' \
  'src/llm/stream_reader.hpp=Outcome<protocol::LlmReply> read_streamed_reply(platform::BodyStream& body, const LlmClient& client,' \
  'src/llm/model_client.cpp=return fmt::format("LLM request failed via {} model={} POST {}: {}", label, model, url, error);' \
  'src/llm/client.hpp=LlmClient new_llm_client(store::DbState keys);'
expect model_door_second 1 'src/llm/hosted.hpp:1: a second public call into the model client' \
  'src/llm/hosted.hpp=HostedOutcome call_hosted_llm_within(const LlmClient& client, std::string_view tier, std::string body);'
expect model_door_failure_elsewhere 1 'src/chat/chat_engine.cpp:1: writes a model request'"'"'s failure outside the model client' \
  'src/chat/chat_engine.cpp=return fmt::format("LLM request failed via chat model={} POST {}: {}", m, u, e);'
expect model_door_failure_twice 1 'src/llm/model_client.cpp: writes "LLM request failed via" more than once' \
  $'src/llm/model_client.cpp=auto a = fmt::format("LLM request failed via {} model={}", l, m);\nauto b = fmt::format("LLM request failed via {}", l);'
# The mission's conversation renders the ChatMessage a loop pushes.
expect conversation_rendered_push 1 'src/agent/replies.cpp:1: renders a message to push it onto the conversation' \
  'src/agent/replies.cpp=s.messages.push_back(ChatMessage::user(nudge_text).to_json());'
expect conversation_user_message_push 1 'src/agent/c.cpp:1: renders a message to push it onto the conversation' \
  'src/agent/c.cpp=s.messages.push_back(user_message(render_working_memory(t.read_cache)));'
expect conversation_typed_push 0 "" 'src/agent/replies.cpp=s.messages.push_back(ChatMessage::user(nudge_text));' \
  'src/agent/explore_worker.cpp=conversation.push_back(ChatMessage::tool_result(id, output, name));' \
  'src/agent/notes.cpp=// s.messages.push_back(m.to_json()) in a comment' \
  'src/chat/followup.cpp=s.messages.push_back(followup_user_message(message, images));'
hand_arguments() {  # file: one hand read of a call's arguments
  printf '%s=auto a = fn.find("arguments");' "$1"
}
expect arguments_at_target 0 "" "$(hand_arguments src/agent/a.cpp)" "$(hand_arguments src/chat/b.cpp)" \
  "$(hand_arguments src/mcp/servers.cpp)" "$(hand_arguments src/flow/lenient.cpp)" "$(hand_arguments src/llm/c.cpp)" \
  "$(hand_arguments src/protocol/tool_call.hpp)" 'src/context/d.cpp=// fn["arguments"] in a comment'
expect arguments_past_target 1 "files reading a call's \"arguments\" by hand (protocol::wire_arguments): 3, past its target of 2" \
  "$(hand_arguments src/agent/a.cpp)" "$(hand_arguments src/chat/b.cpp)" $'src/context/d.cpp=int n = 0;\nauto a = fn.find("arguments");'
expect role_literal_at_target 0 "" 'src/protocol/chat_message.hpp=json m{{"role", std::move(role)}};'
expect role_literal_past_target 1 '{"role", literals outside src/protocol (build a protocol::ChatMessage): 1, past its target of 0' \
  'src/chat/quick_ask.cpp=messages.push_back({{"role", "assistant"}, {"content", c}});'
expect role_read_at_target 0 "" $'src/agent/model_step.cpp=std::string r = m.value("role", "");\nbool u = m.value("role", "") == "user";' \
  'src/protocol/chat_message.hpp=return m["role"].get<std::string>();'
expect role_read_past_target 1 'role reads outside src/protocol (protocol::role_of, has_role): 3, past its target of 2' \
  $'src/agent/model_step.cpp=std::string r = m.value("role", "");\nbool u = m.value("role", "") == "user";' \
  'src/dispatch/specialist.cpp=if (!sent.contains("role")) sent["role"] = "assistant";'

# Command arguments read by key: up to the script's ceiling pass (both spellings count,
# comments and src/ipc do not), one more fails naming where; a parameters record is no
# read by key.
by_key_reads() {  # count, spelling: that many reads, one a line
  local i
  for ((i = 0; i < $1; i++)); do printf '%s\n' "$2"; done
}
ceiling=$(sed -n 's/^by_key_ceiling=//p' "$script")
expect by_key_at_ceiling 0 "" "src/mission/a_commands.cpp=$(by_key_reads "$ceiling" 'auto id = c.arg<std::string>("taskId");')" \
  "src/flow/commands.cpp=$(by_key_reads 5 '// c.arg<Str>("flowPath") in a comment')" \
  "src/ipc/call.hpp=$(by_key_reads 5 'out.*(f.member) = arg<M>(f.name);')"
expect by_key_past_ceiling 1 "$((ceiling + 1)) command arguments read by key" \
  "src/mission/a_commands.cpp=$(by_key_reads "$ceiling" 'auto id = c.arg<std::string>("taskId");')" \
  "src/web/commands.cpp=$(by_key_reads 1 'auto n = call->opt<std::uint64_t>("limit");')"
expect by_key_opt_past_ceiling 1 "$((ceiling + 1)) command arguments read by key" \
  "src/mission/a_commands.cpp=$(by_key_reads "$ceiling" 'auto id = c.arg<std::string>("taskId");')" \
  "src/web/commands.cpp=$(by_key_reads 1 'auto n = c.opt<std::uint64_t>("limit");')"
expect by_key_named_where 1 "in src/chat/commands.cpp ($((ceiling + 1)))" \
  "src/chat/commands.cpp=$(by_key_reads $((ceiling + 1)) 'auto m = c.arg<std::string>("message");')"
expect by_key_params 0 "" "src/chat/commands.cpp=$(by_key_reads 50 'auto p = c.params<ChatParams>();')"

# A file replaced whole goes through platform::replace_file: renames outside src/platform
# up to the script's ceiling pass (src/platform and comments do not count), one more
# fails; a page's text is escaped in src/core/html_text alone.
renames() {  # count: that many renames, one a line
  local i
  for ((i = 0; i < $1; i++)); do printf '%s\n' 'fs::rename(tmp, target, ec);'; done
}
rename_ceiling=$(sed -n 's/^rename_ceiling=//p' "$script")
expect renames_at_ceiling 0 "" "src/web/download.cpp=$(renames "$rename_ceiling")" \
  "src/platform/files.cpp=$(renames 3)" 'src/mission/config.cpp=// ::rename(tmp, target) by hand, in a comment'
expect renames_past_ceiling 1 "renames outside src/platform (replace a file whole with platform::replace_file): $((rename_ceiling + 1))" \
  "src/web/download.cpp=$(renames "$rename_ceiling")" 'src/mission/config.cpp=if (::rename(tmp.c_str(), target.c_str()) != 0) return;'
expect html_escape_home 0 "" 'src/core/html_text.cpp=case '"'"'&'"'"': out += "&amp;"; break;' \
  'src/web/web_text.cpp=replace_all(out, "&amp;", "&");'
expect html_escape_by_hand 1 'src/relay/preview.cpp:1: escapes HTML by hand' \
  'src/relay/preview.cpp=if (c == '"'"'&'"'"') out += "&amp;";'
expect html_escape_replace 1 'src/platform/notify.cpp:1: escapes HTML by hand' \
  'src/platform/notify.cpp=std::string s = replace_all(text, "&", "&amp;");'
# Commands registered one by one: up to the script's ceiling pass (the tree's own tools
# file holds one), one more fails; a table's rows, src/ipc and comments are none.
one_by_one=$(sed -n 's/^one_by_one_ceiling=//p' "$script")
expect one_by_one_at_ceiling 0 "" \
  "src/flow/commands.cpp=$(by_key_reads $((one_by_one - 1)) '  d.async("flow_run", flow_run);')" \
  "src/chat/commands.cpp=$(by_key_reads 30 '       {"get_messages", on_db<MessagesParams>(store::get_messages)},')" \
  "src/ipc/dispatcher.hpp=$(by_key_reads 3 '  void sync_off_main(std::string name, Handler h) { add("x", h); }')" \
  "src/web/commands.cpp=$(by_key_reads 3 '// d.sync_off_main("old", old) in a comment')"
expect one_by_one_past_ceiling 1 "commands registered one by one (list them with ipc::add_commands): $((one_by_one + 1))" \
  "src/flow/commands.cpp=$(by_key_reads $((one_by_one - 1)) '  d.async("flow_run", flow_run);')" \
  "src/skills/commands.cpp=  d->sync_off_main(\"get_skills\", [](Call& c) { return reply(store::get_skills(db(c))); });"
# Records of one field: up to the script's ceiling pass, one more fails; a record of more
# fields, a One<"key"> and a comment are none.
one_field=$(sed -n 's/^one_field_ceiling=//p' "$script")
expect one_field_at_ceiling 0 "" \
  "src/platform/event_catalogue.hpp=$(by_key_reads "$one_field" 'VARNEL_RECORD(FlowDeleted, field("path", &T::path))')" \
  'src/mission/c.cpp=VARNEL_RECORD(TaskModeParams, field("id", &T::id), field("mode", &T::mode))' \
  'src/mission/d.cpp=using TaskParams = ipc::common::One<"taskId">;' \
  'src/mission/e.cpp=// VARNEL_RECORD(TaskParams, field("taskId", &T::task_id))'
expect one_field_past_ceiling 1 "records of one field (a parameter of one value is ipc::common::One<\"key\", T>): $((one_field + 1))" \
  "src/platform/event_catalogue.hpp=$(by_key_reads "$one_field" 'VARNEL_RECORD(FlowDeleted, field("path", &T::path))')" \
  'src/learning/commands.cpp=VARNEL_RECORD(IdParams, field("id", &T::id).with<IdAsText>())'

# The mission's conversation is typed: no JSON view of it, no change made to a json, no
# conversation built from JSON outside src/protocol; its whole renderings outside
# src/protocol and src/llm pass up to the script's ceiling, one more fails.
expect conversation_json_view 1 'src/context/read_pruning.cpp:1: reads the conversation as JSON' \
  'src/context/read_pruning.cpp=const json& messages = conversation.list();'
expect conversation_json_edit 1 'src/agent/turn_guards.cpp:1: reads the conversation as JSON' \
  'src/agent/turn_guards.cpp=s.messages.edit(0, [&](json& m) { m["content"] = prompt; });'
expect conversation_json_erase 1 'src/agent/model_step.cpp:1: reads the conversation as JSON' \
  'src/agent/model_step.cpp=s.messages.erase_if([](const json& m) { return is_anchor(m); });'
expect conversation_from_json 1 'src/agent/compaction_step.cpp:1: builds a conversation from JSON' \
  'src/agent/compaction_step.cpp=s.messages = protocol::Conversation::from_json(std::move(rebuilt)).value();'
expect conversation_typed 0 "" 'src/agent/turn_guards.cpp=s.messages.edit(0, [&](ChatMessage& m) { m.set_text(prompt); });' \
  'src/protocol/conversation.cpp=Result<Conversation> Conversation::from_json(json list) { return {}; }' \
  'src/llm/wire.cpp=write_message(out, messages.to_json());' 'src/chat/followup.cpp=// s.messages.list() in a comment'
conversation_json=$(sed -n 's/^conversation_json_ceiling=//p' "$script")
held_json="conversations held or rendered as JSON outside src/protocol and src/llm (hold a protocol::Conversation)"
expect conversation_renders_at_ceiling 0 "" \
  "src/agent/tool_round.cpp=$(by_key_reads "$conversation_json" 'write(path, s.messages.to_json().dump(2));')" \
  'src/agent/mission_end.cpp=write(path, s.messages.to_text(2));' \
  'src/learning/materials.cpp=const json messages = quiz_generation_prompt(goal);' \
  'src/protocol/conversation.cpp=json out = json::array(); for (const auto& m : messages) out.push_back(m.to_json());'
expect conversation_renders_past_ceiling 1 "$held_json: $((conversation_json + 1))" \
  "src/agent/tool_round.cpp=$(by_key_reads "$conversation_json" 'write(path, s.messages.to_json().dump(2));')" \
  'src/context/compaction.cpp=const json list = conversation.to_json();'
# A loop's history kept as JSON, declared so or built of rendered messages, counts too.
expect conversation_held_as_json 1 "$held_json: $((conversation_json + 1))" \
  "src/agent/tool_round.cpp=$(by_key_reads "$conversation_json" 'write(path, s.messages.to_json().dump(2));')" \
  'src/chat/followup_state.hpp=  json messages = json::array();'
expect conversation_json_push 1 "$held_json: $((conversation_json + 1))" \
  "src/agent/tool_round.cpp=$(by_key_reads "$conversation_json" 'write(path, s.messages.to_json().dump(2));')" \
  'src/agent/explore_worker.cpp=conversation.push_back(ChatMessage::tool_result(id, output, name).to_json());'
# What a message kept as it came is read in src/protocol alone; a pass asks the message.
expect message_rest_home 0 "" 'src/protocol/pairing.cpp=if (const json* odd = m.odd_calls()) return open_kept_calls(*odd, open);' \
  'src/protocol/chat_message.cpp=if (m.rest.is_object()) members.reserve(m.rest.size() + 5);' \
  'src/context/compaction.cpp=m.set_call_id(old.call_id_json());'$'\n''std::string_view rest = text.substr(1);' \
  'src/agent/tool_round.cpp=for (const auto& c : m.listed_calls()) taken.insert(c.id ? *c.id : std::string());'
expect message_rest_read 1 'src/chat/resume_steps.cpp:1: reads what a message kept as it came' \
  'src/chat/resume_steps.cpp=answer.rest = {{"tool_call_id", std::move(ids[i])}};'
expect message_rest_pointer 1 'src/context/token_budget.cpp:2: reads what a message kept as it came' \
  'src/context/token_budget.cpp=n += 4;'$'\n''else if (!m->text && !m->in_rest("content"))'
expect message_odd_calls 1 'src/llm/chat_request.cpp:1: reads what a message kept as it came' \
  'src/llm/chat_request.cpp=} else if (const json* odd = r.message->odd_calls()) {'
expect message_odd_parts 1 'src/agent/loop_support.cpp:1: reads what a message kept as it came' \
  'src/agent/loop_support.cpp=  if (const json* odd = m.odd_parts()) {'
# No function takes a conversation as JSON outside src/protocol; a conversation, a single
# message or a list of something else as JSON, and a local list, pass.
expect conversation_parameter_typed 0 "" \
  'src/context/compaction.hpp=std::uint8_t staged_compaction(protocol::Conversation& messages, std::string_view model);' \
  'src/protocol/conversation.cpp=Result<Conversation> Conversation::from_json(json messages) { return {}; }' \
  'src/context/summary_request.hpp=std::optional<std::string> summarize_chat_message(const json& message);' \
  'src/mission/workspace_trust.hpp=bool server_list_approved(std::string_view workspace, const json& list);' \
  'src/llm/chat_request.cpp=struct JsonBodies {'$'\n''  const json& messages;'$'\n''};'
expect conversation_parameter_json 1 'src/context/compaction.hpp:1: takes a conversation as JSON' \
  'src/context/compaction.hpp=std::uint64_t micro_compact(json& messages);'
expect conversation_parameter_const 1 'src/llm/wire.hpp:2: takes a conversation as JSON' \
  'src/llm/wire.hpp=std::string chat_request_text(bool vision,'$'\n''                              const json& messages, const ToolsText* tools);'
expect conversation_parameter_value 1 'src/chat/quick_ask.cpp:1: takes a conversation as JSON' \
  'src/chat/quick_ask.cpp=protocol::Conversation copied(std::string question, json conversation) { return {}; }'
expect conversation_parameter_span 1 'src/context/token_budget.hpp:1: takes a conversation as JSON' \
  'src/context/token_budget.hpp=std::uint64_t estimate_message_tokens(std::span<const json> messages);'
# The request's two repairs have one form, in src/protocol/pairing.
expect repairs_second_form 1 'src/agent/model_step.cpp:1: a second form of a request' \
  'src/agent/model_step.cpp=void repair_tool_pairing(json& messages) {'
expect repairs_home 0 "" 'src/protocol/pairing.cpp=void repair_tool_pairing(Conversation& messages, PairingScan& scan) {' \
  'src/protocol/pairing.hpp=void valid_history_arguments(std::vector<ToolCall>& calls);' \
  'src/chat/resume_steps.cpp=protocol::valid_history_arguments(sent);'

# A round is named by the id its store issued, never by its address.
expect round_by_id 0 "" 'src/turn/turn_services.hpp=store::RoundId round;' \
  'src/dispatch/task_host.cpp=db_.write_held(round_, std::move(body)); RoundCommit(RoundCommit&& o) noexcept;'
expect round_by_pointer 1 'src/turn/turn_services.hpp:1: knows a round by its address' \
  'src/turn/turn_services.hpp=const store::RoundCommit* round = nullptr;'
expect round_by_kept_reference 1 'src/dispatch/task_host.cpp:1: knows a round by its address' \
  'src/dispatch/task_host.cpp=  const store::RoundCommit& round_;'
# No .cpp under src/ passes the line limit; a header or a test may.
cpp_lines=$(sed -n 's/^cpp_line_limit=//p' "$script")
expect cpp_at_limit 0 "" "src/flow/steps.cpp=$(yes 'int x = 0;' | head -n "$cpp_lines")" \
  "src/flow/steps.hpp=$(yes 'int x = 0;' | head -n "$((cpp_lines + 1))")" \
  "tests/flow/steps_test.cpp=$(yes 'int x = 0;' | head -n "$((cpp_lines + 1))")"
expect cpp_past_limit 1 "src/flow/steps.cpp: $((cpp_lines + 1)) lines, past the $cpp_lines a .cpp may have" \
  "src/flow/steps.cpp=$(yes 'int x = 0;' | head -n "$((cpp_lines + 1))")"
# A definition's traits and their names are read through the field list and EnumName tables.
name_tests=$(sed -n 's/^tooldefs_name_test_ceiling=//p' "$script")
expect tooldefs_names_at_ceiling 0 "" \
  "src/tooldefs/definitions.cpp=$(by_key_reads "$name_tests" 'if (k == "phases") read_phases(v, t);')" \
  'src/flow/kinds.cpp=if (v == "builtin") return ToolKind::Builtin;'
expect tooldefs_names_past_ceiling 1 \
  "names tested one by one in src/tooldefs (read through the field list and an EnumName table): $((name_tests + 1)), past its target of $name_tests" \
  "src/tooldefs/definitions.cpp=$(by_key_reads "$((name_tests + 1))" 'if (v == "builtin") return ToolKind::Builtin;')"
# Everything prints through the log module.
expect prints_through_log 0 "" 'src/core/log.cpp=void err_line(std::string_view t) { std::fprintf(stderr, "%s\n", t.data()); }' \
  'src/skills/m.cpp=log::error("[skills] {} is not valid JSON: {}", path, why);'
expect fprintf_stderr 1 'src/skills/m.cpp:1: prints by itself' \
  'src/skills/m.cpp=std::fprintf(stderr, "[skills] %s is not valid JSON\n", path.c_str());'
expect cerr 1 'src/media/g.cpp:1: prints by itself' 'src/media/g.cpp=std::cerr << "[WARN] saving anyway" << std::endl;'
# The tool-store installer opens no database of its own; its package commands are shell lines.
expect store_installer_direct 0 "" \
  'src/tools/store_tools.cpp=return platform::run_process(platform::Command::program({"sh", "-c", line}), o);' \
  'src/skills/run.cpp=auto conn = store::Connection::open(path);'
expect store_installer_connection 1 'src/tools/store_tools.cpp:1: the tool-store installer opens a database' \
  'src/tools/store_tools.cpp=auto conn = store::Connection::open((platform::data_dir() / store::kDatabaseFile).string());'
# The user's database is read through the store's shared readers.
expect user_db_shared 0 "" \
  'src/store/catalogue_rows.cpp=Result<Connection> open_user_db() { return Connection::open(path()); }' \
  'src/media/offers.cpp=store::read_user_db([&](store::Connection& c) { models = list_models(c); });'
expect user_db_own 1 'src/media/offers.cpp:1: opens the user'"'"'s database for a read' \
  'src/media/offers.cpp=auto conn = store::open_user_db();'
# One Base64 codec.
expect base64_one 0 "" \
  'src/core/base64.cpp=static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";' \
  'src/flow/box.cpp=return base64_encode(std::string_view(reinterpret_cast<const char*>(p), n));'
expect base64_sodium 1 'src/flow/box.cpp:1: a Base64 codec beside the house' \
  'src/flow/box.cpp=sodium_bin2base64(out.data(), out.size(), p, n, sodium_base64_VARIANT_ORIGINAL);'
expect base64_own 1 'src/relay/b.cpp:1: a Base64 codec beside the house' \
  'src/relay/b.cpp=const char* k = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";'
# Patterns are RE2's.
expect re2_only 0 "" 'src/flow/args.cpp=static const RE2 site(R"((?i)\bsite:\S+)");'
expect std_regex 1 'src/flow/args.cpp:1: uses std::regex' \
  'src/flow/args.cpp=static const std::regex site(R"(\bsite:\S+)", std::regex::icase);'
# The road's hooks are one list.
expect hooks_one_list 0 "" \
  'src/sandbox/tool_hooks.cpp=protocol::HookList hooks{std::make_shared<SecurityHook>(), std::make_shared<OutputTruncationHook>()};' \
  'src/tools/shell_gate.cpp=const protocol::HookList hooks = sandbox::build_hook_list();'
expect hooks_own_list 1 'src/tools/shell_gate.cpp:1: makes a hook list of its own' \
  'src/tools/shell_gate.cpp=static const protocol::HookList hooks{std::make_shared<sandbox::SecurityHook>()};'
# git starts in its runners alone, each turning off the repository's hooks, fsmonitor and tag
# signing (a key in any case, as git reads it), the one runner also its editor and the drivers
# it reads; a folder named git and a process's name compared start nothing.
runner_options='std::vector<std::string> full{"-c", "core.fsmonitor=false", "-c", "core.hooksPath=/dev/null", "-c", "tag.gpgSign=false"};
Env env{{"GIT_EDITOR", "true"}};
auto listed = run_git({"config", "-z", "--show-scope", "--get-regexp", keys}, workspace, limit, token);'
git_runner="src/sandbox/tool_process.cpp=$runner_options
return run_tool(\"git\", std::move(full), workspace, limit, std::move(env), token);"
expect git_runner 0 "" "$git_runner" \
  'src/checkpoint/shadow_repo.cpp=std::vector<std::string> argv = {"git", "-c", "core.hooksPath=/dev/null", "-c", "core.fsmonitor=false", "-c", "tag.gpgsign=false"};' \
  'src/sandbox/git_tag.cpp=configs.push_back(fs::path(home) / ".config" / "git" / "config");' \
  'src/sandbox/git_recovery.cpp=if (!comm.starts_with("git")) return false;' \
  'src/agent/startup.cpp=auto r = sandbox::run_workspace_git({"init", "--template="}, workspace, limit, token);' \
  'src/flow/n.cpp=// platform::Command::program({"git", "tag", tag}) in a comment'
expect git_tag_plain 1 'src/agent/project_memory.cpp:1: starts git outside the one git runner' "$git_runner" \
  'src/agent/project_memory.cpp=auto cmd = platform::Command::program({"git", "tag", tag});'
expect git_inserted 1 'src/agent/startup.cpp:2: starts git outside the one git runner' \
  'src/agent/startup.cpp=bool run_git(std::vector<std::string> args) {'$'\n''  args.insert(args.begin(), "git");'
expect git_by_path 1 'src/tools/vcs.cpp:1: starts git outside the one git runner' \
  'src/tools/vcs.cpp=auto r = detail::run_tool("/usr/bin/git", {"status"}, ws, limit);'
expect git_probe 1 'src/sandbox/sandbox_branch.cpp:1: starts git outside the one git runner' "$git_runner" \
  'src/sandbox/sandbox_branch.cpp=auto probe = detail::run_tool("git", {"--version"}, std::nullopt, opts.git_limit);'
expect git_runner_unguarded 1 'src/checkpoint/shadow_repo.cpp: the shadow repository'"'"'s git runs git without core.fsmonitor=false, tag.gpgSign=false' \
  'src/checkpoint/shadow_repo.cpp=std::vector<std::string> argv = {"git", "-c", "core.hooksPath=/dev/null"};'
# The one runner's own options, each left out in turn (or only in a comment).
for option in '"-c", "tag.gpgSign=false"' '{"GIT_EDITOR", "true"}' '"--show-scope", '; do
  case $option in
    *gpgSign*) missing='tag.gpgSign=false' ;;
    *EDITOR*) missing='"GIT_EDITOR", "true"' ;;
    *) missing='"--show-scope"' ;;
  esac
  expect "git_runner_without_${missing//[^a-z]/}" 1 "src/sandbox/tool_process.cpp: the one runner of the app's git runs git without $missing" \
    "src/sandbox/tool_process.cpp=${runner_options//$option/}
// $option in a comment
return run_tool(\"git\", std::move(full), workspace, limit, std::move(env), token);"
done
# A path a call names is judged where the road reads the call's arguments, by the traits.
expect paths_judged 0 "" \
  'src/web/schemas/clip.json={"traits": {"path_args": ["output_path"], "input_args": ["input_path", "input_paths"]}, "schema": {"function": {"parameters": {"properties": {"input_path": {}, "input_paths": {}, "output_path": {}, "fps": {}}}}}}' \
  'src/tools/control/update_flow.json={"traits": {"kind": "control"}, "schema": {"function": {"parameters": {"properties": {"path": {}}}}}}'
expect path_unjudged 1 'src/web/schemas/clip.json: the argument "input_path" names a path its traits do not list' \
  'src/web/schemas/clip.json={"traits": {"path_args": ["output_path"]}, "schema": {"function": {"parameters": {"properties": {"input_path": {}, "output_path": {}}}}}}'
expect model_dir_unjudged 1 'src/lsp/schemas/probe.json: the argument "model_dir" names a path' \
  'src/lsp/schemas/probe.json={"traits": {}, "schema": {"function": {"parameters": {"properties": {"model_dir": {}}}}}}'
expect road_judges 0 "" \
  'src/tools/tool_road.cpp=ToolOutcome invoke_call(const CallRoute& r, const ToolEntry* e, ToolCall call) { if (auto no = judge_call_paths(e->traits, call.args, ws)) return *no; }'
expect road_unjudged 1 'src/tools/tool_road.cpp: invoke_call runs a call without judging its paths' \
  'src/tools/tool_road.cpp=ToolOutcome invoke_call(const CallRoute& r, const ToolEntry* e, ToolCall call) { return e->handler(call); }  // judge_call_paths('
# The app's own files in a workspace go through the one writer (src/platform/workspace_files):
# a write, a folder made or a rename naming them elsewhere fails, also through a variable
# the function set from them; the data folder under HOME is no workspace.
own_writes='writes one of the app'"'"'s own files in a workspace by itself'
expect own_name_writer 0 "" \
  'src/agent/memory.cpp=(void)platform::write_workspace_file(ws, ".varnel/brain/task.md", text);' \
  'src/platform/workspace_files.cpp=if (::mkdirat(fd, ".varnel", 0777) != 0) return fail("x");' \
  'src/mission/plugins.cpp=fs::create_directories(platform::home_dir() / ".varnel" / "plugins", ec);'
expect own_name_stream 1 "src/agent/memory.cpp:1: $own_writes" \
  'src/agent/memory.cpp=std::ofstream out(workspace + "/MEMORY.md", std::ios::binary);'
expect own_name_folder 1 "src/dispatch/results.cpp:2: $own_writes" \
  'src/dispatch/results.cpp=int x = 1;'$'\n''fs::create_directories(fs::path(base) / ".varnel" / "url_cache", ec);'
expect own_name_atomic 1 "src/app/headless.cpp:1: $own_writes" \
  'src/app/headless.cpp=(void)platform::replace_file(ws / "HEADLESS_RESULT.json", text);'
expect own_name_variable 1 "src/sandbox/hold.cpp:3: $own_writes" \
  'src/sandbox/hold.cpp=Result<int> hold(std::string_view workspace) {'$'\n''  const auto dir = fs::path(std::string(workspace)) / ".varnel";'$'\n''  int fd = ::open((dir / "sandbox.lock").c_str(),'$'\n''                  O_RDWR | O_CREAT, 0600);'$'\n''}'
expect own_name_builder 1 "src/agent/round.cpp:1: $own_writes" \
  'src/agent/round.cpp=std::ofstream(brain_dir(s.workspace) + "/turn.json") << text;'
expect own_name_next_function 0 "" \
  'src/mission/docs.cpp=void a(const std::string& ws) {'$'\n''  const auto path = ws + "/MEMORY.md";'$'\n''}'$'\n''void b(const fs::path& path) {'$'\n''  fs::create_directories(path);'$'\n''}'
# A tool's call is read as a record of its own: reads of its arguments by key in the tool
# folders up to the script's ceiling pass (every spelling counts; the one reader, comments
# and the folders without tools do not), one more fails naming where; a record read is
# none. A path argument's text is read by its judgements alone.
arg_ceiling=$(sed -n 's/^tool_arg_by_key_ceiling=//p' "$script")
expect tool_args_at_ceiling 0 "" \
  "src/dispatch/a.cpp=$(by_key_reads "$arg_ceiling" 'auto cmd = arg_text(c.args, "command");')" \
  "src/tools/args.cpp=$(by_key_reads 5 'auto v = arg_text(args, key);')" \
  "src/protocol/arg_record.hpp=$(by_key_reads 5 'auto it = args.find("key");')" \
  "src/store/rows.cpp=$(by_key_reads 5 'bool ok = required_text(s, 0, id);')" \
  "src/media/b.cpp=$(by_key_reads 5 '// text(call.args, "prompt") in a comment')" \
  "src/web/c.cpp=$(by_key_reads 50 'const auto a = c.record<WebSearchArgs>();')"
expect tool_args_past_ceiling 1 "$((arg_ceiling + 1)) reads of a tool call's arguments by key" \
  "src/dispatch/a.cpp=$(by_key_reads "$arg_ceiling" 'auto cmd = arg_text(c.args, "command");')" \
  'src/media/m.cpp=auto prompt = text(call.args, "prompt");'
# A file with no read is not named.
arg_files="src/lsp/d.cpp (1)"
[ "$arg_ceiling" -gt 0 ] && arg_files="src/dispatch/a.cpp ($arg_ceiling), $arg_files"
expect tool_args_hand_lookup 1 "$((arg_ceiling + 2)) reads of a tool call's arguments by key, past the $arg_ceiling allowed: declare the tool's arguments record and read it once (protocol::read_arg_record, tools::ToolArgs::record); in $arg_files" \
  "src/dispatch/a.cpp=$(by_key_reads "$arg_ceiling" 'auto cmd = arg_text(c.args, "command");')" \
  'src/lsp/d.cpp=if (args.contains("path") && args["path"].is_string()) return {};'
expect tool_args_required 1 "$((arg_ceiling + 1)) reads of a tool call's arguments by key" \
  "src/dispatch/a.cpp=$(by_key_reads "$arg_ceiling" 'auto cmd = arg_text(c.args, "command");')" \
  'src/web/e.cpp=VR_TOOL_TRY(url, required_text(c, "url"));'
# A tool's arguments record is described once, in the folder holding its definition: the
# owner's records, a commands file's parameters and a comment pass, and up to the ceiling
# of records elsewhere; one more fails naming where, and a record described twice fails.
args_elsewhere=$(sed -n 's/^args_record_elsewhere_ceiling=//p' "$script")
records_of() {  # count: that many records of their own names, one a line
  local i
  for ((i = 0; i < $1; i++)); do printf 'VARNEL_RECORD(Step%dArgs, field("query", &T::query))\n' "$i"; done
}
expect args_record_homes 0 "" \
  'src/tools/read_tools.cpp=VARNEL_RECORD(ReadFileArgs, field("path", &T::path), field("start_line", &T::start_line))' \
  'src/tools/control_args.hpp=VARNEL_RECORD(TaskCompleteArgs, field("summary", &T::summary))' \
  'src/companion/commands_mossel.cpp=VARNEL_RECORD(ShareArgs, field("caption", &T::caption))' \
  "src/sandbox/guards.cpp=$(records_of "$args_elsewhere")" \
  'src/chat/steps.cpp=// VARNEL_RECORD(StepEndArgs, field("summary", &T::summary)) in a comment'
expect args_record_elsewhere 1 "$((args_elsewhere + 1)) tool arguments records described outside the folders owning the tools, past the $args_elsewhere allowed: read the owner's record, protocol::CallTexts or the traits; in src/sandbox/guards.cpp ($args_elsewhere), src/chat/steps.cpp (1)" \
  "src/sandbox/guards.cpp=$(records_of "$args_elsewhere")" \
  'src/chat/steps.cpp=VARNEL_RECORD(StepEndArgs, field("summary", &T::summary))'
expect args_record_twice 1 'src/tools/shell.cpp:1: describes the arguments record ReadFileArgs again (first at src/tools/read_tools.cpp:1' \
  'src/tools/read_tools.cpp=VARNEL_RECORD(ReadFileArgs, field("path", &T::path))' \
  'src/tools/shell.cpp=VARNEL_RECORD(ReadFileArgs, field("path", &T::path))'
expect path_judged_home 0 "" \
  'src/media/media_handlers.cpp=VR_TRY(p, path.judged_by([&](std::string_view t) { return resolve_media_path(t, ws, false); }));' \
  'src/tools/read_tools.cpp=VR_TOOL_TRY(path, a.path->judged_by(rule));'
expect path_text_taken 1 'src/web/f.cpp:1: reads a path argument'"'"'s text outside a judgement of it' \
  'src/web/f.cpp=auto raw = a.save_path->judged_by([](std::string_view t) { return std::string(t); });'
# A model-side read opens its file once, by the judged open, and reads that descriptor:
# an open by name in the tools, media, language-server tools or the read cache fails; a
# loaded engine handed a descriptor, a write, the allowed reads of the app's own files,
# comments, #include and other folders pass.
model_read='a model-side read opens a file by name'
expect model_read_judged 0 "" \
  'src/tools/read_tools.cpp=#include <fstream>'$'\n''auto file = platform::open_judged_file(path);  // not std::ifstream in(path)' \
  'src/media/loaded/pdf_engine.cpp=std::FILE* f = std::fopen(("/proc/self/fd/" + std::to_string(in.fd)).c_str(), "rb");' \
  'src/tools/edit_tools.cpp=int fd = ::open(real.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);' \
  'src/media/image_tools.cpp=std::ofstream o(out, std::ios::binary | std::ios::trunc);' \
  'src/media/image_codec.cpp=std::ifstream in(p, std::ios::binary);' \
  'src/sandbox/verification.cpp=auto pkg = platform::read_regular_file(ws / "package.json", kPackageJsonCap);' \
  'src/media/generation.cpp=auto conn = store::Connection::open(db.string());'
expect model_read_stream 1 "src/tools/read_tools.cpp:1: $model_read" \
  'src/tools/read_tools.cpp=std::ifstream in(path, std::ios::binary);'
expect model_read_fopen 1 "src/media/text_stats.cpp:1: $model_read" \
  'src/media/text_stats.cpp=std::FILE* f = std::fopen(in.c_str(), "rb");'
expect model_read_open 1 "src/lsp/tools.cpp:1: $model_read" \
  'src/lsp/tools.cpp=int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);'
expect model_read_by_name 1 "src/dispatch/execution.cpp:2: $model_read" \
  'src/dispatch/execution.cpp=auto full = workspace_path(r, path);'$'\n''auto text = read_file_text(full);'
expect model_read_other_plugin_read 1 "src/tools/plugin_tools.cpp:1: $model_read" \
  'src/tools/plugin_tools.cpp=auto bytes = platform::read_file_bytes(p);'

# What the app reads of a workspace is read by the regular-file reader: a stream, fopen,
# read_file_bytes or an open that may wait fails elsewhere, also split over lines; the
# readers' folder, an open that cannot wait, a folder opened, the kernel's and the data
# folder's files, the files listed with what they read, writes and comments pass.
raw_read='reads a file by itself'
expect reads_regular 0 "" \
  'src/sandbox/verification.cpp=auto pkg = platform::read_regular_file(ws / "package.json", kPackageJsonCap);' \
  'src/platform/files.cpp=std::ifstream in(path, std::ios::binary);'$'\n''int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);' \
  'src/terminal/run_profiles.cpp=UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));' \
  'src/assets/archive.cpp=UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));' \
  'src/sandbox/git_recovery.cpp=std::getline(std::ifstream("/proc/" + pid + "/comm"), comm);' \
  'src/mission/keys.cpp=std::ifstream in(platform::data_dir() / "keys.json", std::ios::binary);' \
  'src/companion/upload.cpp=std::ifstream in(path, std::ios::binary);' \
  'src/agent/memory.cpp=#include <fstream>'$'\n''std::ofstream out(log_path, std::ios::app);  // not an std::ifstream' \
  'src/web/notes.cpp=// read_file_bytes(ws / ".env") and fopen( in a comment'
expect reads_stream 1 "src/web/network_probe.cpp:1: $raw_read" \
  'src/web/network_probe.cpp=std::ifstream in(std::filesystem::path(*ws) / ".env", std::ios::binary);'
expect reads_bytes 1 "src/sandbox/git_tag.cpp:1: $raw_read" \
  'src/sandbox/git_tag.cpp=auto head = platform::read_file_bytes(git_dir / "HEAD");'
expect reads_fopen 1 "src/skills/loader.cpp:1: $raw_read" \
  'src/skills/loader.cpp=std::FILE* f = std::fopen(skill.c_str(), "rb");'
expect reads_plain_open 1 "src/sandbox/git_files.cpp:1: $raw_read" \
  'src/sandbox/git_files.cpp=int fd = open(head.c_str(), O_RDONLY);'
expect reads_waiting_open 1 "src/mission/project_config.cpp:2: $raw_read" \
  'src/mission/project_config.cpp=FileText read_whole(const fs::path& path) {'$'\n''  const int fd = ::open(path.c_str(),'$'\n''                       O_RDONLY | O_CLOEXEC);'$'\n''}'


# A turn's services are called services: a parameter, variable or member of that type called
# client fails; the model's client (services.model) and other clients pass.
expect services_named 0 "" \
  'src/agent/step.cpp=Outcome<void> step(turn::TurnServices& services, llm::LlmClient& client);'$'\n''auto r = send(services.model, client);' \
  'src/chat/engine.cpp=std::shared_ptr<platform::HttpClient> client = make_http();'
expect services_called_client 1 'src/agent/step.cpp:1: calls a turn'"'"'s services client' \
  'src/agent/step.cpp=void step(const turn::TurnServices& client, int n);'
expect services_member_client 1 'src/dispatch/r.hpp:2: calls a turn'"'"'s services client' \
  'src/dispatch/r.hpp=struct R {'$'\n''  std::shared_ptr<turn::TurnServices> client_;'$'\n''};'
# A round's stop and a turn's state are compared as enums; a bare number next to one fails,
# a count beside them passes.
state_number="a round's stop or a turn's state as a bare number"
expect state_enums 0 "" \
  'src/agent/round.cpp=if (s.turn_state == TurnState::AwaitingReply) return;'$'\n''if (out.stop_code && waits_for_user(turn_state_after(*out.stop_code))) stop();'$'\n''if (s.turns == 3) return;'$'\n''int n = static_cast<int>(outcomes.size());'$'\n''if (2 == s.outcome_count) return;'
expect stop_code_number 1 "src/agent/round.cpp:1: $state_number" 'src/agent/round.cpp=if (out.stop_code == 3) s.turn_state = TurnState::TreeAwaitingApproval;'
expect turn_state_number 1 "src/chat/f.cpp:1: $state_number" 'src/chat/f.cpp=bool waiting = 2 != s.turn_state;'
expect stop_cast 1 "src/agent/round.cpp:1: $state_number" 'src/agent/round.cpp=s.turn_state = static_cast<TurnState>(static_cast<int>(*out.stop_code));'
expect stop_made 1 "src/dispatch/g.cpp:1: $state_number" 'src/dispatch/g.cpp=r.out.stop_code = static_cast<RoundStop>(3);'
# The loop calls the owners: the forwarders' files or their header fail.
expect neighbours_file 1 'src/agent/neighbours.cpp: forwarders for the loop'"'"'s neighbours' \
  'src/agent/neighbours.cpp=void save(const turn::TurnServices& services) { mission::save(services); }'
expect neighbours_included 1 'src/chat/f.cpp:1: includes the loop'"'"'s forwarders' 'src/chat/f.cpp=#include "agent/neighbours.hpp"'
# A task message has one door, mission::save_task_message; its callers and the hook the
# owner implements for the model client pass; a host's own door fails.
expect task_message_owner 0 "" \
  'src/mission/task_ops.hpp=void save_task_message(const turn::TurnServices& services, std::string_view task_id);' \
  'src/mission/task_ops.cpp=void save_task_message(const turn::TurnServices& services, std::string_view task_id) {}' \
  'src/agent/round.cpp=mission::save_task_message(services, s.task_id, "system", text);' \
  'src/llm/client.hpp=virtual void save_task_message(store::RoundId round, const std::string& task_id) = 0;'
expect task_message_door 1 'src/agent/notes.cpp:1: a second door for storing a task message' \
  'src/agent/notes.cpp=void save_task_message(const turn::TurnServices& services, const std::string& id) {'
expect task_message_host 1 'src/dispatch/task_host.hpp:1: a second door for storing a task message' \
  'src/dispatch/task_host.hpp=  virtual void save_task_message(const std::string& task_id, const std::string& role) = 0;'
expect task_message_qualified 1 'src/chat/m.cpp:1: a second door for storing a task message' \
  'src/chat/m.cpp=Status chat::save_task_message(std::string_view id) { return {}; }'
end_fixtures
