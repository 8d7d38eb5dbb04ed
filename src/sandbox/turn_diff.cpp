/*
 * Keeps receipts of file changes per scope until they are rendered as text.
 * record_mutation_receipt turns each entry of a group into a bounded line diff and appends it to
 * the scope; render_turn_diff removes the scope and formats what it held, so a second render finds
 * nothing unless more was recorded. Both reach the one map through store() and hold its mutex
 * while they touch it.
 */
#include "sandbox/turn_diff.hpp"

#include <fmt/format.h>

#include <map>
#include <mutex>
#include <vector>

namespace varnel::sandbox {
namespace {

// Caps whole_file_diff only; update_diff is stopped by bytes alone.
constexpr std::size_t kMaxLines = 80;
constexpr std::size_t kDiffBytes = 2500;
// Tested after each whole receipt, so the text can pass it by part of one receipt before the rest
// are dropped.
constexpr std::size_t kRenderBytes = 8000;

struct MutationReceipt {
  std::string path;
  std::string kind;
  std::string group_id;
  std::string tool;
  std::string diff;
};

struct TurnDiffEntry {
  std::uint32_t turn = 0;
  std::vector<MutationReceipt> receipts;
};

struct Store {
  std::mutex mu;
  std::map<std::string, TurnDiffEntry, std::less<>> scopes;
};

Store& store() {
  static Store s;
  return s;
}

// The views point into `text`, which must outlive them. A final line feed adds no empty line:
// "a\nb\n" gives "a" and "b".
std::vector<std::string_view> lines_of(std::string_view text, bool drop_cr) {
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (drop_cr && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return out;
}

// Appends "<sign><line>\n"; false once the diff has reached its size limit (the marker is written).
bool add_line(std::string& diff, char sign, std::string_view line) {
  diff += sign;
  diff += line;
  diff += '\n';
  // Tested once the line is in, so a long line is kept whole and can carry the diff past the
  // limit.
  if (diff.size() < kDiffBytes) return true;
  diff += sign;
  diff += "…\n";
  return false;
}

std::string display_name(std::string_view path) {
  auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string whole_file_diff(const std::string& name, char sign, std::string_view text) {
  std::string diff = fmt::format("{} {}\n", sign == '+' ? "+++" : "---", name);
  auto lines = lines_of(text, true);
  for (std::size_t i = 0; i < lines.size() && i < kMaxLines; ++i)
    if (!add_line(diff, sign, lines[i])) break;
  return diff;
}

// Strips the lines both texts share at the start and the end and shows all between as one hunk.
// Before "a\nb\nc" and after "a\nx\ny\nc" give n = 1, o = 2, m = 3: "@@ -2,1 +2,2 @@", then -b,
// +x, +y. Carriage returns stay in the lines, so a change from "\r\n" to "\n" still shows.
std::string update_diff(const std::string& name, std::string_view before, std::string_view after) {
  auto old_lines = lines_of(before, false);
  auto new_lines = lines_of(after, false);
  std::size_t n = 0;
  while (n < old_lines.size() && n < new_lines.size() && old_lines[n] == new_lines[n]) ++n;
  // Stopping at n keeps the shared end from overlapping the shared start: "a\na" cut to "a" counts
  // as one removed line.
  std::size_t o = old_lines.size(), m = new_lines.size();
  while (o > n && m > n && old_lines[o - 1] == new_lines[m - 1]) --o, --m;
  std::string diff = fmt::format("--- {}\n+++ {}\n@@ -{},{} +{},{} @@\n", name, name, n + 1, o - n, n + 1, m - n);
  for (std::size_t i = n; i < o; ++i)
    if (!add_line(diff, '-', old_lines[i])) return diff;
  for (std::size_t i = n; i < m; ++i)
    if (!add_line(diff, '+', new_lines[i])) return diff;
  return diff;
}

}  // namespace

std::string delegation_scope(std::string_view task_id) { return fmt::format("{}::deleg", task_id); }

void record_mutation_receipt(std::string_view scope, std::uint32_t turn, const MutationGroup& outcome) {
  if (scope.empty()) return;
  auto& s = store();
  std::lock_guard lk(s.mu);
  auto it = s.scopes.find(scope);
  if (it == s.scopes.end()) it = s.scopes.emplace(std::string(scope), TurnDiffEntry{turn, {}}).first;
  auto& entry = it->second;
  // With receipts of turn 3 held, turn 0 adds to them and leaves the 3, while turn 4 drops them,
  // even when the outcome has no entries.
  if (turn != 0 && turn != entry.turn) {
    entry.receipts.clear();
    entry.turn = turn;
  } else if (entry.receipts.empty()) {
    entry.turn = turn;
  }
  for (const auto& e : outcome.entries) {
    const std::string name = display_name(e.path);
    std::string diff;
    if (e.action == "add")
      diff = whole_file_diff(name, '+', e.new_content.value_or(""));
    else if (e.action == "delete")
      diff = whole_file_diff(name, '-', e.original_content.value_or(""));
    else
      diff = update_diff(name, e.original_content.value_or(""), e.new_content.value_or(""));
    // Any action but add and delete is recorded as an update, matching the diff chosen above.
    const std::string kind = e.action == "add" || e.action == "delete" ? e.action : "update";
    entry.receipts.push_back({e.path, kind, outcome.id, outcome.tool_name, std::move(diff)});
  }
}

std::optional<std::string> render_turn_diff(std::string_view scope) {
  TurnDiffEntry entry;
  {
    auto& s = store();
    std::lock_guard lk(s.mu);
    auto it = s.scopes.find(scope);
    if (it == s.scopes.end()) return std::nullopt;
    // Moved out before the erase destroys the entry; the formatting below then runs without the
    // lock.
    entry = std::move(it->second);
    s.scopes.erase(it);
  }
  if (entry.receipts.empty()) return std::nullopt;
  std::string text = fmt::format("Turn {} attributed file changes (from mutation receipts only):\n", entry.turn);
  for (const auto& r : entry.receipts) {
    text += fmt::format("\n--- {} ({}) group={} tool={}\n", r.path, r.kind, r.group_id, r.tool);
    if (!r.diff.empty()) {
      text += r.diff;
      if (text.back() != '\n') text += '\n';
    }
    if (text.size() > kRenderBytes) {
      text += "\n…(turn diff truncated)\n";
      break;
    }
  }
  return text;
}

}  // namespace varnel::sandbox
