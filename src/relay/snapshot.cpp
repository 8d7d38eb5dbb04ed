#include "relay/snapshot.hpp"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <vector>

#include "core/utf8.hpp"
#include "learning/trail.hpp"
#include "relay/app_access.hpp"
#include "relay/phone_replies.hpp"
#include "relay/service.hpp"
#include "store/db_state.hpp"
#include "store/relay_rows.hpp"
#include "store/vr_config.hpp"

namespace varnel::relay {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// What the walks of one snapshot may still list, and until when: a phone may name any
// folder for a task, "/" included.
struct WalkBudget {
  std::size_t left;
  Clock::time_point until;
  bool spent() const { return left == 0 || Clock::now() >= until; }
};

bool skipped_name(const std::string& name) {
  return name.starts_with(".") || name == "target" || name == "package-lock.json" || name == "node_modules";
}

// The workspace listing (each folder before its contents; linked folders listed, not
// entered), without recursion, and holding no more entries than the budget has left;
// false when it was cut short.
bool walk_task_files(const fs::path& root, WalkBudget& budget, json& out) {
  struct Item {
    fs::path path;
    bool is_dir, is_link;
  };
  std::vector<Item> pending;  // the next entry last
  bool whole = true;
  auto read_dir = [&](const fs::path& dir) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return;
    std::vector<Item> level;
    for (auto end = fs::directory_iterator(); it != end; it.increment(ec)) {
      if (ec) break;
      const auto& entry = *it;
      if (skipped_name(utf8::lossy(entry.path().filename().string()))) continue;
      if (pending.size() + level.size() >= budget.left || Clock::now() >= budget.until) {
        whole = false;
        break;
      }
      std::error_code sec;
      const bool is_dir = entry.is_directory(sec);
      level.push_back({entry.path(), is_dir, entry.is_symlink(sec)});
    }
    pending.insert(pending.end(), std::make_move_iterator(level.rbegin()), std::make_move_iterator(level.rend()));
  };
  read_dir(root);
  while (!pending.empty()) {
    if (budget.spent()) return false;
    Item item = std::move(pending.back());
    pending.pop_back();
    struct stat st {};
    const std::uint64_t size = ::stat(item.path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    auto rel = item.path.lexically_relative(root);
    out.push_back(frame_json(TaskFileEntry{utf8::lossy((rel.empty() ? item.path : rel).string()), size, item.is_dir}));
    --budget.left;
    if (item.is_dir && !item.is_link) read_dir(item.path);
  }
  return whole;
}

}  // namespace

std::optional<json> relay_handle_request(const RelayApp& app, const Timeouts& limits) {
  const auto* db = relay_db(app);
  if (!db) return std::nullopt;
  std::vector<store::RelayTaskRow> rows;
  {
    auto guard = db->lock();
    if (!guard) return std::nullopt;
    auto r = store::relay_snapshot_tasks(guard->conn());
    if (!r) return std::nullopt;
    rows = std::move(*r);
  }
  json tasks = json::array();
  WalkBudget budget{limits.walk_entries, Clock::now() + limits.walk};
  // Each folder walks with an equal share of what is left, entries and time, so a task
  // whose folder is HOME or "/" truncates only itself; what a small one leaves passes on.
  std::vector<std::optional<fs::path>> folders;
  std::size_t walks_left = 0;
  for (const auto& row : rows) {
    std::error_code ec;
    if (row.workspace_dir && !row.workspace_dir->empty() && fs::is_directory(*row.workspace_dir, ec)) {
      folders.emplace_back(*row.workspace_dir);
      ++walks_left;
    } else {
      folders.emplace_back();
    }
  }
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& row = rows[i];
    json t = row;
    {
      auto guard = db->lock();
      if (!guard) return std::nullopt;
      auto& conn = guard->conn();
      (void)learning::backfill_learning_references(conn, row.id);
      t["steps"] = store::relay_snapshot_steps(conn, row.id);
      t["messages"] = store::relay_snapshot_messages(conn, row.conversation_id);
    }
    // The walk runs with the lock released.
    json files = json::array();
    bool whole = true;
    if (folders[i]) {
      const auto now = Clock::now();
      const auto time_left = budget.until > now ? budget.until - now : Clock::duration::zero();
      WalkBudget share{budget.left / walks_left, now + time_left / walks_left};
      const std::size_t given = share.left;
      whole = walk_task_files(*folders[i], share, files);
      budget.left -= given - share.left;
      --walks_left;
    }
    t["files"] = std::move(files);
    if (!whole) t["truncated"] = true;
    tasks.push_back(std::move(t));
  }
  json journal, decisions, models;
  {
    auto guard = db->lock();
    if (!guard) return std::nullopt;
    auto j = store::relay_snapshot_journal(guard->conn());
    if (!j) return std::nullopt;
    journal = std::move(*j);
  }
  {
    auto guard = db->lock();
    if (!guard) return std::nullopt;
    decisions = store::relay_snapshot_decisions(guard->conn());
  }
  bool signed_in = false;
  {
    auto guard = db->lock();
    if (!guard) return std::nullopt;
    models = store::relay_snapshot_models(guard->conn());
    // Only whether the desktop is signed in: its account token never goes to the phone.
    auto token = store::query_vr_config_value(guard->conn(), "token");
    signed_in = token && !utf8::trim(*token).empty();
  }
  return frame_json(SyncFrame{
      .data = {std::move(tasks), std::move(journal), std::move(decisions), std::move(models), {signed_in, signed_in}}});
}

std::optional<json> relay_handle_request(const RelayService& s) { return relay_handle_request(s.app(), s.limits()); }

}  // namespace varnel::relay
