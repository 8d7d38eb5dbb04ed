#include "relay/snapshot.hpp"

#include <filesystem>

#include "context/repo_map.hpp"
#include "core/utf8.hpp"
#include "learning/trail.hpp"
#include "relay/app_access.hpp"
#include "store/db_state.hpp"
#include "store/relay_rows.hpp"
#include "store/vr_config.hpp"

namespace varnel::relay {

std::optional<json> relay_handle_request(const RelayApp& app) {
  const auto* db = relay_db(app);
  if (!db) return std::nullopt;
  std::vector<json> rows;
  {
    auto guard = db->lock();
    if (!guard) return std::nullopt;
    auto r = store::relay_snapshot_tasks(guard->conn());
    if (!r) return std::nullopt;
    rows = std::move(*r);
  }
  json tasks = json::array();
  for (auto& t : rows) {
    const auto id = t["id"].get<std::string>();
    {
      auto guard = db->lock();
      if (!guard) return std::nullopt;
      auto& conn = guard->conn();
      (void)learning::backfill_learning_references(conn, id);
      t["steps"] = store::relay_snapshot_steps(conn, id);
      t["messages"] = store::relay_snapshot_messages(conn, t["conversation_id"].get<std::string>());
    }
    // The walk runs with the lock released.
    json files = json::array();
    if (t["workspace_dir"].is_string()) {
      std::filesystem::path dir(t["workspace_dir"].get<std::string>());
      std::error_code ec;
      if (!dir.empty() && std::filesystem::is_directory(dir, ec)) context::walk_workspace_files(dir, dir, files);
    }
    t["files"] = std::move(files);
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
  return json{{"type", "sync"},
              {"data",
               {{"tasks", std::move(tasks)},
                {"journal", std::move(journal)},
                {"decision_points", std::move(decisions)},
                {"models", std::move(models)},
                {"hosted", {{"text", signed_in}, {"pro", signed_in}}}}}};
}

}  // namespace varnel::relay
