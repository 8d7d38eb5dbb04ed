#include "sandbox/operation_log.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "core/content_hash.hpp"
#include "platform/files.hpp"
#include "platform/path_policy.hpp"
#include "platform/workspace_write_back.hpp"
#include "platform/regular_file.hpp"
#include "store/db_state.hpp"
#include "store/operation_log.hpp"

namespace varnel::sandbox {
namespace fs = std::filesystem;

namespace {

// The whole file, as the operation's row holds it whole; nothing where no regular file stands.
std::optional<std::string> read_bytes(const fs::path& p) {
  auto file = platform::open_regular_file(p);
  if (!file) return std::nullopt;
  auto bytes = platform::read_whole(*file);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

Status write_bytes(const fs::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  if (!out) return fail(std::strerror(errno));
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.flush();
  if (!out) return fail(std::strerror(errno));
  return {};
}

// One mutex per row id while an undo of it runs, so the query, the file work and the
// update of one row are never interleaved with another undo of the same row.
class RowLocks {
 public:
  std::shared_ptr<std::mutex> acquire(std::int64_t id) {
    std::lock_guard lk(mu_);
    auto& w = rows_[id];
    auto m = w.lock();
    if (!m) {
      m = std::make_shared<std::mutex>();
      w = m;
    }
    return m;
  }
  void release(std::int64_t id) {
    std::lock_guard lk(mu_);
    if (auto it = rows_.find(id); it != rows_.end() && it->second.expired()) rows_.erase(it);
  }

 private:
  std::mutex mu_;
  std::map<std::int64_t, std::weak_ptr<std::mutex>> rows_;
};
RowLocks& row_locks() {
  static RowLocks r;
  return r;
}

using UndoRow = store::OperationUndoRow;

// The row's path must really lead inside its task's workspace (when the task has one)
// and never to the app's own files: that workspace ("" for a task with none), or nothing.
std::optional<std::string> undo_workspace(const store::DbState& db, std::int64_t id, const fs::path& path) {
  std::string workspace;
  {
    auto g = db.lock(store::kDbLockFailed);
    if (!g) return std::nullopt;
    auto ws = store::operation_workspace(g->conn(), id);
    if (ws) workspace = *ws;
  }
  const fs::path real = platform::real_path(path);
  if (platform::is_app_private_path(real)) return std::nullopt;
  if (!workspace.empty() && !platform::real_path_within(real, platform::real_path(workspace))) return std::nullopt;
  return workspace;
}

Result<std::string> undo_row(const store::DbState& db, std::int64_t id) {
  UndoRow row;
  {
    VR_TRY(g, store::db_lock_or_err(db.lock(store::kDbLockFailed)));
    auto r = store::get_undo_row(g.conn(), id);
    if (!r) return fail("Operation not found or already reverted: " + r.error());
    row = std::move(*r);
  }
  if (row.file_path.empty()) return fail("Operation has no file path to restore.");
  fs::path path(row.file_path);
  const auto workspace = undo_workspace(db, id, path);
  if (!workspace) return fail("Refusing undo: '" + row.file_path + "' is outside the task's workspace.");
  auto current = read_bytes(path);
  bool changed = false;
  if (!row.after_hash.empty()) {
    auto now = content_hash(current.value_or(""));
    auto expected = row.action == "delete" ? std::string(kEmptyContentHash) : row.after_hash;
    changed = now != expected;
  } else if (row.new_content) {
    // Rows without a hash still carry the text the operation wrote: never overwrite a
    // file that was changed since.
    auto expected = row.action == "delete" ? std::string() : *row.new_content;
    changed = current.value_or("") != expected;
  }
  if (changed)
    return fail("Refusing undo: '" + row.file_path +
                "' changed since this operation (hash mismatch). Manual restore required.");

  std::error_code ec;
  // Beneath the task's workspace the file is written back through the workspace's writer.
  auto write_back = [&](const std::string& bytes) {
    if (!workspace->empty()) return platform::write_back_in_workspace(*workspace, path, bytes);
    if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
    return write_bytes(path, bytes);
  };
  if (row.action == "delete") {
    if (auto w = write_back(row.original_content); !w) return fail("Failed to restore deleted file: " + w.error());
  } else if (row.action == "add") {
    if (fs::exists(path, ec) && !fs::remove(path, ec) && ec)
      return fail("Failed to remove added file: " + ec.message());
  } else if (row.existed_before == 0 && row.original_content.empty() && fs::exists(path, ec)) {
    if (!fs::remove(path, ec) && ec) return fail("Failed to remove file: " + ec.message());
  } else {
    if (auto w = write_back(row.original_content); !w) return fail("Failed to restore file: " + w.error());
  }
  {
    VR_TRY(g, store::db_lock_or_err(db.lock(store::kDbLockFailed)));
    VR_CHECK(store::mark_operation_reverted(g.conn(), id));
  }
  std::string suffix = row.group_id.empty() ? "" : " (group " + row.group_id + ")";
  return "✅ Reverted " + row.tool_name + " on " + row.file_path + suffix;
}

}  // namespace

std::string file_content_hash(const fs::path& path) { return content_hash(read_bytes(path).value_or("")); }

Result<std::vector<OperationLogEntry>> get_operation_log(const store::DbState& db, const std::string& task_id) {
  VR_TRY(g, store::db_lock_or_err(db.lock(store::kDbLockFailed)));
  return store::list_operation_log(g.conn(), task_id);
}

Result<std::string> undo_operation(const store::DbState& db, std::int64_t operation_id) {
  auto m = row_locks().acquire(operation_id);
  Result<std::string> r;
  {
    std::lock_guard lk(*m);
    r = undo_row(db, operation_id);
  }
  m.reset();
  row_locks().release(operation_id);
  return r;
}

}  // namespace varnel::sandbox
