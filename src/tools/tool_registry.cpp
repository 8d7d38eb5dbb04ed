#include "tools/tool_registry.hpp"

#include <fmt/format.h>

#include "lsp/entries.hpp"
#include "tools/builtin_tools.hpp"
#include "tools/plugin_tools.hpp"
#include "tools/args.hpp"
#include "tools/skill_tool.hpp"
#include "tools/tool_paths.hpp"

namespace varnel::tools {

namespace {

const char* kind_name(const json& v) {
  switch (v.type()) {
    case json::value_t::null:
      return "Null";
    case json::value_t::boolean:
      return "Boolean";
    case json::value_t::string:
      return "String";
    case json::value_t::array:
      return "Array";
    case json::value_t::object:
      return "Object";
    default:
      return "Number";
  }
}

protocol::ToolEntry entry_of(BuiltinTool d, const std::shared_ptr<const ToolEnv>& env, json schema,
                             protocol::ToolTraits traits) {
  protocol::ToolEntry e;
  e.name = std::move(d.name);
  e.schema = std::move(schema);
  e.traits = std::move(traits);
  if (d.run) e.handler = make_handler(env, d.run);
  e.keeps_limits = d.run && d.keeps_limits;
  e.marks_failures = true;
  return e;
}

// A defined tool with no folder to run it: its arguments are read as its handler reads
// them (the required ones in order, then its paths under the writing tools' policy), and
// an admitted call answers the stand-in text.
protocol::ToolEntry stand_in(const protocol::ToolEntry& defined) {
  protocol::ToolEntry e = defined;
  e.marks_failures = true;
  std::vector<std::string> required;
  const json::json_pointer at("/function/parameters/required");
  if (defined.schema.contains(at) && defined.schema[at].is_array())
    for (const auto& k : defined.schema[at])
      if (k.is_string()) required.push_back(k.get<std::string>());
  e.handler = [required = std::move(required), paths = defined.traits.path_args](const protocol::ToolCall& call,
                                                                                 const protocol::ToolContext& ctx) {
    for (const auto& key : required)
      if (!protocol::defined_arg_text(call.args, key)) return protocol::ToolOutcome::error(missing_arg(key));
    std::optional<std::string> ws;
    if (!ctx.workspace.empty()) ws = std::string(ctx.workspace);
    for (const auto& key : paths)
      if (const std::string* raw = protocol::defined_arg_text(call.args, key))
        if (auto resolved = resolve_tool_path(*raw, ws, true); !resolved)
          return protocol::ToolOutcome::error(std::move(resolved.error()));
    return protocol::ToolOutcome::error(not_available_text(call.name));
  };
  return e;
}

protocol::ToolTraits of_kind(protocol::ToolKind kind) {
  protocol::ToolTraits t;
  t.kind = kind;
  return t;
}

// The built-ins with handlers over `env`, the language-server tools as src/lsp runs them
// for one call, and the stand-ins of the tools its services name as not run here;
// schemas and traits are the process table's.
std::shared_ptr<const protocol::ToolTable> builtins_over(const std::shared_ptr<const ToolEnv>& env) {
  auto table = std::make_shared<protocol::ToolTable>();
  for (auto& d : builtin_tool_descriptions()) {
    const auto* b = builtin_tools().find(d.name);
    table->add(entry_of(std::move(d), env, b->schema, b->traits));
  }
  for (auto& e : lsp::lsp_entries()) table->add(std::move(e));
  if (const auto not_run = env->services->definitions_not_run())
    for (const auto* e : not_run->entries())
      if (!e->handler && !table->find(e->name)) table->add(stand_in(*e));
  return table;
}

}  // namespace

ToolRegistry::ToolRegistry(std::shared_ptr<ToolServices> services, ToolLimits limits)
    : env_(std::make_shared<const ToolEnv>(
          ToolEnv{services ? std::move(services) : std::make_shared<ToolServices>(), limits})),
      table_(std::make_shared<protocol::ToolTable>(builtins_over(env_))),
      plugins_(std::make_shared<const PluginEntries>(env_)) {
  // Run-time entries: their schemas come from the catalogue's own sources.
  table_->add(entry_of(use_skill_entry(), env_, nullptr, of_kind(protocol::ToolKind::Runtime)));
}

protocol::ToolOutcome ToolRegistry::run(const protocol::ToolCall& call, const protocol::ToolContext& ctx) const {
  // A Control entry has no handler here and is asked of the plugins like an unknown name.
  if (const auto* e = table_->find(call.name); e && e->handler) return e->handler(call, ctx);
  const auto plugins = plugins_->current();
  if (const auto* e = plugins->find(call.name)) return e->handler(call, ctx);
  auto customs = env_->services->custom_http_tools();
  if (!customs) return protocol::ToolOutcome::error(std::move(customs.error()));
  if (const auto* e = (*customs)->find(call.name); e && e->handler) return e->handler(call, ctx);
  return protocol::ToolOutcome::error(fmt::format("Custom tool '{}' not found", call.name));
}

bool ToolRegistry::keeps_limits(std::string_view name) const {
  // As run finds it: a name this table does not run is a plugin's or a custom tool's.
  const auto* e = table_->find(name);
  return e && e->handler && e->keeps_limits;
}

ToolResult ToolRegistry::call_tool_for(std::string_view name, json arguments, std::optional<std::string> ws,
                                       std::optional<std::string> task) const {
  protocol::ToolCall call;
  call.name = std::string(name);
  call.args = std::move(arguments);
  protocol::ToolContext ctx;
  if (ws) ctx.workspace = *ws;
  if (task) ctx.task_id = *task;
  auto out = run(call, ctx);
  if (out.ok()) return std::move(out.text);
  return fail(std::move(out.text));
}

json json_type_name(const json& v) {
  if (v.is_object()) {
    json out = json::object();
    for (auto it = v.begin(); it != v.end(); ++it) out[it.key()] = kind_name(it.value());
    return out;
  }
  if (v.is_array()) return fmt::format("Array<{}>", v.empty() ? "Empty" : kind_name(v.front()));
  return v;
}

}  // namespace varnel::tools
