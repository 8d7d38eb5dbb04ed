/*
 * Carries out the library commands by joining flow files, asset rows and the journal. A flow is
 * normalised, and checked where it comes from a trace or a tool call, before write_flow_file
 * stores it; asset registration and the journal entry follow the write. Results of asset calls and
 * of example seeding are ignored, so trouble there does not fail a command whose file work
 * succeeded. Commands ask KnownTools once and reuse the answer, because building it walks the
 * catalogue.
 */
#include "flow/library.hpp"

#include <algorithm>

#include "assets/sop_assets.hpp"
#include "catalogue/tool_catalogue.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"
#include "flow/checks.hpp"
#include "flow/lenient.hpp"
#include "flow/sop_home.hpp"
#include "platform/event_catalogue.hpp"
#include "platform/events.hpp"
#include "protocol/arg_record.hpp"
#include "tools/control_args.hpp"

namespace varnel::flow {

namespace {

void log_build(const store::DbState& db, const std::string& flow_id, std::string message, std::string detail) {
  // Filed under flow_workspace_key(), the same key flow_event_list reads with; the two must stay
  // alike or the entries drop out of the listing.
  store::log_flow_event(db, {flow_workspace_key(), flow_id, std::nullopt, "build", std::nullopt, "info",
                             std::move(message), std::move(detail)});
}

FlowListEntry list_entry(const fs::path& path, const FlowTools& tools) {
  FlowListEntry e;
  e.path = path_text(path);
  auto f = load_flow(e.path);
  // A file that cannot be loaded stays in the list under its file name, with the error and valid
  // left false, so the user can see and delete it.
  if (!f) {
    e.name = path_text(path.filename());
    e.errors = {f.error()};
    return e;
  }
  e.id = f->id, e.name = f->name, e.description = f->description, e.inputs = f->inputs, e.env = f->env;
  for (const auto& s : f->steps)
    e.steps.push_back({s.id, is_blank(s.label) ? s.tool : s.label, s.tool, compact_json(s.args), s.ask, s.needs});
  e.errors = validate_flow(*f, tools);
  e.valid = e.errors.empty();
  return e;
}

// A saved flow repeats what a mission did, not what it looked at or how it steered itself.
bool left_out_of_flow(const FlowTools& tools, std::string_view tool) {
  // A tool the table does not know is judged by default-constructed traits.
  const auto& t = tools.traits(tool);
  return t.kind == protocol::ToolKind::Control || t.flow_skip;
}

}  // namespace

std::set<std::string> known_tool_names_with(const std::shared_ptr<const protocol::ToolTable>& entries) {
  return catalogue::schema_tool_names(catalogue::get_tool_schemas(table_or_none(entries)));
}

KnownTools known_tools_of(std::shared_ptr<const protocol::ToolTable> table) {
  // The closure shares ownership of the table, so it may outlive the turn that made it. The names
  // are worked out anew on each call, not when the closure is made.
  return [table = std::move(table)] { return FlowTools(known_tool_names_with(table), table); };
}

Result<std::string> flow_save(const assets::AssetState& assets, const store::DbState& db, VrFlow flow,
                              const KnownTools& tools) {
  VR_CHECK(ensure_sop_dirs());
  // Works on the by-value copy, so the caller's flow is not changed.
  normalize_flow(flow);
  VR_TRY(path, write_flow_file(flow, tools()));
  std::string p = path_text(path);
  (void)assets::register_sop_asset(assets, p, true);
  log_build(db, flow.id, "saved SOP «" + flow.name + "» (" + std::to_string(flow.steps.size()) + " steps)", p);
  return p;
}

Result<std::vector<FlowListEntry>> flow_list(const assets::AssetState& assets, const KnownTools& tools) {
  // Folders and examples come first, so a freshly seeded example already appears in this listing.
  VR_CHECK(ensure_sop_dirs());
  (void)seed_example_sop();
  const auto names = tools();
  VR_TRY(dir, sop_flows_dir());
  std::vector<FlowListEntry> out;
  for (const auto& p : list_flow_files(dir)) {
    (void)assets::register_sop_asset(assets, path_text(p), false);
    out.push_back(list_entry(p, names));
  }
  return out;
}

Result<SopHome> sop_home() {
  VR_TRY(home, ensure_sop_dirs());
  (void)seed_example_sop();
  return SopHome{to_slash_path(path_text(home)), to_slash_path(path_text(home / "flows")),
                 to_slash_path(path_text(home / "workspaces"))};
}

Status flow_delete(platform::EventBus* bus, const assets::AssetState& assets, const store::DbState& db,
                   const std::string& path) {
  // The file goes first: if that fails, the function returns with asset rows, repair session and
  // journal untouched.
  VR_TRY(id, delete_sop_file(path));
  (void)assets::delete_asset_rows_by_path(assets, path);
  // The repair session and the journal are keyed by flow id, so without one only the asset rows
  // are cleaned up.
  if (id) {
    store::delete_flow_repair_session(db, *id);
    log_build(db, *id, "deleted SOP", path);
  }
  // Events go out last, so a listener that reads the library again finds the deletion done. A null
  // bus just means nobody is told.
  if (bus) {
    bus->emit(platform::events::AssetsChanged{"sop", path});
    bus->emit(platform::events::FlowDeleted{path});
  }
  return {};
}

// A file that cannot be loaded is an error; one that loads with problems is a success whose list
// is not empty.
Result<std::vector<std::string>> flow_validate(const std::string& path, const KnownTools& tools) {
  VR_TRY(f, load_flow(path));
  return validate_flow(f, tools());
}

Result<std::vector<store::FlowEvent>> flow_event_list(const store::DbState& db, const std::string& flow_id,
                                                      const std::optional<std::string>& kind,
                                                      const std::optional<std::string>& run_id,
                                                      const std::optional<std::string>& step_id,
                                                      std::optional<std::int64_t> limit) {
  // No limit gives 200; a given one is held to 1 to 2000, so 0 becomes 1 and 5000 becomes 2000.
  const std::int64_t n = limit ? std::clamp<std::int64_t>(*limit, 1, 2000) : 200;
  return store::list_flow_events(db, flow_workspace_key(), flow_id, kind.value_or(""), run_id.value_or(""),
                                 step_id.value_or(""), n);
}

// Builds steps from the recorded tool calls in trace order. The title is the given name, else the
// start of the task's goal, else a fixed text; the id comes from that title. A trace that cannot
// be read ends the command, while an empty goal does not.
Result<std::string> flow_from_task(const assets::AssetState& assets, const store::DbState& db,
                                   const std::string& task_id, const std::optional<std::string>& workspace,
                                   const std::optional<std::string>& name, const KnownTools& tools) {
  VR_CHECK(ensure_sop_dirs());
  const std::string goal = store::task_goal_or_empty(db, task_id);
  VR_TRY(trace, store::task_tool_trace(db, task_id));
  std::string chosen;
  if (name && !is_blank(*name))
    chosen = *name;
  else if (!is_blank(goal))
    chosen = std::string(utf8::take(utf8::trim(goal), 80));
  else
    chosen = "Saved SOP";

  VrFlow f;
  // The second pass can still change the first result: it trims an underscore left at the end by
  // the cut to 48, and shortens a 50-character "f_" id.
  f.id = sanitize_ident(sanitize_ident(chosen));
  f.name = std::string(utf8::take(utf8::trim(chosen), 80));
  f.description = "Generated from a mission tool trace. Review paths and constants before running.";
  std::string last_key;
  const auto known = tools();
  for (auto& entry : trace) {
    std::string tool(utf8::trim(entry.tool));
    if (tool.empty() || left_out_of_flow(known, tool)) continue;
    // A recorded path becomes the only argument, even when other arguments were recorded; without
    // either, the step gets an empty object.
    json args = !entry.path.empty() ? json{{"path", entry.path}} : entry.args.is_null() ? json::object() : entry.args;
    // Must come before the key is built, so that repeats are compared, and steps stored, in the
    // rewritten form.
    rewrite_workspace_paths(args, workspace.value_or(""));
    std::string key = tool + "|" + compact_json(args);
    // Drops only direct repeats: A, A, B, A becomes A, B, A. Calls left out above do not touch
    // last_key, so A, a skipped call, A also gives one step.
    if (key == last_key) continue;
    last_key = key;
    // Numbered by steps kept, not by trace entries, so step_1 and out_1 run on without gaps.
    const auto n = std::to_string(f.steps.size() + 1);
    FlowStep s;
    s.id = "step_" + n;
    s.label = s.tool = tool;
    s.args = std::move(args);
    s.output.key = "out_" + n;
    f.steps.push_back(std::move(s));
    // Tested after the push, so the flow holds at most 40 steps and the rest of the trace is not
    // looked at.
    if (f.steps.size() == 40) break;
  }
  if (f.steps.empty()) return fail("No reusable tool steps found (writes/shell/search). Run the mission first.");
  normalize_flow(f);
  auto problems = validate_flow(f, known);
  if (!problems.empty()) return fail(join_texts(problems, "\n"));
  normalize_flow(f);
  VR_TRY(path, write_flow_file(f, known));
  std::string p = path_text(path);
  (void)assets::register_sop_asset(assets, p, true);
  log_build(db, f.id, "saved SOP from task " + task_id, p);
  return p;
}

// Takes the flow from flow, then flow_json, then the arguments themselves. The first one present
// decides: a flow text that fails to parse is an error even if flow_json is there too.
Result<json> flow_from_tool_args(const json& args) {
  const auto a = protocol::read_arg_record<tools::PresentFlowArgs>(args);
  if (const json* f = a.flow.value) {
    if (!f->is_string()) return *f;
    std::string why;
    auto v = read_json_text(f->get_ref<const std::string&>(), &why);
    if (!v) return fail("flow JSON: " + why);
    return *v;
  }
  if (a.flow_json) {
    std::string why;
    auto v = read_json_text(*a.flow_json, &why);
    if (!v) return fail("flow_json: " + why);
    return *v;
  }
  // The agent put the document's members at the top level, so the whole argument object is the
  // document.
  if (a.id.value && a.steps.value) return args;
  return fail("present_flow requires a `flow` object (id, name, steps)");
}

// Goes through the lenient reader, so near-miss layouts are repaired before the check, and all
// validation problems reach the agent in one text. Unlike flow_save, it adds no asset row or
// journal entry itself.
Result<std::string> present_flow_tool(const json& args, const KnownTools& tools) {
  VR_TRY(value, flow_from_tool_args(args));
  const auto names = tools();
  auto f = flow_from_json_value(value, names);
  if (!f) return fail(join_texts(f.error(), "\n"));
  VR_TRY(path, write_flow_file(*f, names));
  return path_text(path);
}

}  // namespace varnel::flow
