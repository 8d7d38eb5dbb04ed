/*
 * Records a flow file in the assets table with one upsert keyed by its canonical path, then reads
 * the row back under the same lock; the deletion removes rows by either form of a path.
 */
#include "assets/sop_assets.hpp"

#include <filesystem>

#include "core/clock.hpp"
#include "core/ids.hpp"
#include "core/utf8.hpp"

namespace varnel::assets {

namespace fs = std::filesystem;

namespace {
std::string canonical_text(const std::string& path) {
  std::error_code ec;
  auto c = fs::canonical(path, ec);
  // A path that cannot be resolved, such as a missing file's, is used as passed.
  return ec ? path : utf8::lossy(c.native());
}
}  // namespace

Result<AssetRecord> register_sop_asset(const AssetState& assets, const std::string& path, bool revive) {
  const std::string p = canonical_text(path);
  fs::path fp(p);
  std::error_code ec;
  auto size = fs::file_size(fp, ec);
  // A file whose size or time cannot be read is still recorded, with 0 in that column.
  std::int64_t bytes = ec ? 0 : static_cast<std::int64_t>(size);
  std::int64_t mtime = 0;
  if (auto t = fs::last_write_time(fp, ec); !ec)
    mtime = std::chrono::duration_cast<std::chrono::seconds>(
                std::chrono::file_clock::to_sys(t).time_since_epoch()).count();
  // Taken only after the file system calls, so slow disk access does not hold up other users of
  // the library.
  VR_TRY(g, assets.lock(kPoisonedLock));
  // A row already there keeps its id and created_at, since the conflict branch does not set them.
  VR_CHECK(g->execute(
      "INSERT INTO assets (id, origin, path, name, ext, kind, size, mtime, created_at) "
      "VALUES (?1, 'sop', ?2, ?3, 'json', 'sop', ?4, ?5, ?6) "
      "ON CONFLICT(path) DO UPDATE SET origin = 'sop', name = excluded.name, size = excluded.size, "
      "mtime = excluded.mtime, deleted_at = CASE WHEN ?7 THEN NULL ELSE deleted_at END",
      {ids::uuid_v4(), p, utf8::lossy(fp.filename().native()), bytes, mtime, clock::sqlite_now(),
       std::int64_t{revive ? 1 : 0}}));
  // Without `revive` a forgotten row is updated but keeps its deleted_at, so this query does not
  // find it.
  VR_TRY(s, g->prepare("SELECT " + kAssetColumns + " FROM assets WHERE deleted_at IS NULL AND path = ?1"));
  return query_asset_row(s, {p});
}

Status delete_asset_rows_by_path(const AssetState& assets, const std::string& path) {
  const std::string c = canonical_text(path);
  VR_TRY(g, assets.lock(kPoisonedLock));
  VR_CHECK(g->execute("DELETE FROM assets WHERE path = ?1 OR path = ?2", {path, c}));
  return {};
}

}  // namespace varnel::assets
