// The read and undo side of the operation log: listing a task's file operations and
// reverting one while the file is still as that operation left it. The DbState lock is
// held for single statements only, never during file work; undos of one row run one
// at a time.
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/fields.hpp"
#include "core/result.hpp"

namespace varnel::store {
class DbState;
}
namespace varnel::ipc {
class Dispatcher;
}

namespace varnel::sandbox {

struct OperationLogEntry {
  std::int64_t id = 0;
  std::string tool_name;
  std::string file_path;
  std::string created_at;
  bool reverted = false;
  std::string args_json;
};
constexpr auto describe(const OperationLogEntry*) {
  using T = OperationLogEntry;
  using fields::field;
  return fields::record("OperationLogEntry", field("id", &T::id), field("tool_name", &T::tool_name),
                        field("file_path", &T::file_path), field("created_at", &T::created_at),
                        field("reverted", &T::reverted), field("args_json", &T::args_json));
}

// content_hash of the file's bytes; the hash of no bytes when missing or unreadable.
std::string file_content_hash(const std::filesystem::path& path);

Result<std::vector<OperationLogEntry>> get_operation_log(const store::DbState& db, const std::string& task_id);
Result<std::string> undo_operation(const store::DbState& db, std::int64_t operation_id);


}  // namespace varnel::sandbox
