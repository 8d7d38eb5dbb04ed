// A workspace beside a real chats database, a dispatcher with the checkpoint commands,
// and helpers that record file operations the way the tool dispatch does. Git runs
// with no user or system configuration.
#pragma once
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include "checkpoint/commands.hpp"
#include "checkpoint/conversation_checkpoint.hpp"
#include "ipc/dispatcher.hpp"
#include "platform/events.hpp"
#include "store/database.hpp"
#include "store/db_state.hpp"
#include "support/temp_home.hpp"

namespace varnel::checkpoint::testing {

namespace fs = std::filesystem;

// Sets up a store, a dispatcher and a workspace for the checkpoint tests, and imitates an agent
// that changes files there. The order of calls matters: user_message stores a message and makes
// its checkpoint, which sets the active message of task t1, and each agent_change after it copies
// that id into its operation_log row. A restore can then tell which changes came after which
// message. The database helpers each take the store's lock for themselves and let it go on return.
// An absent file is nullopt throughout, which keeps it apart from an empty one.
inline std::optional<std::string> slurp(const fs::path& p) {
  std::error_code ec;
  // A missing path, a folder and a failed lookup all give nullopt. The error_code overload keeps
  // the check from throwing.
  if (!fs::is_regular_file(p, ec)) return std::nullopt;
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

inline void put(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  // The stream is a temporary, so it is closed at the end of this statement and the text can be
  // read back at once.
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

class CheckpointFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("GIT_CONFIG_GLOBAL", "/dev/null", 1);
    ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    auto conn = store::init_database(home.data_dir());
    ASSERT_TRUE(conn) << conn.error();
    db = std::make_shared<store::DbState>(std::move(*conn));
    auto state = std::make_shared<ipc::StateRegistry>();
    state->put(db);
    state->put(bus);
    // The executor runs each function it is handed at once, on the calling thread, instead of
    // queueing it.
    dispatcher = std::make_unique<ipc::Dispatcher>(state, [](std::function<void()> f) { f(); });
    register_commands(*dispatcher);
    ws = home.path() / "ws";
    fs::create_directories(ws);
    exec("INSERT INTO conversations (id, title) VALUES ('c1', 't'), ('c2', 'other')");
    // The workspace path is bound as a parameter, so a quote in it cannot break the statement.
    exec_p("INSERT INTO tasks (id, conversation_id, goal, status, workspace_dir) VALUES ('t1', 'c1', 'g', 'idle', ?1)",
           {ws.string()});
  }

  // A failed ASSERT here leaves only this helper; the calling test goes on unless it checks for
  // the failure.
  void exec(const std::string& sql) {
    auto g = db->lock();
    ASSERT_TRUE(g);
    auto r = g->conn().execute_batch(sql);
    ASSERT_TRUE(r) << r.error();
  }
  void exec_p(const std::string& sql, const store::Params& p) {
    auto g = db->lock();
    ASSERT_TRUE(g);
    auto r = g->conn().execute(sql, p);
    ASSERT_TRUE(r) << r.error();
  }
  std::int64_t scalar(const std::string& sql, const store::Params& p = {}) {
    auto g = db->lock();
    auto r = g->conn().query_one(sql, p, [](const store::Row& row) { return row.i64(0); });
    return r ? *r : -1;
  }
  std::string text(const std::string& sql, const store::Params& p = {}) {
    auto g = db->lock();
    auto r = g->conn().query_one(sql, p, [](const store::Row& row) { return row.text(0); });
    return r ? *r : std::string("<none>");
  }

  // A message in c1, its checkpoint created as the missions code does.
  std::int64_t user_message(const std::string& content, const std::string& role = "user") {
    exec_p("INSERT INTO messages (conversation_id, role, content) VALUES ('c1', ?1, ?2)", {role, content});
    std::int64_t id = scalar("SELECT MAX(id) FROM messages");
    // Other roles get no checkpoint, so an assistant's reply leaves the task's active message as
    // it was.
    if (role == "user") {
      auto g = db->lock();
      auto r = create_conversation_checkpoint(g->conn(), "t1", "c1", id, ws.string());
      EXPECT_TRUE(r) << r.error();
    }
    return id;
  }

  // One file operation of the agent: the row as the dispatch writes it, then the change.
  // An absent `after` deletes the file.
  void agent_change(const std::string& rel, const std::optional<std::string>& after, bool relative_path = false) {
    const fs::path file = ws / rel;
    // Read before the change below overwrites or removes the file; this text is what a restore has
    // to bring back.
    auto before = slurp(file);
    std::string action = !after ? "delete" : before ? "update" : "add";
    auto g = db->lock();
    std::optional<std::int64_t> active;
    // The result has two layers: the query may fail, and the column may be NULL. In either case
    // the row is logged without a message id.
    auto a = g->conn().query_one("SELECT active_user_message_id FROM tasks WHERE id = 't1'", {},
                                 [](const store::Row& r) { return r.opt_i64(0); });
    if (a) active = *a;
    auto r = g->conn().execute(
        "INSERT INTO operation_log (task_id, tool_name, file_path, original_content, new_content, args_json, action, "
        "existed_before, user_message_id) VALUES ('t1', 'apply_patch', ?1, ?2, ?3, '{}', ?4, ?5, ?6)",
        {relative_path ? rel : file.string(), before.value_or(""), after.value_or(""), action,
         static_cast<std::int64_t>(before ? 1 : 0), active ? store::Value(*active) : store::Value(store::Null{})});
    // A failed insert returns here, before the file is touched, so no change happens without its
    // row.
    ASSERT_TRUE(r) << r.error();
    if (after)
      put(file, *after);
    else
      fs::remove(file);
  }

  // Declared first and so destroyed last: the database opened inside this folder is released
  // before it.
  varnel::testing::TempHome home;
  std::shared_ptr<store::DbState> db;
  std::shared_ptr<platform::EventBus> bus = std::make_shared<platform::EventBus>();
  std::unique_ptr<ipc::Dispatcher> dispatcher;
  fs::path ws;
};

}  // namespace varnel::checkpoint::testing
