#include "catalogue/tool_catalogue.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "core/utf8.hpp"
#include "ipc/dispatcher.hpp"
#include "store/catalogue_rows.hpp"
#include "store/sqlite.hpp"
#include "tools/builtin_tools.hpp"
#include "tools/plugin_tools.hpp"
#include "tools/skill_tool.hpp"

namespace varnel::catalogue {


namespace {



std::string name_of(const json& e) {
  if (!e.is_object() || !e.contains("function") || !e["function"].is_object()) return "";
  const json& f = e["function"];
  return f.contains("name") && f["name"].is_string() ? f["name"].get<std::string>() : "";
}

json fn_entry(json function) { return json{{"type", "function"}, {"function", std::move(function)}}; }

// Plugin definitions offer their `function` member alone; `execution` stays unseen.
void plugin_entries(json& out) {
  for (auto& d : tools::load_plugin_tools()) out.push_back(fn_entry(std::move(d["function"])));
}

json custom_params(const std::string& stored) {
  json dflt = {{"type", "object"},
               {"properties", {{"input", {{"type", "string"}, {"description", "Input data or query for this API"}}}}},
               {"required", {"input"}}};
  auto t = utf8::trim(stored);
  if (t.empty()) return dflt;
  json j = json::parse(t, nullptr, false);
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

void generation_entries(json& out) {
  auto conn = store::open_user_db();
  if (!conn) return;
  for (const auto& m : store::list_generation_models(*conn)) {
    std::string name = "generate_" + m.capability;
    if (std::any_of(out.begin(), out.end(), [&](const json& e) { return name_of(e) == name; })) continue;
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
  json j = json::parse(*text, nullptr, false);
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

json get_tool_schemas(const CatalogueSources& sources) {
  json all = builtin_tool_schemas();
  plugin_entries(all);
  custom_entries(all);
  generation_entries(all);
  skill_entry(all);
  if (sources.media_tool_definitions) {
    json media = sources.media_tool_definitions();
    if (media.is_array())
      for (auto& m : media) all.push_back(std::move(m));
  }
  // The model cannot tell two tools of one name apart: the first entry wins, so a
  // plugin or custom tool never shadows a built-in. The macOS tools go on this platform.
  json out = json::array();
  std::set<std::string> seen;
  for (auto& e : all) {
    std::string n = name_of(e);
    if (const auto* b = tools::builtin_tools().find(n); b && b->traits.macos_only) continue;
    if (!n.empty() && !seen.insert(n).second) continue;
    out.push_back(std::move(e));
  }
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

void register_commands(ipc::Dispatcher& d) {
  d.sync("get_tool_schemas", [](ipc::Call&) -> Result<ojson> { return to_ordered(get_tool_schemas()); });
}

}  // namespace varnel::catalogue
