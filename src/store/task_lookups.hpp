// Single-row reads and writes of tasks that the mission loop, the tool host, the
// checkpoints and the start-up run on a connection they have locked (never locking
// here): conversation, workspace, status, goal, the active user message. The find_
// forms read every failure, a missing row or NULL as nothing.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/fields.hpp"
#include "core/result.hpp"

namespace varnel::store {

class Connection;

Result<std::string> get_task_conversation(Connection& conn, const std::string& task_id);
std::optional<std::string> find_task_conversation(Connection& conn, const std::string& task_id);
// The workspace folder, "" when NULL.
std::optional<std::string> find_task_workspace_or_empty(Connection& conn, const std::string& task_id);
std::optional<std::string> find_task_workspace(Connection& conn, const std::string& task_id);
// The newest task's non-empty workspace folder.
std::optional<std::string> find_latest_workspace(Connection& conn);
// Every distinct non-empty workspace folder.
Result<std::vector<std::string>> list_task_workspaces(Connection& conn);

struct TaskPlace {
  std::string conversation;
  std::string workspace;  // "" when NULL
};
VARNEL_RECORD(TaskPlace, field("conversation_id", &T::conversation), field("workspace_dir", &T::workspace))
Result<TaskPlace> get_task_place(Connection& conn, const std::string& task_id);
Result<std::string> get_task_goal(Connection& conn, const std::string& task_id);
// (goal, conversation id) for a starting mission.
Result<std::pair<std::string, std::string>> get_task_goal_and_conversation(Connection& conn,
                                                                           const std::string& task_id);
// "idle" when NULL.
Result<std::string> get_task_status_or_idle(Connection& conn, const std::string& task_id);

Status write_task_status(Connection& conn, const std::string& task_id, const std::string& status);
Status write_task_status_and_outcome(Connection& conn, const std::string& task_id, const std::string& status,
                                     const std::string& outcome);
Status write_task_workspace(Connection& conn, const std::string& task_id, const std::string& workspace);

std::optional<std::int64_t> find_active_user_message(Connection& conn, const std::string& task_id);
Status write_active_user_message(Connection& conn, const std::string& task_id, std::int64_t user_message_id);

// True when either id is taken (or cannot be checked: false then).
bool task_or_conversation_exists(Connection& conn, const std::string& task_id, const std::string& conversation_id);
// A conversation and its pending agent task, as one unit.
Status insert_task_with_conversation(Connection& conn, const std::string& task_id, const std::string& conversation_id,
                                     const std::string& title, const std::string& goal, const std::string& mode);

// The folder of the marks by which a process tells others that it runs a task
// (platform::RunMark, named by the task's id), beside the database's file; none for a
// database with no file.
std::optional<std::filesystem::path> task_run_marks_folder(Connection& conn);

// Of the tasks in one of `statuses`, those no live process runs (none holds their mark):
// how many were found, and their reset to idle, as one unit. A process that marks a task
// and then writes its status waits for the unit, so a task it starts is never reset.
struct StaleTasksReset {
  std::int64_t found = 0;
  Status reset;
};
StaleTasksReset reset_stale_tasks_to_idle(Connection& conn, const std::vector<std::string>& statuses);

}  // namespace varnel::store
