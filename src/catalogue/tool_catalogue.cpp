/*
 * Builds the list of tool schemas a model is shown. offers() gathers the table's own entries and
 * whatever its offer sources give at that moment, sorts them by rank and drops repeated and
 * macOS-only names; the schema getters then narrow that one list by trait, deny list or wanted
 * names, so they agree on order and on which duplicate survives. The three name getters skip this
 * road and read the table's entries directly. Nothing is cached, so a second call runs the sources
 * again.
 */
#include "catalogue/tool_catalogue.hpp"

#include <algorithm>
#include <climits>
#include <set>
#include <utility>

#include "ipc/dispatcher.hpp"
#include "core/json_depth.hpp"

namespace varnel::catalogue {

namespace {

using protocol::OfferGroup;
using protocol::ToolKind;
using protocol::ToolTraits;

// Gives "" for an entry of any other shape instead of throwing. Callers rely on this: offers()
// takes "" to mean nameless.
std::string name_of(const json& e) {
  if (!e.is_object() || !e.contains("function") || !e["function"].is_object()) return "";
  const json& f = e["function"];
  return f.contains("name") && f["name"].is_string() ? f["name"].get<std::string>() : "";
}

// No value means "nothing is denied", which is also the answer for text that is not a JSON array
// of strings. One wrong element drops the whole list: ["a", 1] denies nothing, not even "a". An
// empty array gives an empty set, with the same effect.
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

// Family entries are left out. The schema is not looked at, so a name listed here can belong to an
// entry that offers() passes over. The plain function pointer takes only lambdas without captures.
std::vector<std::string> names_where(const protocol::ToolTable& table, bool (*keep)(const ToolTraits&)) {
  std::vector<std::string> v;
  for (const auto* e : table.entries())
    if (!e->family && keep(e->traits)) v.push_back(e->name);
  return v;
}

// One offered entry and the traits its profiles are chosen by.
struct Offer {
  json schema;
  ToolTraits traits;
};

// Where an entry stands in the offered list: its place, an unplaced Media-kind entry with
// the media tools, an unplaced order behind the placed ones of its group.
std::pair<int, int> rank_of(const protocol::ToolEntry& e, protocol::CataloguePlace place) {
  // place is a by-value copy, so moving the entry to the Media group changes its rank here and
  // nothing in the table.
  if (place.group == OfferGroup::Runtime && e.traits.kind == ToolKind::Media) place.group = OfferGroup::Media;
  // Pairs compare by group first, then by order. An order of 0 or less becomes INT_MAX, so orders
  // 0, 2, 1 within one group come out as 1, 2, 0.
  return {static_cast<int>(place.group), place.order > 0 ? place.order : INT_MAX};
}

std::vector<Offer> offers(const protocol::ToolTable& table) {
  struct Ranked {
    std::pair<int, int> rank;
    Offer offer;
  };
  std::vector<Ranked> all;
  // The table's entries are collected before those of the sources; the stable sort below turns
  // this into precedence at equal rank.
  for (const auto* e : table.entries())
    if (!e->schema.is_null()) all.push_back({rank_of(*e, e->place), {e->schema, e->traits}});
  // Braced initialisers run left to right, so rank_of has read the traits before they are moved
  // out of the entry.
  for (const auto& o : table.offers())
    for (auto& e : o.source())
      if (!e.schema.is_null()) all.push_back({rank_of(e, o.place), {std::move(e.schema), std::move(e.traits)}});
  // The sort must be stable and must come before the duplicate check: the lower rank wins a name,
  // and at equal rank the table's entry beats one from a source.
  std::stable_sort(all.begin(), all.end(), [](const Ranked& a, const Ranked& b) { return a.rank < b.rank; });
  // The model cannot tell two tools of one name apart: the first entry wins, so a
  // plugin or custom tool never shadows a built-in. The macOS tools go on this platform.
  std::set<std::string> macos;
  // A full pass of its own, since a macOS-only name also removes entries of that name without the
  // trait, even those that rank earlier.
  for (const auto& r : all)
    if (r.offer.traits.macos_only) macos.insert(name_of(r.offer.schema));
  std::vector<Offer> out;
  std::set<std::string> seen;
  for (auto& r : all) {
    std::string n = name_of(r.offer.schema);
    if (macos.contains(n)) continue;
    // Nameless entries are exempt from the duplicate check; otherwise the second one would be
    // dropped as a repeat of "".
    if (!n.empty() && !seen.insert(n).second) continue;
    out.push_back(std::move(r.offer));
  }
  return out;
}

}  // namespace

// Covers the table's entries alone, while ask_mode_tool_schemas also includes what the offer
// sources give, so the two can differ.
std::vector<std::string> ask_mode_tool_names(const protocol::ToolTable& table) {
  return names_where(table, [](const ToolTraits& t) { return t.ask_mode; });
}
std::vector<std::string> code_change_tool_names(const protocol::ToolTable& table) {
  return names_where(table, [](const ToolTraits& t) { return t.code_change; });
}
std::vector<std::string> orchestration_tool_names(const protocol::ToolTable& table) {
  return names_where(table, [](const ToolTraits& t) { return t.kind == ToolKind::Control; });
}

json get_tool_schemas(const protocol::ToolTable& table) {
  json out = json::array();
  for (auto& o : offers(table)) out.push_back(std::move(o.schema));
  return out;
}

json ask_mode_tool_schemas(const protocol::ToolTable& table) {
  json out = json::array();
  for (auto& o : offers(table))
    if (o.traits.ask_mode) out.push_back(std::move(o.schema));
  return out;
}

json tool_schemas_allowed(const std::optional<std::string>& tools_deny, const protocol::ToolTable& table) {
  auto deny = deny_list(tools_deny);
  json out = json::array();
  // Control is tested first, so a deny list that names such a tool has no effect on it. The !deny
  // test must stand before deny->contains, which needs a value.
  for (auto& o : offers(table))
    if (o.traits.kind == ToolKind::Control || !deny || !deny->contains(name_of(o.schema)))
      out.push_back(std::move(o.schema));
  return out;
}

// The result keeps catalogue order, not the order of names, and a name that is not offered is
// passed over silently. Unlike in tool_schemas_allowed, a Control tool has no exemption here: the
// deny list removes it too.
json tool_schemas_filtered(const std::vector<std::string>& names, const std::optional<std::string>& tools_deny,
                           const protocol::ToolTable& table) {
  auto deny = deny_list(tools_deny);
  json out = json::array();
  for (auto& e : get_tool_schemas(table)) {
    std::string n = name_of(e);
    if (in(names, n) && !(deny && deny->contains(n))) out.push_back(std::move(e));
  }
  return out;
}

void register_commands(ipc::Dispatcher& d, std::shared_ptr<const protocol::ToolTable> offered) {
  // The handler holds its own share of the table, which keeps it alive as long as the command is
  // registered.
  d.sync("get_tool_schemas", [offered = std::move(offered)](ipc::Call&) -> Result<ojson> {
    return to_ordered(get_tool_schemas(*offered));
  });
}

// A value that is not an array, null included, gives an empty set. An entry without a string name
// adds nothing, whereas name_of would yield "" for it.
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
