#include "store/relay_rows.hpp"

#include "store/decision_points.hpp"
#include "store/query.hpp"
#include "store/record_row.hpp"
#include "store/sqlite.hpp"

namespace varnel::store {

namespace {

json opt_json(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }
json opt_json(const std::optional<std::int64_t>& v) { return v ? json(*v) : json(nullptr); }

template <class F>
json list_or_empty(Connection& conn, std::string_view sql, const Params& params, F map) {
  auto rows = conn.query_list(sql, params, map);
  json out = json::array();
  if (rows)
    for (auto& r : *rows) out.push_back(std::move(r));
  return out;
}

}  // namespace

Result<bool> query_relay_enabled(Connection& conn) {
  VR_TRY(stmt, conn.prepare("SELECT value FROM vr_config WHERE key = 'relay_enabled'"));
  VR_TRY(v, query_row_text_by_params(stmt, {}));
  return v == "true";
}

Result<std::vector<json>> relay_snapshot_tasks(Connection& conn) {
  return conn.query_list(
      "SELECT id, goal, status, workspace_dir, conversation_id, COALESCE(mode, 'standard'), "
      "COALESCE(interaction_mode, 'agent'), preferred_key_id FROM tasks ORDER BY id DESC LIMIT 10",
      {}, [](const Row& r) -> Result<json> {
        VR_TRY(id, r.text(0));
        VR_TRY(goal, r.text(1));
        VR_TRY(status, r.text(2));
        VR_TRY(dir, r.opt_text(3));
        VR_TRY(conv, r.text(4));
        VR_TRY(mode, r.text(5));
        VR_TRY(interaction, r.text(6));
        VR_TRY(key, r.opt_i64(7));
        return json{{"id", id},       {"goal", goal},         {"status", status},
                    {"workspace_dir", opt_json(dir)},         {"conversation_id", conv},
                    {"mode", mode},   {"interaction_mode", interaction}, {"preferred_key_id", opt_json(key)}};
      });
}

json relay_snapshot_steps(Connection& conn, const std::string& task_id) {
  return list_or_empty(conn,
                       "SELECT id, description, status, result, reasoning FROM task_steps WHERE task_id = ?1 "
                       "ORDER BY id ASC",
                       {task_id}, [](const Row& r) -> Result<json> {
                         VR_TRY(id, r.i64(0));
                         VR_TRY(description, r.text(1));
                         VR_TRY(status, r.text(2));
                         VR_TRY(result, r.opt_text(3));
                         VR_TRY(reasoning, r.opt_text(4));
                         return json{{"id", id},
                                     {"description", description},
                                     {"status", status},
                                     {"result", opt_json(result)},
                                     {"reasoning", opt_json(reasoning)}};
                       });
}

json relay_snapshot_messages(Connection& conn, const std::string& conversation_id) {
  return list_or_empty(conn,
                       "SELECT role, content, created_at FROM messages WHERE conversation_id = ?1 ORDER BY id ASC",
                       {conversation_id}, [](const Row& r) -> Result<json> {
                         VR_TRY(role, r.text(0));
                         VR_TRY(content, r.text(1));
                         VR_TRY(created, r.text(2));
                         return json{{"role", role}, {"content", content}, {"created_at", created}};
                       });
}

Result<json> relay_snapshot_journal(Connection& conn) {
  auto rows = conn.query_list(
                   "SELECT id, task_id, category, COALESCE(card_type, 'extended_reading'), title, summary, url, "
                   "user_note, is_saved, created_at FROM learning_journal ORDER BY id DESC LIMIT 50",
                   {}, [](const Row& r) -> Result<json> {
                     VR_TRY(id, r.i64(0));
                     VR_TRY(task, r.opt_text(1));
                     VR_TRY(category, r.text(2));
                     VR_TRY(card, r.text(3));
                     VR_TRY(title, r.text(4));
                     VR_TRY(summary, r.opt_text(5));
                     VR_TRY(url, r.opt_text(6));
                     VR_TRY(note, r.opt_text(7));
                     VR_TRY(saved, r.i64(8));
                     VR_TRY(created, r.text(9));
                     return json{{"id", id},           {"task_id", opt_json(task)}, {"category", category},
                                 {"card_type", card},  {"title", title},            {"summary", opt_json(summary)},
                                 {"url", opt_json(url)}, {"user_note", opt_json(note)}, {"is_saved", saved},
                                 {"created_at", created}};
                   });
  if (!rows) return std::unexpected(std::move(rows.error()));
  json out = json::array();
  for (auto& r : *rows) out.push_back(std::move(r));
  return out;
}

json relay_snapshot_decisions(Connection& conn) {
  static const std::string sql =
      "SELECT " + column_list<DecisionPointRecord>() + " FROM decision_points ORDER BY created_at ASC";
  return list_or_empty(conn, sql, {}, [](const Row& r) -> Result<json> {
    VR_TRY(point, read_row<DecisionPointRecord>(r));
    return json(point);
  });
}

json relay_snapshot_models(Connection& conn) {
  return list_or_empty(conn,
                       "SELECT id, COALESCE(NULLIF(label, ''), NULLIF(model, ''), provider) FROM api_keys "
                       "WHERE COALESCE(capability, 'chat') = 'chat' ORDER BY id ASC",
                       {}, [](const Row& r) -> Result<json> {
                         VR_TRY(id, r.i64(0));
                         VR_TRY(label, r.text(1));
                         return json{{"id", id}, {"label", label}};
                       });
}

}  // namespace varnel::store
