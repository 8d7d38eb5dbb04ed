/*
 * Turns the embedded definition texts into one table of entries and answers lookups by name or by
 * trait from it. The texts are gathered and ordered once, parsed into the table once, and then
 * walked again to work out the catalogue order from the place each entry carries. The table's own
 * order follows the texts, not the catalogue, and the trait searches go by it. A bad definition
 * throws on the first use that meets it.
 */
#include "tools/definitions.hpp"

#include <algorithm>
#include <stdexcept>

#include "lsp/schema_files.hpp"
#include "tooldefs/definition_order.hpp"
#include "tooldefs/definitions.hpp"
#include "tools/schema_files.hpp"

namespace varnel::tools {

namespace {

using tooldefs::EmbeddedText;

[[noreturn]] void bad_definition(std::string_view name, const std::string& what) {
  throw std::logic_error("tool definition " + std::string(name) + ": " + what);
}

// As one folder would hold them: the control entries first, then the rest by file name.
const std::vector<EmbeddedText>& definition_texts() {
  static const std::vector<EmbeddedText> texts = [] {
    std::vector<EmbeddedText> rest;
    for (auto files : {generated::definition_files(), lsp::generated::definition_files()})
      rest.insert(rest.end(), files.begin(), files.end());
    // Sorted across both folders together, so which folder holds a file has no effect on its
    // position. The control files are left out of the sort and keep the order they are embedded
    // in.
    std::sort(rest.begin(), rest.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    std::vector<EmbeddedText> all(generated::control_files().begin(), generated::control_files().end());
    all.insert(all.end(), rest.begin(), rest.end());
    return all;
  }();
  return texts;
}

std::shared_ptr<const protocol::ToolTable> build_definitions() {
  auto table = std::make_shared<protocol::ToolTable>();
  for (const auto& f : definition_texts()) {
    protocol::ToolEntry e = tooldefs::parse_definition(f.name, f.text);
    // Parsed again only where the parse found no place, to tell why.
    e.place = {protocol::OfferGroup::Builtin,
               e.place.order ? e.place.order : tooldefs::definition_order(f.name, f.text)};
    if (!table->add(std::move(e))) bad_definition(f.name, "defined twice");
  }
  return table;
}

}  // namespace

std::shared_ptr<const protocol::ToolTable> definitions_shared() {
  static const std::shared_ptr<const protocol::ToolTable> table = build_definitions();
  return table;
}

const protocol::ToolTable& definitions() { return *definitions_shared(); }

// Places need not be consecutive: 1, 2, 5 passes, but a zero or a repeated place throws.
const std::vector<std::string>& catalogue_order() {
  static const std::vector<std::string> order = [] {
    // Each file's "order" is its place, whichever folder holds it.
    std::vector<std::pair<int, std::string>> placed;
    for (const auto& f : definition_texts()) {
      const int order = definitions().find(f.name)->place.order;
      if (order == 0) bad_definition(f.name, "no catalogue order");
      placed.emplace_back(order, std::string(f.name));
    }
    // Pairs sort by place and then by name, which puts two tools with the same place side by side
    // for the check below.
    std::sort(placed.begin(), placed.end());
    std::vector<std::string> v;
    for (auto& [order, name] : placed) {
      // v.size() - 1 is the index of the previous pair. With (3, a) and (3, b), v holds only a
      // when b is reached, placed[0] also has 3, and the error names b at the place of a.
      if (!v.empty() && placed[v.size() - 1].first == order)
        bad_definition(name, "at the catalogue place of " + v.back());
      v.push_back(std::move(name));
    }
    return v;
  }();
  return order;
}

const protocol::ToolEntry* builtin(std::string_view name) { return definitions().find(name); }

const protocol::ToolTraits* builtin_traits(std::string_view name) {
  const auto* e = builtin(name);
  return e ? &e->traits : nullptr;
}

std::vector<const protocol::ToolEntry*> builtins_where(const TraitTest& test) {
  std::vector<const protocol::ToolEntry*> out;
  for (const auto* e : definitions().entries())
    if (test(e->traits)) out.push_back(e);
  return out;
}

// The returned reference points into the process table, so it stays valid after the call.
const std::string& builtin_name_where(const TraitTest& test) {
  if (const auto* e = protocol::find_where(definitions(), test)) return e->name;
  throw std::logic_error("no built-in tool has the trait asked for");
}

}  // namespace varnel::tools
