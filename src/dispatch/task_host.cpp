/*
 * Carries out the dispatch's task operations against the turn's database and event bus. Most
 * methods take the connection for one short operation and let it go on return; when it cannot be
 * had, those returning a Status pass on the error and the others give nullopt or do nothing.
 * Taking the connection normally commits the rows held for the round, so the two methods that must
 * not force this use other calls. Waiting for the user is a polling loop that frees the connection
 * between looks. An insert leaves its row id in the host for a later completion of that row.
 */
#include "dispatch/task_host.hpp"

#include "core/log.hpp"
#include "turn/turn_services.hpp"
#include "platform/event_catalogue.hpp"
#include "platform/events.hpp"
#include "store/db_state.hpp"
#include "store/messages.hpp"
#include "store/operation_log.hpp"
#include "store/record_json.hpp"
#include "store/task_lookups.hpp"
#include "store/task_nodes.hpp"

namespace varnel::dispatch {
namespace {

class StoreTaskHost final : public TaskHost {
 public:
  StoreTaskHost(store::DbState db, std::shared_ptr<platform::EventBus> events, std::optional<std::string> run_id,
                store::RoundId round)
      : db_(std::move(db)), events_(std::move(events)), run_id_(std::move(run_id)), round_(round) {}

  Status set_task_status(const std::string& task_id, const std::string& status) override {
    VR_TRY(g, store::db_lock_or_err(db_.lock()));
    VR_CHECK(store::write_task_status(g.conn(), task_id, status));
    return {};
  }

  // Without an event bus the event is dropped silently.
  void emit(const std::string& event, const ojson& payload) override {
    if (events_) events_->emit(event, payload);
  }

  // Polls until a reply, the deadline or cancellation. With a limit of 2500 ms it looks at about
  // 0, 1000, 2000 and 2501 ms, then gives up; a zero limit still gets one look.
  std::optional<std::string> wait_for_user_reply(const std::string& task_id, std::chrono::milliseconds limit,
                                                 const platform::CancelToken& cancel) override {
    auto conv = conversation(task_id);
    if (!conv) return std::nullopt;
    std::int64_t since = 0;
    {
      // The inner scope frees the connection before the polling starts, so other work can store
      // the awaited reply.
      auto g = db_.lock();
      if (!g) return std::nullopt;
      // From the last message that is not the user's (the question just asked), so a
      // reply typed before this wait began still counts.
      since = store::newest_non_user_message_id(g->conn(), *conv).value_or(0);
    }
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
      {
        auto g = db_.lock();
        if (!g) return std::nullopt;
        auto reply = store::first_user_reply_after(g->conn(), *conv, since);
        // A failed query and a reply not yet there are treated alike: both lead to another look
        // until the deadline.
        if (reply && *reply) return *reply;
      }
      auto now = std::chrono::steady_clock::now();
      if (now >= deadline) return std::nullopt;
      // The cast drops fractions of a millisecond, so 0.4 ms left would become a sleep of zero;
      // the added millisecond carries the last sleep past the deadline.
      auto step = std::min<std::chrono::milliseconds>(
          poll_, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now) + std::chrono::milliseconds(1));
      // Cancellation gives the same nullopt as a time-out, so a caller that must tell them apart
      // has to check the token.
      if (!platform::sleep_for(step, cancel)) return std::nullopt;
    }
  }

  std::optional<TaskNodeRef> activate_task_node(const std::string& task_id) override {
    // Only task_nodes: the round's held rows need not go first.
    auto g = db_.lock_beside_held();
    if (!g) return std::nullopt;
    auto node = store::activate_current_task_node(g->conn(), task_id);
    if (!node) return std::nullopt;
    return TaskNodeRef{std::move(node->node.id), std::move(node->node.label), std::move(node->node.description),
                       std::move(node->node.files_json), std::move(node->status)};
  }

  std::optional<std::int64_t> active_user_message_id(const std::string& task_id) override {
    auto g = db_.lock();
    if (!g) return std::nullopt;
    return store::find_active_user_message(g->conn(), task_id);
  }

  Status insert_operation_row(const OperationRow& row) override {
    // This lookup takes and releases the connection itself, so it comes before this method takes
    // its own guard.
    auto umid = active_user_message_id(row.task_id);
    VR_TRY(g, store::db_lock_or_err(db_.lock()));
    VR_TRY(id, store::insert_operation_row(g.conn(), row, umid));
    // Set only after a successful insert; a failed one leaves the id of the earlier row in place.
    last_row_ = id;
    return {};
  }

  Status complete_operation_row(std::int64_t id, const OperationRow& row) override {
    VR_TRY(g, store::db_lock_or_err(db_.lock()));
    VR_CHECK(store::complete_operation_row(g.conn(), id, row));
    return {};
  }

  std::int64_t last_operation_row() const override { return last_row_; }
  void commit_held() override { (void)db_.lock(); }  // taking the connection commits them
  void reopen_task_node(const std::string& task_id, const std::string& node_id) override {
    auto g = db_.lock();
    if (!g) return;
    // The named node is reopened before the next pending one is activated, and one guard covers
    // both steps.
    store::reopen_task_node(g->conn(), task_id, node_id);
    store::activate_next_pending_node(g->conn(), task_id);
  }

  void insert_mission_tool_log(const std::string& task_id, const std::string& tool_name,
                               const std::string& args_json) override {
    // Shares the round's commit.
    db_.write_held(round_, [task_id, tool_name, args_json](store::Connection& conn) {
      (void)store::insert_mission_tool_log(conn, task_id, tool_name, args_json);
      return true;
    });
  }

 private:
  // A failed lock or lookup comes back as nullopt, which ends the wait before its first look.
  std::optional<std::string> conversation(const std::string& task_id) {
    auto g = db_.lock();
    if (!g) return std::nullopt;
    auto c = store::get_task_conversation(g->conn(), task_id);
    if (!c) return std::nullopt;
    return *c;
  }

  store::DbState db_;
  std::shared_ptr<platform::EventBus> events_;
  std::optional<std::string> run_id_;
  // The round under way when the host was made, if any: a write after its end, by a call
  // that outlived it, commits at once.
  store::RoundId round_;
  // The longest pause between two looks for a reply; the time left can shorten it.
  std::chrono::milliseconds poll_{1000};
  // Stays 0 until this host has inserted a row.
  std::int64_t last_row_ = 0;
};

}  // namespace

// Each call makes a fresh host with its own last row id, tied to the round the agent is in at that
// moment.
std::shared_ptr<TaskHost> store_task_host(turn::TurnServices& agent) {
  return std::make_shared<StoreTaskHost>(agent.db, agent.app, agent.run_id, agent.round);
}

}  // namespace varnel::dispatch
