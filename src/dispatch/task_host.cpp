#include "dispatch/task_host.hpp"

#include "core/log.hpp"
#include "llm/client.hpp"
#include "platform/event_catalogue.hpp"
#include "platform/events.hpp"
#include "store/db_state.hpp"
#include "store/record_json.hpp"
#include "store/task_nodes.hpp"

namespace varnel::dispatch {
namespace {

using store::Null;
using store::Value;

// A row's texts can be whole files: bound in place, not copied into the parameters.
Value text_or_null(const std::optional<std::string_view>& v) { return v ? Value(store::TextRef{*v}) : Value(Null{}); }
Value text_or_null(const std::optional<std::string>& v) { return v ? Value(store::TextRef{*v}) : Value(Null{}); }


class StoreTaskHost final : public TaskHost {
 public:
  StoreTaskHost(store::DbState db, std::shared_ptr<platform::EventBus> events, std::optional<std::string> run_id)
      : db_(std::move(db)), events_(std::move(events)), run_id_(std::move(run_id)) {}

  void save_task_message(const std::string& task_id, const std::string& role, const std::string& content,
                         const std::optional<std::string>& tool_calls) override {
    {
      auto g = db_.lock();
      if (!g) return;
      auto conv = g->conn().query_one("SELECT conversation_id FROM tasks WHERE id = ?1", {task_id},
                                      [](const store::Row& r) { return r.text(0); });
      if (!conv) return;
      (void)g->conn().execute("INSERT INTO messages (conversation_id, role, content, tool_calls) VALUES (?1, ?2, ?3, ?4)",
                       {*conv, role, store::TextRef{content}, text_or_null(tool_calls)});
    }
    TaskHost::emit(platform::events::TaskUpdate{.task_id = task_id,
                                                .step_id = std::optional<std::int64_t>(),
                                                .status = "running",
                                                .message = content,
                                                .result = std::optional<std::string>(),
                                                .run_id = run_id_});
  }

  Status set_task_status(const std::string& task_id, const std::string& status) override {
    VR_TRY(g, store::db_lock_or_err(db_.lock()));
    VR_CHECK(g->execute("UPDATE tasks SET status = ?1 WHERE id = ?2", {status, task_id}));
    return {};
  }

  void emit(const std::string& event, const ojson& payload) override {
    if (events_) events_->emit(event, payload);
  }

  std::optional<std::string> wait_for_user_reply(const std::string& task_id, std::chrono::milliseconds limit,
                                                 const platform::CancelToken& cancel) override {
    auto conv = conversation(task_id);
    if (!conv) return std::nullopt;
    std::int64_t since = 0;
    {
      auto g = db_.lock();
      if (!g) return std::nullopt;
      since = g->conn()
                  // From the last message that is not the user's (the question just asked), so a
                  // reply typed before this wait began still counts.
                  .query_one("SELECT COALESCE(MAX(id), 0) FROM messages WHERE conversation_id = ?1 AND role != 'user'",
                             {*conv},
                             [](const store::Row& r) { return r.i64(0); })
                  .value_or(0);
    }
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
      {
        auto g = db_.lock();
        if (!g) return std::nullopt;
        auto reply = g->conn().query_opt(
            "SELECT content FROM messages WHERE conversation_id = ?1 AND id > ?2 AND role = 'user' ORDER BY id LIMIT 1",
            {*conv, since}, [](const store::Row& r) { return r.text(0); });
        if (reply && *reply) return **reply;
      }
      auto now = std::chrono::steady_clock::now();
      if (now >= deadline) return std::nullopt;
      auto step = std::min<std::chrono::milliseconds>(
          poll_, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now) + std::chrono::milliseconds(1));
      if (!platform::sleep_for(step, cancel)) return std::nullopt;
    }
  }

  std::optional<TaskNodeRef> activate_task_node(const std::string& task_id) override {
    auto g = db_.lock();
    if (!g) return std::nullopt;
    auto node = g->conn().query_opt(
        "SELECT id, label, COALESCE(description, ''), files_json, status FROM task_nodes WHERE task_id = ?1 AND "
        "status IN ('active', 'pending') AND node_type != 'choice' ORDER BY CASE status WHEN 'active' THEN 0 ELSE 1 "
        "END, sequence ASC LIMIT 1",
        {task_id}, [](const store::Row& r) -> Result<TaskNodeRef> {
          TaskNodeRef n;
          VR_TRY(id, r.text(0));
          n.id = std::move(id);
          n.label = r.text(1).value_or("");
          n.description = r.text(2).value_or("");
          n.files_json = r.opt_text(3).value_or(std::nullopt);
          n.status = r.text(4).value_or("");
          return n;
        });
    if (!node || !*node) return std::nullopt;
    if ((*node)->status == "pending")
      (void)g->conn().execute("UPDATE task_nodes SET status = 'active' WHERE task_id = ?1 AND id = ?2", {task_id, (*node)->id});
    return **node;
  }

  std::optional<std::int64_t> active_user_message_id(const std::string& task_id) override {
    auto g = db_.lock();
    if (!g) return std::nullopt;
    auto r = g->conn().query_opt("SELECT active_user_message_id FROM tasks WHERE id = ?1", {task_id},
                                 [](const store::Row& r) { return r.opt_i64(0); });
    if (!r || !*r) return std::nullopt;
    return **r;
  }

  Status insert_operation_row(const OperationRow& row) override {
    auto umid = active_user_message_id(row.task_id);
    Value um = umid ? Value(*umid) : Value(Null{});
    VR_TRY(g, store::db_lock_or_err(db_.lock()));
    if (!row.full) {
      VR_CHECK(g->execute("INSERT INTO operation_log (task_id, tool_name, file_path, original_content, new_content, "
                          "args_json, user_message_id) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
                          {row.task_id, row.tool_name, row.file_path, text_or_null(row.original_content),
                           text_or_null(row.new_content), store::TextRef{row.args_json}, um}));
    } else {
      VR_CHECK(g->execute(
          "INSERT INTO operation_log (task_id, tool_name, file_path, original_content, new_content, args_json, group_id, "
          "action, before_hash, after_hash, existed_before, user_message_id) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, "
          "?10, ?11, ?12)",
          {row.task_id, row.tool_name, row.file_path, text_or_null(row.original_content), text_or_null(row.new_content),
           store::TextRef{row.args_json}, row.group_id, row.action, row.before_hash, row.after_hash,
           static_cast<std::int64_t>(row.existed_before ? 1 : 0), um}));
    }
    last_row_ = g.conn().last_insert_rowid();
    return {};
  }

  Status complete_operation_row(std::int64_t id, std::string_view new_content, const std::string& before_hash,
                                const std::string& after_hash, bool existed_before) override {
    VR_TRY(g, store::db_lock_or_err(db_.lock()));
    VR_CHECK(g->execute("UPDATE operation_log SET new_content = ?1, before_hash = ?2, after_hash = ?3, "
                        "existed_before = ?4, action = ?5 WHERE id = ?6",
                        {store::TextRef{new_content}, before_hash, after_hash, static_cast<std::int64_t>(existed_before ? 1 : 0),
                         std::string(existed_before ? "update" : "add"), id}));
    return {};
  }

  std::int64_t last_operation_row() const override { return last_row_; }
  void reopen_task_node(const std::string& task_id, const std::string& node_id) override {
    auto g = db_.lock();
    if (!g) return;
    (void)g->conn().execute("UPDATE task_nodes SET status = 'active' WHERE task_id = ?1 AND id = ?2", {task_id, node_id});
    store::activate_next_pending_node(g->conn(), task_id);
  }

  void insert_mission_tool_log(const std::string& task_id, const std::string& tool_name,
                               const std::string& args_json) override {
    auto g = db_.lock();
    if (!g) return;
    (void)g->conn().execute("INSERT INTO mission_tool_log (task_id, tool_name, args_json) VALUES (?1, ?2, ?3)",
                     {task_id, tool_name, args_json});
  }

 private:
  std::optional<std::string> conversation(const std::string& task_id) {
    auto g = db_.lock();
    if (!g) return std::nullopt;
    auto c = g->conn().query_one("SELECT conversation_id FROM tasks WHERE id = ?1", {task_id},
                                 [](const store::Row& r) { return r.text(0); });
    if (!c) return std::nullopt;
    return *c;
  }

  store::DbState db_;
  std::shared_ptr<platform::EventBus> events_;
  std::optional<std::string> run_id_;
  std::chrono::milliseconds poll_{1000};
  std::int64_t last_row_ = 0;
};

}  // namespace

std::shared_ptr<TaskHost> store_task_host(llm::LlmClient& agent) {
  return std::make_shared<StoreTaskHost>(agent.db, agent.app, agent.run_id);
}

}  // namespace varnel::dispatch
