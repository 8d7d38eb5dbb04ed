/*
 * Builds mutation groups with time-based ids, parks them per task until they are taken or
 * discarded, and picks the created or modified files out of change records. Stashing moves a group
 * in and taking moves it out, so a second take for the same task finds nothing. The pickers share
 * no state with the stash.
 */
#include "sandbox/mutation_groups.hpp"

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>

#include "core/clock.hpp"

namespace varnel::sandbox {
namespace {

struct Stash {
  std::mutex mu;
  // The transparent comparator lets find take a string_view without building a string.
  std::map<std::string, MutationGroup, std::less<>> groups;
};

Stash& stash() {
  static Stash s;
  return s;
}

std::uint64_t next_group_stamp() {
  static std::atomic<std::uint64_t> last{0};
  auto since = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before 1970 counts below zero, which the unsigned cast would wrap into a huge
  // stamp.
  auto ns = since.count() < 0
                ? 0
                : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since).count());
  // Two groups made within one clock tick still get distinct, increasing ids.
  return clock::increasing_stamp(last, ns);
}

}  // namespace

MutationGroup new_mutation_group(std::string_view tool_name, std::optional<std::string> task_id) {
  MutationGroup g;
  g.id = "mgr_" + std::to_string(next_group_stamp());
  g.tool_name = std::string(tool_name);
  g.task_id = std::move(task_id);
  return g;
}

void stash_patch_outcome(std::string_view task_id, MutationGroup group) {
  if (task_id.empty()) return;
  auto& s = stash();
  std::lock_guard lk(s.mu);
  s.groups.insert_or_assign(std::string(task_id), std::move(group));
}

std::optional<MutationGroup> take_patch_outcome(std::string_view task_id) {
  if (task_id.empty()) return std::nullopt;
  auto& s = stash();
  std::lock_guard lk(s.mu);
  auto it = s.groups.find(task_id);
  if (it == s.groups.end()) return std::nullopt;
  // Moved out before the erase, which destroys the node it refers to.
  MutationGroup g = std::move(it->second);
  s.groups.erase(it);
  return g;
}

void discard_patch_outcome(std::string_view task_id) {
  auto& s = stash();
  std::lock_guard lk(s.mu);
  if (auto it = s.groups.find(task_id); it != s.groups.end()) s.groups.erase(it);
}

bool is_written_kind(std::string_view kind) { return kind == "created" || kind == "modified"; }

std::vector<std::string> written_file_paths(std::span<const FileChange> changes) {
  std::vector<std::string> out;
  for (const auto& c : changes)
    if (is_written_kind(c.kind)) out.push_back(c.path);
  return out;
}

// The pointers lead into the caller's storage and dangle once it is freed or reallocated.
std::vector<const FileChange*> written_file_changes(std::span<const FileChange> changes) {
  std::vector<const FileChange*> out;
  for (const auto& c : changes)
    if (is_written_kind(c.kind)) out.push_back(&c);
  return out;
}

std::vector<const FileChange*> written_file_changes_rev(std::span<const FileChange> changes, std::size_t limit) {
  std::vector<const FileChange*> out;
  // The limit counts matches, not records visited: created, read, modified with limit 2 gives
  // modified, then created.
  for (auto it = changes.rbegin(); it != changes.rend() && out.size() < limit; ++it)
    if (is_written_kind(it->kind)) out.push_back(&*it);
  return out;
}

}  // namespace varnel::sandbox
