/*
 * Turns the JSON text of tool definition files into catalogue entries, and refuses names it does
 * not know instead of skipping them. placed_definitions drives the work: it hands each file to a
 * parser, which fills the traits through the name tables and the field list, then it sorts the
 * entries by place and stamps them with their group. Mistakes found by the checks here end in
 * std::logic_error, while malformed JSON or a value of the wrong type throws the JSON library's
 * own exception. The tables are constants and nothing is kept between calls.
 */
#include "tooldefs/definitions.hpp"

#include <algorithm>
#include <stdexcept>
#include <tuple>
#include <type_traits>

#include "core/enum_names.hpp"
#include "core/fields.hpp"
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
using protocol::ToolTraits;

// Never returns, which is what lets read_trait and traits_of dereference a lookup result right
// after testing it.
[[noreturn]] void bad(std::string_view name, const std::string& what) {
  throw std::logic_error("tool definition " + std::string(name) + ": " + what);
}

// The names a definition file gives each kind of trait, and what its error calls one.
template <class E>
struct Names {
  std::string_view what;
  // A view of one of the constant tables below, so a Names owns nothing.
  std::span<const EnumName<E>> names;
};
// The strings in these tables are the file format: renaming one makes the definitions that use it
// fail as unknown, and an enum value left out of its table cannot be written in a definition at
// all.
constexpr EnumName<ToolKind> kKinds[] = {
    {"builtin", ToolKind::Builtin}, {"control", ToolKind::Control}, {"media", ToolKind::Media}};
constexpr EnumName<TimeClass> kTimeClasses[] = {
    {"other", TimeClass::Other}, {"read_only", TimeClass::ReadOnly},
    {"shell", TimeClass::Shell}, {"language_server", TimeClass::LanguageServer},
    {"image", TimeClass::Image}, {"video", TimeClass::Video}};
constexpr EnumName<Condense> kCondense[] = {{"lines", Condense::Lines},
                                            {"shell_ends", Condense::ShellEnds},
                                            {"listing", Condense::Listing},
                                            {"web_page", Condense::WebPage}};
constexpr EnumName<Evidence> kEvidence[] = {
    {"database", Evidence::Database}, {"network", Evidence::Network}, {"page", Evidence::Page}, {"api", Evidence::Api}};
constexpr EnumName<Reference> kReferences[] = {{"search", Reference::Search}, {"page", Reference::Page}};
constexpr EnumName<Focus> kFocus[] = {
    {"read", Focus::Read}, {"terminal", Focus::Terminal}, {"written", Focus::Written}};
constexpr EnumName<Retrospective> kRetrospective[] = {
    {"recon", Retrospective::Recon}, {"change", Retrospective::Change}, {"step", Retrospective::Step}};

// Overloads chosen by pointer type alone; the pointer is null and is not dereferenced. An enum
// trait added to the field list needs a table and an overload here, or read_trait will not compile
// for it.
constexpr Names<ToolKind> names_of(const ToolKind*) { return {"kind", kKinds}; }
constexpr Names<TimeClass> names_of(const TimeClass*) { return {"time class", kTimeClasses}; }
constexpr Names<Condense> names_of(const Condense*) { return {"condense rule", kCondense}; }
constexpr Names<Evidence> names_of(const Evidence*) { return {"evidence kind", kEvidence}; }
constexpr Names<Reference> names_of(const Reference*) { return {"reference kind", kReferences}; }
constexpr Names<Focus> names_of(const Focus*) { return {"focus", kFocus}; }
constexpr Names<Retrospective> names_of(const Retrospective*) { return {"retrospective role", kRetrospective}; }

// The steps a tool is kept in when a step narrows the tools.
constexpr EnumName<bool ToolTraits::*> kPhases[] = {{"memory", &ToolTraits::memory_phase},
                                                    {"cleanup", &ToolTraits::cleanup_phase}};

// The traits a definition file writes as they stand in ToolTraits; "phases" and
// "summary" have forms of their own.
constexpr auto kTraitFields = fields::record(
    "ToolTraits", fields::field("kind", &ToolTraits::kind), fields::field("read_only", &ToolTraits::read_only),
    fields::field("mutates_files", &ToolTraits::mutates_files), fields::field("ask_mode", &ToolTraits::ask_mode),
    fields::field("code_change", &ToolTraits::code_change), fields::field("macos_only", &ToolTraits::macos_only),
    fields::field("time_class", &ToolTraits::time_class), fields::field("path_args", &ToolTraits::path_args),
    fields::field("input_args", &ToolTraits::input_args), fields::field("creates_files", &ToolTraits::creates_files),
    fields::field("patch_paths", &ToolTraits::patch_paths), fields::field("patch_args", &ToolTraits::patch_args),
    fields::field("marks_read", &ToolTraits::marks_read), fields::field("command_arg", &ToolTraits::command_arg),
    fields::field("required_arg", &ToolTraits::required_arg), fields::field("condense", &ToolTraits::condense),
    fields::field("evidence", &ToolTraits::evidence), fields::field("reference", &ToolTraits::reference),
    fields::field("focus", &ToolTraits::focus), fields::field("query_guard", &ToolTraits::query_guard),
    fields::field("chunked_body", &ToolTraits::chunked_body), fields::field("media_output", &ToolTraits::media_output),
    fields::field("plans_tree", &ToolTraits::plans_tree), fields::field("delegates", &ToolTraits::delegates),
    fields::field("ends_task", &ToolTraits::ends_task), fields::field("proposes_flow", &ToolTraits::proposes_flow),
    fields::field("shows_workspace", &ToolTraits::shows_workspace),
    fields::field("retrospective", &ToolTraits::retrospective), fields::field("flow_skip", &ToolTraits::flow_skip),
    fields::field("repair_hint", &ToolTraits::repair_hint), fields::field("edits_text", &ToolTraits::edits_text));

template <class M>
void read_trait(std::string_view name, const json& v, M& m) {
  // The branch is taken at compile time because names_of has no overload for the bools, numbers
  // and lists that the other branch converts.
  if constexpr (std::is_enum_v<M>) {
    constexpr Names<M> kTable = names_of(static_cast<const M*>(nullptr));
    const auto& text = v.get_ref<const std::string&>();
    // With "time_class": "shell" the lookup gives TimeClass::Shell; with "slow" it finds nothing
    // and the error reads "unknown time class slow".
    auto value = enum_value(kTable.names, text);
    if (!value) bad(name, "unknown " + std::string(kTable.what) + " " + text);
    m = *value;
  } else {
    v.get_to(m);
  }
}

// Reads the trait `key` into `t` through the field list; false when the list has no such key.
bool read_listed_trait(std::string_view name, const std::string& key, const json& v, ToolTraits& t) {
  // Expands to one test per listed field joined by ||, so it stops at the first field named `key`.
  // The comma expression yields true once read_trait has run, whatever was read, so a trait
  // written as false still counts as found.
  return std::apply(
      [&](const auto&... f) { return ((f.name == key ? (read_trait(name, v, t.*(f.member)), true) : false) || ...); },
      kTraitFields.fields);
}

// Traits the file leaves out keep the defaults of ToolTraits. "phases" and "summary" are tested
// first because the field list does not hold them and would report them as unknown.
ToolTraits traits_of(std::string_view name, const json& j) {
  ToolTraits t;
  if (!j.is_object()) bad(name, "traits is not an object");
  for (const auto& [k, v] : j.items()) {
    if (k == "phases") {
      for (const auto& p : v.get<std::vector<std::string>>()) {
        auto phase = enum_value<bool ToolTraits::*>(kPhases, p);
        if (!phase) bad(name, "unknown phase " + p);
        // Reads as t.*(*phase): the optional gives a member pointer, and that selects the flag to
        // set. A phase listed twice just sets its flag again.
        t.** phase = true;
      }
    } else if (k == "summary") {
      // "args" and "width" are required once a summary is given, and a missing one throws from
      // at(); "label" may be absent and is then false.
      t.summary_args = v.at("args").get<std::vector<std::string>>();
      t.summary_width = v.at("width").get<std::size_t>();
      t.summary_label = v.value("label", false);
    } else if (!read_listed_trait(name, k, v, t)) {
      bad(name, "unknown trait " + k);
    } else if (k == "repair_hint" && t.repair_hint < 1) {
      // The condition before this one has already stored the value, so the range test sees what
      // the file wrote. An absent repair_hint is not tested and keeps its default.
      bad(name, "repair_hint is a place from 1");
    }
  }
  return t;
}

// The definition's place when "order" is one (a whole number from 1), 0 otherwise:
// definition_order tells a place that is no place from none.
int valid_order(const json& j) {
  // The integer test runs before the value is converted. So 3 gives 3, while 0, -1, 1.5 and "3"
  // all give 0.
  auto it = j.find("order");
  return it != j.end() && it->is_number_integer() && it->get<int>() >= 1 ? it->get<int>() : 0;
}

// The schema's function is named `name`; read without adding what it lacks.
bool names_tool(const json& schema, const std::string& name) {
  if (!schema.is_object()) return false;
  auto fn = schema.find("function");
  if (fn == schema.end() || !fn->is_object()) return false;
  auto named = fn->find("name");
  // Compared as JSON, so a name that is not a string is simply unequal and does not throw.
  return named != fn->end() && *named == name;
}

}  // namespace

// The entry takes its name from the caller, and the schema must agree with it: a file named "a"
// whose function is named "b" is refused. Unknown top-level members are looked for last, so an
// error in the traits is reported before a stray member.
protocol::ToolEntry parse_definition(std::string_view name, std::string_view text) {
  const json j = json::parse(text);
  protocol::ToolEntry e;
  e.name = std::string(name);
  e.schema = j.at("schema");
  if (!names_tool(e.schema, e.name)) bad(name, "its schema names another tool");
  e.traits = traits_of(name, j.at("traits"));
  for (auto it = j.begin(); it != j.end(); ++it)
    if (it.key() != "schema" && it.key() != "traits" && it.key() != "order") bad(name, "unknown member " + it.key());
  e.place.order = valid_order(j);
  return e;
}

// A "schema" member is refused here as unknown, because the entry must leave with its schema still
// null.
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

// The strict counterpart of valid_order: 0 means only that the member is absent, and a present but
// unusable value throws.
int definition_order(std::string_view name, std::string_view text) {
  const json j = json::parse(text);
  auto it = j.find("order");
  if (it == j.end()) return 0;
  if (!it->is_number_integer() || it->get<int>() < 1) bad(name, "order is a place from 1");
  return it->get<int>();
}

std::vector<protocol::ToolEntry> placed_definitions(std::span<const EmbeddedText> files, protocol::OfferGroup group,
                                                    const char* what, ParseDefinition parse) {
  // The place is carried beside each entry as the sort key. Files with orders 2, 1, 2 become 1, 2,
  // 2 after sorting, and the third is then refused as a duplicate.
  std::vector<std::pair<int, protocol::ToolEntry>> placed;
  for (const auto& f : files) {
    auto e = parse(f.name, f.text);
    // Parsed again only where the parse found no place, to tell why.
    const int order = e.place.order ? e.place.order : definition_order(f.name, f.text);
    // A bad "order" has already thrown inside definition_order, so 0 here means the file has none.
    if (order == 0) throw std::logic_error(std::string(what) + " without a catalogue order: " + std::string(f.name));
    placed.emplace_back(order, std::move(e));
  }
  // Sorting brings equal places together, which is why comparing neighbours below finds every
  // duplicate. Being stable, it keeps files of one place in input order, so the error names the
  // later file.
  std::stable_sort(placed.begin(), placed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<protocol::ToolEntry> out;
  // Places start at 1, so 0 cannot match the first entry.
  int last = 0;
  for (auto& [order, e] : placed) {
    if (order == last) throw std::logic_error(std::string("two ") + what + "s at one catalogue place: " + e.name);
    last = order;
    // Replaces the place set by the parser, now with the group. Gaps are kept: orders 10 and 20
    // stay 10 and 20.
    e.place = {group, order};
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace varnel::tooldefs
