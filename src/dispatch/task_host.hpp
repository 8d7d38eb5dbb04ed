// TaskHost: the task operations the dispatch uses (task status, events, the user's typed
// reply, the Task Tree's current node, operation-log rows); a message of the task is
// stored by mission::save_task_message.
// The store-backed host works on the turn's database and event bus; tests may
// substitute their own. Every method is safe to call from the turn's thread.
#pragma once
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/json.hpp"
#include "core/result.hpp"
#include "platform/events.hpp"
#include "platform/runtime.hpp"
#include "store/operation_log.hpp"

namespace varnel::turn {
struct TurnServices;
}

namespace varnel::dispatch {

struct TaskNodeRef {
  std::string id;
  std::string label;
  std::string description;
  std::optional<std::string> files_json;
  std::string status;
};

using store::OperationRow;

class TaskHost {
 public:
  virtual ~TaskHost() = default;
  virtual Status set_task_status(const std::string& task_id, const std::string& status) = 0;
  virtual void emit(const std::string& event, const ojson& payload) = 0;
  // A catalogue record, under the name(s) bound to it.
  template <platform::EventRecord R>
  void emit(const R& payload) {
    const ojson j = payload;
    for (std::string_view name : event_names(&payload)) emit(std::string(name), j);
  }
  // The first user message after the last message of another role (the question just
  // saved); nullopt on time-out or cancel.
  virtual std::optional<std::string> wait_for_user_reply(const std::string& task_id, std::chrono::milliseconds limit,
                                                         const platform::CancelToken& cancel) = 0;
  // The active node, else the first pending one (made active); never a choice node.
  virtual std::optional<TaskNodeRef> activate_task_node(const std::string& task_id) = 0;
  virtual std::optional<std::int64_t> active_user_message_id(const std::string& task_id) = 0;
  // A row may come with a late new content (OperationRow::late_new_content): it is asked
  // for once the row's statement ran and written over the stand-in.
  virtual Status insert_operation_row(const OperationRow& row) = 0;
  // The id of the row the last insert_operation_row of this host wrote.
  virtual std::int64_t last_operation_row() const = 0;
  // Completes a before-edit row once the call succeeded, so undo can tell whether the
  // file is still as the call left it. `row` repeats the inserted contents and arguments
  // beside the new content and the hashes.
  virtual Status complete_operation_row(std::int64_t id, const OperationRow& row) = 0;
  // Makes the rows held for the round's commit durable now: before a wait on the user.
  virtual void commit_held() {}
  // Sets a completed node active again and activates the next pending one, under one lock.
  virtual void reopen_task_node(const std::string& task_id, const std::string& node_id) {}
  virtual void insert_mission_tool_log(const std::string& task_id, const std::string& tool_name,
                                       const std::string& args_json) = 0;
};

// The host over the agent's database and event bus.
std::shared_ptr<TaskHost> store_task_host(turn::TurnServices& agent);

}  // namespace varnel::dispatch
