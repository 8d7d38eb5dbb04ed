#include "catalogue/tool_catalogue.hpp"
#include "catalogue/store_tools.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "core/utf8.hpp"
#include "ipc/dispatcher.hpp"
#include "store/catalogue_rows.hpp"
#include "store/sqlite.hpp"
#include "tools/builtin_tools.hpp"
#include "tools/plugin_entries.hpp"
#include "tools/service_tools.hpp"
#include "tools/skill_tool.hpp"
#include "core/json_depth.hpp"

namespace varnel::catalogue {


namespace {



std::string name_of(const json& e) {
  if (!e.is_object() || !e.contains("function") || !e["function"].is_object()) return "";
  const json& f = e["function"];
  return f.contains("name") && f["name"].is_string() ? f["name"].get<std::string>() : "";
}

json fn_entry(json function) { return json{{"type", "function"}, {"function", std::move(function)}}; }

json custom_params(const std::string& stored) {
  json dflt = {{"type", "object"},
               {"properties", {{"input", {{"type", "string"}, {"description", "Input data or query for this API"}}}}},
               {"required", {"input"}}};
  auto t = utf8::trim(stored);
  if (t.empty()) return dflt;
  json j = parse_json(t, false);
  if (j.is_discarded() || !j.is_object()) return dflt;
  if (j.contains("type") && j["type"] == "object") return j;
  return {{"type", "object"},
          {"properties", j.contains("properties") ? j["properties"] : json::object()},
          {"required", j.contains("required") ? j["required"] : json::array()}};
}

void custom_entries(json& out) {
  auto conn = store::open_user_db();
  if (!conn) return;
  for (const auto& t : store::list_catalogue_custom_tools(*conn))
    out.push_back(fn_entry({{"name", t.name}, {"description", "[Custom API] " + t.description},
                            {"parameters", custom_params(t.params_schema)}}));
}

// `taken`: the names offered before these rows.
void generation_entries(json& out, const std::set<std::string>& taken) {
  auto conn = store::open_user_db();
  if (!conn) return;
  for (const auto& m : store::list_generation_models(*conn)) {
    std::string name = tools::generation_tool_name(m.capability);
    if (taken.contains(name) || std::any_of(out.begin(), out.end(), [&](const json& e) { return name_of(e) == name; }))
      continue;
    json params = {
        {"type", "object"},
        {"properties",
         {{"prompt", {{"type", "string"}, {"description", "Text description of what to generate"}}},
          {"output_path",
           {{"type", "string"},
            {"description", fmt::format("Output file path (e.g. output.{} )", m.capability == "image" ? "png" : "mp4")}}},
          {"negative_prompt", {{"type", "string"}, {"description", "What to avoid in generation (optional)"}}}}},
        {"required", {"prompt", "output_path"}}};
    out.push_back(fn_entry({{"name", name},
                            {"description", fmt::format("[Media Tool] Generate {} using {} ({}/{}). This tool calls the {} "
                                                        "API to create media content. The result will be saved to the "
                                                        "workspace.",
                                                        m.capability, m.label, m.provider, m.model, m.provider)},
                            {"parameters", params},
                            {"_key_id", m.id},
                            {"_provider", m.provider},
                            {"_model", m.model},
                            {"_base_url", m.base_url}}));
  }
}

void skill_entry(json& out) {
  auto conn = store::open_user_db();
  if (!conn) return;
  auto count = store::count_script_skills(*conn);
  if (!count || *count < 1) return;
  std::string desc = "Execute a specialized skill by name. Available executable skills:\n";
  for (const auto& sk : store::list_script_skills(*conn)) desc += fmt::format("- {}: {}\n", sk.name, sk.description);
  out.push_back(tools::use_skill_schema(desc));
}

std::optional<std::set<std::string>> deny_list(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  json j = parse_json(*text, false);
  if (j.is_discarded() || !j.is_array()) return std::nullopt;
  std::set<std::string> out;
  for (const auto& v : j) {
    if (!v.is_string()) return std::nullopt;
    out.insert(v.get<std::string>());
  }
  return out;
}

bool in(const std::vector<std::string>& v, const std::string& n) { return std::find(v.begin(), v.end(), n) != v.end(); }

}  // namespace

namespace {
std::vector<std::string> names_where(bool (*keep)(const protocol::ToolTraits&)) {
  std::vector<std::string> v;
  for (const auto* e : tools::builtin_tools().entries())
    if (keep(e->traits)) v.push_back(e->name);
  return v;
}
}  // namespace

const std::vector<std::string>& ask_mode_tool_names() {
  static const std::vector<std::string> v = names_where([](const protocol::ToolTraits& t) { return t.ask_mode; });
  return v;
}
const std::vector<std::string>& code_change_tool_names() {
  static const std::vector<std::string> v = names_where([](const protocol::ToolTraits& t) { return t.code_change; });
  return v;
}
const std::vector<std::string>& orchestration_tool_names() {
  static const std::vector<std::string> v =
      names_where([](const protocol::ToolTraits& t) { return t.kind == protocol::ToolKind::Control; });
  return v;
}

json builtin_tool_schemas() {
  json out = json::array();
  for (const auto* e : tools::builtin_tools().entries()) out.push_back(e->schema);
  return out;
}

namespace {

// One offered entry and the traits its profiles are chosen by (the defaults for the
// catalogue's own custom, generation and skill entries).
struct Offer {
  json schema;
  protocol::ToolTraits traits;
};

std::vector<Offer> offers(const CatalogueSources& sources) {
  std::vector<Offer> all;
  auto add_all = [&](json list) {
    for (auto& e : list) all.push_back({std::move(e), {}});
  };
  for (const auto* e : tools::builtin_tools().entries()) all.push_back({e->schema, e->traits});
  // Plugin entries offer their definition's `function` member alone; `execution` stays unseen.
  const auto plugins = tools::plugin_entries().current();
  for (const auto* e : plugins->entries()) all.push_back({e->schema, e->traits});
  std::set<std::string> taken;
  for (const auto& o : all) taken.insert(name_of(o.schema));
  json rows = json::array();
  custom_entries(rows);
  generation_entries(rows, taken);
  skill_entry(rows);
  add_all(std::move(rows));
  auto media = [](const protocol::ToolEntry* e) { return e->traits.kind == protocol::ToolKind::Media; };
  if (sources.entries) {
    const auto entries = sources.entries->entries();
    for (const auto* e : entries)
      if (media(e) && !e->schema.is_null()) all.push_back({e->schema, e->traits});
    for (const auto* e : entries)
      if (!media(e) && !e->schema.is_null()) all.push_back({e->schema, e->traits});
  }
  // The model cannot tell two tools of one name apart: the first entry wins, so a
  // plugin or custom tool never shadows a built-in. The macOS tools go on this platform.
  std::set<std::string> macos;
  for (const auto& o : all)
    if (o.traits.macos_only) macos.insert(name_of(o.schema));
  std::vector<Offer> out;
  std::set<std::string> seen;
  for (auto& o : all) {
    std::string n = name_of(o.schema);
    if (macos.contains(n)) continue;
    if (!n.empty() && !seen.insert(n).second) continue;
    out.push_back(std::move(o));
  }
  return out;
}

}  // namespace

json get_tool_schemas(const CatalogueSources& sources) {
  json out = json::array();
  for (auto& o : offers(sources)) out.push_back(std::move(o.schema));
  return out;
}

json ask_mode_tool_schemas(const CatalogueSources& sources) {
  json out = json::array();
  for (auto& o : offers(sources))
    if (o.traits.ask_mode) out.push_back(std::move(o.schema));
  return out;
}

json tool_schemas_allowed(const std::optional<std::string>& tools_deny, const CatalogueSources& sources) {
  auto deny = deny_list(tools_deny);
  json out = json::array();
  for (auto& e : get_tool_schemas(sources)) {
    std::string n = name_of(e);
    if (in(orchestration_tool_names(), n) || !deny || !deny->contains(n)) out.push_back(std::move(e));
  }
  return out;
}

json tool_schemas_filtered(const std::vector<std::string>& names, const std::optional<std::string>& tools_deny,
                           const CatalogueSources& sources) {
  auto deny = deny_list(tools_deny);
  json out = json::array();
  for (auto& e : get_tool_schemas(sources)) {
    std::string n = name_of(e);
    if (in(names, n) && !(deny && deny->contains(n))) out.push_back(std::move(e));
  }
  return out;
}

void register_commands(ipc::Dispatcher& d, std::shared_ptr<const protocol::ToolTable> offered) {
  d.sync("get_tool_schemas", [offered](ipc::Call&) -> Result<ojson> {
    CatalogueSources sources;
    sources.entries = offered;
    return to_ordered(get_tool_schemas(sources));
  });
  register_store_tool_commands(d);
}

std::set<std::string> schema_tool_names(const json& tools) {
  std::set<std::string> names;
  if (!tools.is_array()) return names;
  for (const auto& t : tools) {
    if (!t.is_object()) continue;
    auto f = t.find("function");
    if (f == t.end() || !f->is_object()) continue;
    auto n = f->find("name");
    if (n != f->end() && n->is_string()) names.insert(n->get<std::string>());
  }
  return names;
}

}  // namespace varnel::catalogue
