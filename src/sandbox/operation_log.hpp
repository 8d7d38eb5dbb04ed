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
#include "store/operation_log.hpp"

namespace varnel::store {
class DbState;
}
namespace varnel::ipc {
class Dispatcher;
}

namespace varnel::sandbox {

using store::OperationLogEntry;

// content_hash of the file's bytes; the hash of no bytes when missing or unreadable.
std::string file_content_hash(const std::filesystem::path& path);

Result<std::vector<OperationLogEntry>> get_operation_log(const store::DbState& db, const std::string& task_id);
Result<std::string> undo_operation(const store::DbState& db, std::int64_t operation_id);

}  // namespace varnel::sandbox
