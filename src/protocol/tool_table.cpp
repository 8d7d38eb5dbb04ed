/*
 * Keeps tool entries in tables that chain to a parent, and converts between tool outcomes and
 * text. A lookup tries exact names up the whole chain before any prefix, while listings put the
 * parent's entries first. Entries sit behind unique_ptr, so the raw pointers in the name index and
 * those handed to callers stay put when a vector grows. Each table guards its own lists with its
 * mutex and calls its parent with that mutex released, so a lookup holds one lock at a time.
 */
#include <mutex>

#include "protocol/tool_entry.hpp"

namespace varnel::protocol {

std::string_view status_name(ToolStatus s) {
  switch (s) {
    case ToolStatus::Ok:
      return "ok";
    case ToolStatus::Error:
      return "error";
    case ToolStatus::Blocked:
      return "blocked";
    case ToolStatus::Denied:
      return "denied";
    case ToolStatus::TimedOut:
      return "timed_out";
    case ToolStatus::Cancelled:
      return "cancelled";
    case ToolStatus::NotRun:
      return "not_run";
  }
  // Reached only by a value outside the enumerators, such as one cast from an integer.
  return "error";
}

// Only the start of the text counts, and case matters: "Error: no file" is an Error, while "Build
// Error: x" is Ok. The marker stays in the text.
ToolOutcome outcome_of_text(std::string text) {
  if (text.starts_with("Error:")) return ToolOutcome::error(std::move(text));
  if (text.starts_with("BLOCKED")) return ToolOutcome::blocked(std::move(text));
  return ToolOutcome::success(std::move(text));
}

namespace {
bool has(std::string_view text, std::string_view word) { return text.find(word) != std::string_view::npos; }
}  // namespace

bool reports_failed_check(std::string_view text) { return has(text, "verification failed"); }

bool reports_failed_build(std::string_view text) {
  // The two fragments are looked for separately, so any count between them matches: "failed 3
  // times" holds both "failed " and " times".
  return has(text, "Sandbox build/test failed") || (has(text, "failed ") && has(text, " times"));
}

bool shows_refusal_or_failed_check(std::string_view text) {
  return has(text, "BLOCKED") || has(text, "verification failed") || has(text, "Sandbox build/test failed");
}

bool ToolTable::add(ToolEntry entry) {
  if (parent_ && parent_->find_named(entry.name)) return false;
  std::unique_lock lock(mu_);
  if (by_name_.contains(entry.name)) return false;
  auto owned = std::make_unique<ToolEntry>(std::move(entry));
  by_name_.emplace(owned->name, owned.get());
  order_.push_back(std::move(owned));
  return true;
}

// Fills in the handler of a definition that a parent holds without one. Schema and traits must
// equal the definition's, so what callers read from it still holds; a second supply of the same
// name is refused by the index check.
bool ToolTable::supply(ToolEntry entry) {
  const ToolEntry* held = parent_ ? parent_->find_named(entry.name) : nullptr;
  if (!held || held->handler || !entry.handler || held->schema != entry.schema || !(held->traits == entry.traits))
    return false;
  std::unique_lock lock(mu_);
  if (by_name_.contains(entry.name)) return false;
  auto owned = std::make_unique<ToolEntry>(std::move(entry));
  by_name_.emplace(owned->name, owned.get());
  // Kept apart from order_, since entries() puts it in the place of the parent's definition and
  // would otherwise list the tool twice.
  supplied_.push_back(std::move(owned));
  return true;
}

bool ToolTable::add_family(std::string prefix, ToolEntry entry) {
  std::unique_lock lock(mu_);
  for (const auto& f : families_)
    if (f.first == prefix) return false;
  entry.family = true;
  families_.emplace_back(std::move(prefix), std::make_unique<ToolEntry>(std::move(entry)));
  return true;
}

const ToolEntry* ToolTable::find(std::string_view name) const {
  if (const ToolEntry* e = find_named(name)) return e;
  return find_family(name);
}

const ToolEntry* ToolTable::definition(std::string_view name) const {
  const ToolEntry* e = find_named(name);
  if (!e || !e->handler) return e;
  // An entry with a handler was supplied over its definition, which a parent holds, or
  // added with no definition at all.
  return parent_ ? parent_->definition(name) : nullptr;
}

const ToolEntry* ToolTable::find_named(std::string_view name) const {
  {
    std::shared_lock lock(mu_);
    if (auto it = by_name_.find(std::string(name)); it != by_name_.end()) return it->second;
  }
  return parent_ ? parent_->find_named(name) : nullptr;
}

const ToolEntry* ToolTable::find_family(std::string_view name) const {
  {
    std::shared_lock lock(mu_);
    // The first registered prefix that fits wins, not the longest: with "a_" added before "a_b_",
    // the name "a_b_c" goes to "a_".
    for (const auto& f : families_)
      if (name.starts_with(f.first)) return f.second.get();
  }
  return parent_ ? parent_->find_family(name) : nullptr;
}

std::vector<const ToolEntry*> ToolTable::entries() const {
  std::vector<const ToolEntry*> out = parent_ ? parent_->entries() : std::vector<const ToolEntry*>{};
  std::shared_lock lock(mu_);
  if (!supplied_.empty())
    for (auto& e : out)
      if (auto it = by_name_.find(e->name); it != by_name_.end()) e = it->second;
  for (const auto& e : order_) out.push_back(e.get());
  return out;
}

void ToolTable::add_offers(CataloguePlace place, OfferSource source) {
  std::unique_lock lock(mu_);
  offers_.push_back({place, std::move(source)});
}

std::vector<Offers> ToolTable::offers() const {
  std::vector<Offers> out = parent_ ? parent_->offers() : std::vector<Offers>{};
  std::shared_lock lock(mu_);
  out.insert(out.end(), offers_.begin(), offers_.end());
  return out;
}

// A name the table cannot resolve gets default traits, except for the kind, which the caller
// picks.
ToolTraits traits_of(const ToolTable& table, std::string_view name, ToolKind unknown) {
  if (const ToolEntry* e = table.find(name)) return e->traits;
  ToolTraits t;
  t.kind = unknown;
  return t;
}

ToolOutcome marked_failure(ToolOutcome outcome) {
  if (outcome.status == ToolStatus::Error) outcome.text.insert(0, "Error: ");
  return outcome;
}

std::string failure_marked_text(ToolOutcome outcome) {
  if (outcome.errored() && !outcome.text.starts_with("Error")) return "Error: " + outcome.text;
  // A member is not moved implicitly on return; without std::move the text would be copied.
  return std::move(outcome.text);
}

const ToolEntry* find_where(const ToolTable& table, const std::function<bool(const ToolTraits&)>& test) {
  for (const ToolEntry* e : table.entries())
    if (!e->family && test(e->traits)) return e;
  return nullptr;
}

}  // namespace varnel::protocol
