#include "tooldefs/definitions.hpp"

#include <algorithm>
#include <stdexcept>

#include "tooldefs/definition_order.hpp"

namespace varnel::tooldefs {

namespace {

using protocol::Condense;
using protocol::Evidence;
using protocol::Focus;
using protocol::Reference;
using protocol::Retrospective;
using protocol::TimeClass;
using protocol::ToolKind;

[[noreturn]] void bad(std::string_view name, const std::string& what) {
  throw std::logic_error("tool definition " + std::string(name) + ": " + what);
}

Reference reference_of(std::string_view name, const std::string& v) {
  if (v == "search") return Reference::Search;
  if (v == "page") return Reference::Page;
  bad(name, "unknown reference kind " + v);
}

Focus focus_of(std::string_view name, const std::string& v) {
  if (v == "read") return Focus::Read;
  if (v == "terminal") return Focus::Terminal;
  if (v == "written") return Focus::Written;
  bad(name, "unknown focus " + v);
}

Retrospective retrospective_of(std::string_view name, const std::string& v) {
  if (v == "recon") return Retrospective::Recon;
  if (v == "change") return Retrospective::Change;
  if (v == "step") return Retrospective::Step;
  bad(name, "unknown retrospective role " + v);
}

ToolKind kind_of(std::string_view name, const std::string& v) {
  if (v == "builtin") return ToolKind::Builtin;
  if (v == "control") return ToolKind::Control;
  if (v == "media") return ToolKind::Media;
  bad(name, "unknown kind " + v);
}

TimeClass time_class_of(std::string_view name, const std::string& v) {
  if (v == "other") return TimeClass::Other;
  if (v == "read_only") return TimeClass::ReadOnly;
  if (v == "shell") return TimeClass::Shell;
  if (v == "language_server") return TimeClass::LanguageServer;
  if (v == "image") return TimeClass::Image;
  if (v == "video") return TimeClass::Video;
  bad(name, "unknown time class " + v);
}

Condense condense_of(std::string_view name, const std::string& v) {
  if (v == "lines") return Condense::Lines;
  if (v == "shell_ends") return Condense::ShellEnds;
  if (v == "listing") return Condense::Listing;
  if (v == "web_page") return Condense::WebPage;
  bad(name, "unknown condense rule " + v);
}

Evidence evidence_of(std::string_view name, const std::string& v) {
  if (v == "database") return Evidence::Database;
  if (v == "network") return Evidence::Network;
  if (v == "page") return Evidence::Page;
  if (v == "api") return Evidence::Api;
  bad(name, "unknown evidence kind " + v);
}

protocol::ToolTraits traits_of(std::string_view name, const json& j) {
  protocol::ToolTraits t;
  if (!j.is_object()) bad(name, "traits is not an object");
  for (auto it = j.begin(); it != j.end(); ++it) {
    const std::string& k = it.key();
    const json& v = it.value();
    if (k == "kind") t.kind = kind_of(name, v.get<std::string>());
    else if (k == "read_only") t.read_only = v.get<bool>();
    else if (k == "mutates_files") t.mutates_files = v.get<bool>();
    else if (k == "ask_mode") t.ask_mode = v.get<bool>();
    else if (k == "code_change") t.code_change = v.get<bool>();
    else if (k == "macos_only") t.macos_only = v.get<bool>();
    else if (k == "time_class") t.time_class = time_class_of(name, v.get<std::string>());
    else if (k == "path_args") t.path_args = v.get<std::vector<std::string>>();
    else if (k == "creates_files") t.creates_files = v.get<bool>();
    else if (k == "edits_text") t.edits_text = v.get<bool>();
    else if (k == "patch_paths") t.patch_paths = v.get<bool>();
    else if (k == "marks_read") t.marks_read = v.get<bool>();
    else if (k == "command_arg") t.command_arg = v.get<std::string>();
    else if (k == "required_arg") t.required_arg = v.get<std::string>();
    else if (k == "condense") t.condense = condense_of(name, v.get<std::string>());
    else if (k == "evidence") t.evidence = evidence_of(name, v.get<std::string>());
    else if (k == "reference") t.reference = reference_of(name, v.get<std::string>());
    else if (k == "focus") t.focus = focus_of(name, v.get<std::string>());
    else if (k == "query_guard") t.query_guard = v.get<bool>();
    else if (k == "chunked_body") t.chunked_body = v.get<bool>();
    else if (k == "media_output") t.media_output = v.get<bool>();
    else if (k == "plans_tree") t.plans_tree = v.get<bool>();
    else if (k == "delegates") t.delegates = v.get<bool>();
    else if (k == "ends_task") t.ends_task = v.get<bool>();
    else if (k == "proposes_flow") t.proposes_flow = v.get<bool>();
    else if (k == "shows_workspace") t.shows_workspace = v.get<bool>();
    else if (k == "retrospective") t.retrospective = retrospective_of(name, v.get<std::string>());
    else if (k == "flow_skip") t.flow_skip = v.get<bool>();
    else if (k == "repair_hint") {
      t.repair_hint = v.get<int>();
      if (t.repair_hint < 1) bad(name, "repair_hint is a place from 1");
    }
    else if (k == "phases") {
      for (const auto& p : v.get<std::vector<std::string>>()) {
        if (p == "memory") t.memory_phase = true;
        else if (p == "cleanup") t.cleanup_phase = true;
        else bad(name, "unknown phase " + p);
      }
    }
    else if (k == "summary") {
      t.summary_args = v.at("args").get<std::vector<std::string>>();
      t.summary_width = v.at("width").get<std::size_t>();
      t.summary_label = v.value("label", false);
    }
    else bad(name, "unknown trait " + k);
  }
  return t;
}

// The definition's place when "order" is one (a whole number from 1), 0 otherwise:
// definition_order tells a place that is no place from none.
int valid_order(const json& j) {
  auto it = j.find("order");
  return it != j.end() && it->is_number_integer() && it->get<int>() >= 1 ? it->get<int>() : 0;
}

}  // namespace

protocol::ToolEntry parse_definition(std::string_view name, std::string_view text) {
  const json j = json::parse(text);
  protocol::ToolEntry e;
  e.name = std::string(name);
  e.schema = j.at("schema");
  if (e.schema["function"]["name"] != e.name) bad(name, "its schema names another tool");
  e.traits = traits_of(name, j.at("traits"));
  for (auto it = j.begin(); it != j.end(); ++it)
    if (it.key() != "schema" && it.key() != "traits" && it.key() != "order") bad(name, "unknown member " + it.key());
  e.place.order = valid_order(j);
  return e;
}

protocol::ToolEntry parse_row_offered_definition(std::string_view name, std::string_view text) {
  const json j = json::parse(text);
  protocol::ToolEntry e;
  e.name = std::string(name);
  e.traits = traits_of(name, j.at("traits"));
  for (auto it = j.begin(); it != j.end(); ++it)
    if (it.key() != "traits" && it.key() != "order") bad(name, "unknown member " + it.key());
  e.place.order = valid_order(j);
  return e;
}

int definition_order(std::string_view name, std::string_view text) {
  const json j = json::parse(text);
  auto it = j.find("order");
  if (it == j.end()) return 0;
  if (!it->is_number_integer() || it->get<int>() < 1) bad(name, "order is a place from 1");
  return it->get<int>();
}

std::vector<protocol::ToolEntry> placed_definitions(std::span<const EmbeddedText> files, protocol::OfferGroup group,
                                                    const char* what, ParseDefinition parse) {
  std::vector<std::pair<int, protocol::ToolEntry>> placed;
  for (const auto& f : files) {
    auto e = parse(f.name, f.text);
    // Parsed again only where the parse found no place, to tell why.
    const int order = e.place.order ? e.place.order : definition_order(f.name, f.text);
    if (order == 0) throw std::logic_error(std::string(what) + " without a catalogue order: " + std::string(f.name));
    placed.emplace_back(order, std::move(e));
  }
  std::stable_sort(placed.begin(), placed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<protocol::ToolEntry> out;
  int last = 0;
  for (auto& [order, e] : placed) {
    if (order == last) throw std::logic_error(std::string("two ") + what + "s at one catalogue place: " + e.name);
    last = order;
    e.place = {group, order};
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace varnel::tooldefs
