/*
 * Builds the tool descriptions offered for things installed at run time: plugins, custom API tools
 * and script skills. The table is given functions instead of finished lists, so each call reads
 * the plugin registry or the user database as it then stands. The two database sources collect
 * their entries inside the read callback and yield an empty list if it adds nothing.
 */
#include "tools/offered_entries.hpp"

#include <fmt/format.h>

#include "core/json_depth.hpp"
#include "core/utf8.hpp"
#include "store/catalogue_rows.hpp"
#include "store/sqlite.hpp"
#include "tools/plugin_entries.hpp"
#include "tools/skill_tool.hpp"

namespace varnel::tools {

namespace {

using protocol::OfferGroup;
using protocol::ToolEntry;

ToolEntry offered(std::string name, json schema) {
  ToolEntry e;
  e.name = std::move(name);
  e.schema = std::move(schema);
  e.traits.kind = protocol::ToolKind::Runtime;
  return e;
}

json fn_entry(json function) { return json{{"type", "function"}, {"function", std::move(function)}}; }

// Turns a stored parameter text into an object schema. Blank text, broken JSON and non-objects
// give the default with one required "input" string. An object already typed "object" is returned
// unchanged; any other keeps just its properties and required members, so {"properties": {"q":
// {}}} gains the type and an empty required list.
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

// Plugin entries offer their definition's `function` member alone; `execution` stays unseen.
std::vector<ToolEntry> plugin_offers() {
  std::vector<ToolEntry> out;
  const auto plugins = plugin_entries().current();
  // Copies each entry, so the result does not depend on the registry's current set staying alive.
  for (const auto* e : plugins->entries()) out.push_back(*e);
  return out;
}

std::vector<ToolEntry> custom_offers() {
  std::vector<ToolEntry> out;
  store::read_user_db([&](store::Connection& conn) {
    for (const auto& t : store::list_catalogue_custom_tools(conn))
      out.push_back(offered(t.name, fn_entry({{"name", t.name},
                                              {"description", "[Custom API] " + t.description},
                                              {"parameters", custom_params(t.params_schema)}})));
  });
  return out;
}

// All script skills share a single entry whose description lists them line by line. With no
// skills, or a failed count, nothing is offered.
std::vector<ToolEntry> skill_offers() {
  std::vector<ToolEntry> out;
  store::read_user_db([&](store::Connection& conn) {
    auto count = store::count_script_skills(conn);
    if (!count || *count < 1) return;
    std::string desc = "Execute a specialized skill by name. Available executable skills:\n";
    for (const auto& sk : store::list_script_skills(conn)) desc += fmt::format("- {}: {}\n", sk.name, sk.description);
    // Takes the name from the built-in entry, so the offer and the tool that runs it cannot drift
    // apart.
    out.push_back(offered(use_skill_entry().name, use_skill_schema(desc)));
  });
  return out;
}

}  // namespace

void add_installed_offers(protocol::ToolTable& table) {
  table.add_offers({OfferGroup::Plugin, 0}, plugin_offers);
  table.add_offers({OfferGroup::Custom, 0}, custom_offers);
  table.add_offers({OfferGroup::Skill, 0}, skill_offers);
}

}  // namespace varnel::tools
