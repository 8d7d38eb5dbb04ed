/*
 * Opens the assets database and readies it for use. The file's mode is set first, then the
 * connection is opened, switched to durable WAL and given its schema; a failure in those later
 * steps returns an error.
 */
#include "assets/asset_state.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace varnel::assets {
namespace {

// A deleted_at row still holds its path, since UNIQUE covers the whole table. IF NOT EXISTS means
// a column added here does not reach an existing table.
constexpr std::string_view kSchema = R"sql(
CREATE TABLE IF NOT EXISTS assets (
  id TEXT PRIMARY KEY,
  origin TEXT NOT NULL,
  path TEXT NOT NULL UNIQUE,
  name TEXT NOT NULL,
  ext TEXT NOT NULL,
  kind TEXT NOT NULL,
  size INTEGER NOT NULL DEFAULT 0,
  mtime INTEGER NOT NULL DEFAULT 0,
  task_id TEXT,
  task_goal TEXT,
  tool_name TEXT,
  created_at TEXT NOT NULL,
  mossel_post_id TEXT,
  mossel_author TEXT,
  mossel_price REAL,
  mossel_currency TEXT,
  shared_post_id TEXT,
  deleted_at TEXT
);
CREATE INDEX IF NOT EXISTS idx_assets_origin ON assets(origin);
CREATE INDEX IF NOT EXISTS idx_assets_task ON assets(task_id);
CREATE INDEX IF NOT EXISTS idx_assets_kind ON assets(kind);
CREATE INDEX IF NOT EXISTS idx_assets_created ON assets(created_at DESC);
)sql";

}  // namespace

Result<store::Connection> open_assets_database(const std::filesystem::path& folder) {
  auto file = folder / kAssetsFile;
  // Created private before SQLite sees it; SQLite gives its journals the same mode.
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  // The mode given to open applies only to a new file, so fchmod narrows an existing one too.
  if (fd >= 0) {
    ::fchmod(fd, 0600);
    ::close(fd);
  }
  VR_TRY(conn, store::Connection::open(file.string()));
  VR_CHECK(store::use_durable_wal(conn));
  VR_CHECK(conn.execute_batch(kSchema));
  return conn;
}

}  // namespace varnel::assets
