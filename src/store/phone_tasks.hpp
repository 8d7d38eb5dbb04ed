// The rows a phone writes for its missions: a new task with its conversation and first
// message, and the mode settings it may change on a later message. On a connection the
// caller has locked (never locking here).
#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "core/result.hpp"

namespace varnel::store {

class Connection;

struct PhoneTaskRow {
  std::string task_id, conversation_id, title, goal;
  std::optional<std::string> workspace;  // NULL when absent
  std::string mode, interaction_mode;
  std::optional<std::int64_t> preferred_key;
};

Status insert_phone_conversation(Connection& conn, const std::string& id, const std::string& title);
// Status "running".
Status insert_phone_task(Connection& conn, const PhoneTaskRow& row);
Status write_task_mode(Connection& conn, const std::string& task_id, const std::string& mode);
// nullopt writes NULL.
Status write_task_preferred_key(Connection& conn, const std::string& task_id, std::optional<std::int64_t> key);

}  // namespace varnel::store
