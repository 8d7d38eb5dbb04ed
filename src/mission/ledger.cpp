/*
 * Keeps a turn's evidence list bounded, and writes and reads task ledgers as JSON. Recording first
 * looks for an entry to refresh, and otherwise appends one and, past the cap, evicts the weakest.
 * Writing and loading build the file name through the same helper, so a ledger is found again
 * under the id it was saved with. Loading is all or nothing: one malformed known field or entry
 * yields no ledger.
 */
#include "mission/ledger.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/log.hpp"
#include "core/utf8.hpp"
#include "core/json_depth.hpp"
#include "platform/workspace_files.hpp"

namespace varnel::mission {
namespace {

// Weighs confidence at 0.6 and recency at 0.4, then cuts a resolved entry to 30 percent. With
// scale 10, an open entry of confidence 0.5 from iteration 5 scores 0.3 + 0.2 = 0.5, while a
// resolved one of confidence 0.9 from iteration 10 scores 0.94 * 0.3 = 0.282 and goes first.
float eviction_score(const EvidenceEntry& e, float scale) {
  const float w = e.status == "resolved" ? 0.3f : 1.0f;
  return (0.6f * e.confidence + 0.4f * static_cast<float>(e.at_iter) / scale) * w;
}

// Gives 7 for "E007". An id of another shape gives 0, which cannot raise the maximum that
// numbering starts from.
std::uint64_t id_number(const std::string& id) {
  if (id.size() < 2 || id[0] != 'E') return 0;
  std::uint64_t n = 0;
  for (std::size_t i = 1; i < id.size(); ++i) {
    if (id[i] < '0' || id[i] > '9') return 0;
    n = n * 10 + static_cast<std::uint64_t>(id[i] - '0');
  }
  return n;
}

// The result says whether reading may go on. A missing optional key passes and leaves out
// untouched, but a key of the wrong type fails even when optional.
template <class T>
bool take(const json& obj, const char* key, T& out, bool required) {
  auto it = obj.find(key);
  if (it == obj.end()) return !required;
  try {
    out = it->get<T>();
    return true;
  } catch (const json::exception&) {
    return false;
  }
}

// Ledgers of earlier versions wrote "iteration" for at_iter, left out source_call and
// signal, and wrote an absent architecture note as null; those files still read.
bool read_evidence(const json& x, EvidenceEntry& e) {
  if (!x.is_object()) return false;
  // An entry with both keys is read as a current one, and must then carry source_call and signal.
  const bool legacy = !x.contains("at_iter") && x.contains("iteration");
  return take(x, "id", e.id, true) && take(x, "source_tool", e.source_tool, true) &&
         take(x, "source_call", e.source_call, !legacy) && take(x, "signal", e.signal, !legacy) &&
         take(x, "summary", e.summary, true) && take(x, "confidence", e.confidence, true) &&
         take(x, legacy ? "iteration" : "at_iter", e.at_iter, true) && take(x, "status", e.status, true);
}

}  // namespace

void record_evidence(std::vector<EvidenceEntry>& list, std::string_view source_tool, std::string_view source_call,
                     std::string_view signal, std::string_view summary, float confidence, std::uint32_t at_iter) {
  const std::string cut(utf8::take(summary, 200));
  for (auto& e : list) {
    // The call id is not part of the match, so a repeat from a later call updates the entry in
    // place and keeps its id.
    if (e.source_tool != source_tool || e.signal != signal) continue;
    e.source_call = source_call;
    e.summary = cut;
    e.confidence = confidence;
    e.at_iter = at_iter;
    // Fresh evidence reopens a resolved entry, which also restores its full weight in eviction.
    if (e.status == "resolved") e.status = "open";
    return;
  }
  // Numbering by the highest id present: a count-based number would repeat once the
  // cap starts removing entries.
  std::uint64_t top = 0;
  for (const auto& e : list) top = std::max(top, id_number(e.id));
  // Taken before the append: with 30 entries the new one makes 31, and a single removal brings the
  // list back to 30.
  const bool at_cap = list.size() >= kEvidenceCap;
  list.push_back({fmt::format("E{:03}", top + 1), std::string(source_tool), std::string(source_call),
                  std::string(signal), cut, confidence, at_iter, "open"});
  if (!at_cap) return;
  std::uint32_t m = 0;
  for (const auto& e : list) m = std::max(m, e.at_iter);
  // When each entry is from iteration 0, a scale of 1 avoids dividing by zero.
  const float scale = m == 0 ? 1.0f : static_cast<float>(m);
  std::size_t lowest = 0;
  // The new entry competes too. On a tie the earlier one is removed, as the comparison is strict.
  for (std::size_t i = 1; i < list.size(); ++i)
    if (eviction_score(list[i], scale) < eviction_score(list[lowest], scale)) lowest = i;
  list.erase(list.begin() + static_cast<std::ptrdiff_t>(lowest));
}

namespace {

// ".varnel/ledger/<task>.json" beneath the workspace.
std::string task_ledger_name(std::string_view task_id) {
  // A separator in the id would otherwise name a subfolder; "a/b:c" becomes "a-b-c".
  std::string name(task_id);
  for (auto& c : name)
    if (c == '/' || c == ':' || c == '\\') c = '-';
  return fmt::format(".varnel/ledger/{}.json", name);
}

}  // namespace

std::string task_ledger_path(std::string_view workspace, std::string_view task_id) {
  return fmt::format("{}/{}", workspace, task_ledger_name(task_id));
}

void serialize_task_ledger(const TaskLedger& ledger) {
  // Serves the log line; the write takes the workspace and the relative name separately.
  const auto path = task_ledger_path(ledger.workspace, ledger.task_id);
  // Text that is not valid UTF-8 is written with replacement characters rather than lost.
  auto done = platform::write_workspace_file(ledger.workspace, task_ledger_name(ledger.task_id),
                                             ojson(ledger).dump(2, ' ', false, ojson::error_handler_t::replace));
  if (!done) {
    log::error("[VR-Ledger] ⚠️ Failed to write ledger: {}", done.error());
    return;
  }
  log::error("[VR-Ledger] 📒 Wrote task ledger {}", path);
}

std::optional<TaskLedger> load_task_ledger(std::string_view workspace, std::string_view task_id) {
  auto read = platform::read_workspace_file(std::string(workspace), task_ledger_name(task_id));
  if (!read || !*read) return std::nullopt;
  json j = parse_json(**read, false);
  // Must come before the reads below, since j.value throws on anything but an object.
  if (!j.is_object()) return std::nullopt;
  TaskLedger l;
  // The first five fields are required and the lists may be absent. A null note is accepted before
  // take sees it, because take would refuse null for a string.
  bool ok =
      take(j, "task_id", l.task_id, true) && take(j, "workspace", l.workspace, true) && take(j, "goal", l.goal, true) &&
      take(j, "result", l.result, true) && take(j, "created_at", l.created_at, true) &&
      take(j, "failed_directions", l.failed_directions, false) &&
      take(j, "regression_checks", l.regression_checks, false) && take(j, "reusable_rules", l.reusable_rules, false) &&
      (j.value("architecture_note", json()).is_null() || take(j, "architecture_note", l.architecture_note, false));
  if (!ok) return std::nullopt;
  // An absent key leaves the list empty, but a value that is not an array, null included, refuses
  // the whole ledger.
  if (auto d = j.find("decisions"); d != j.end()) {
    if (!d->is_array()) return std::nullopt;
    for (const auto& x : *d) {
      LedgerDecision dec;
      if (!x.is_object() || !take(x, "label", dec.label, true) || !take(x, "chosen", dec.chosen, false) ||
          !take(x, "rationale", dec.rationale, false))
        return std::nullopt;
      l.decisions.push_back(std::move(dec));
    }
  }
  if (auto ev = j.find("evidence"); ev != j.end()) {
    if (!ev->is_array()) return std::nullopt;
    for (const auto& x : *ev) {
      EvidenceEntry e;
      if (!read_evidence(x, e)) return std::nullopt;
      l.evidence.push_back(std::move(e));
    }
  }
  return l;
}

}  // namespace varnel::mission
