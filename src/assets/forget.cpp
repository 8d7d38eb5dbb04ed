/*
 * Changes the asset library after files were recorded: it forgets one asset, stamps a share mark,
 * or fills the library from the file operations that missions logged. Forgetting looks the row up,
 * then either deletes a flow for good or only sets a deletion time, and events go out after the
 * database work. Indexing copies the log out under one lock, then resolves each entry to a regular
 * file and upserts it under the other.
 */
#include "assets/forget.hpp"

#include <filesystem>

#include "assets/library.hpp"
#include "assets/registration.hpp"
#include "core/json.hpp"
#include "core/utf8.hpp"
#include "platform/event_catalogue.hpp"
#include "platform/events.hpp"
#include "protocol/tool_entry.hpp"
#include "store/db_state.hpp"
#include "store/operation_log.hpp"
#include "store/record_row.hpp"
#include "store/vrflow_tables.hpp"
#include "core/json_depth.hpp"

namespace varnel::assets {

namespace fs = std::filesystem;

namespace {

struct StoredAsset {
  std::string path, origin, kind;
};
VARNEL_RECORD(StoredAsset, field("path", &T::path), field("origin", &T::origin), field("kind", &T::kind))

std::optional<StoredAsset> find_asset(const AssetState& assets, const std::string& id) {
  // The guard ends with this function and the row is returned by value, so forget_asset calls into
  // the flow folder without holding this lock. Forgotten rows match too, as the query does not
  // test deleted_at.
  auto g = assets.lock(kPoisonedLock);
  if (!g) return std::nullopt;
  auto r = (*g)->query_one("SELECT path, origin, kind FROM assets WHERE id = ?1", {id}, store::row_as<StoredAsset>);
  if (!r) return std::nullopt;
  return *r;
}

// The path an operation names: its own column, else the first argument key present.
std::optional<std::string> raw_operation_path(const store::MissionFileOperation& op, const protocol::ToolEntry* tool) {
  if (auto p = utf8::trim(op.file_path); !p.empty()) return std::string(p);
  json args = parse_json(op.args_json, false);
  if (args.is_discarded() || !args.is_object()) return std::nullopt;
  // A media file is saved at the tool's first path argument.
  const std::string own =
      tool && tool->traits.media_output && !tool->traits.path_args.empty() ? tool->traits.path_args.front() : "path";
  // The first key present decides, even when its value is unusable: with own set to "output",
  // {"output": "", "path": "a.png"} gives nothing rather than a.png.
  for (const std::string& key : {own, std::string("file_path"), std::string("path")}) {
    auto it = args.find(key);
    if (it == args.end()) continue;
    if (!it->is_string()) return std::nullopt;
    auto t = utf8::trim(it->get_ref<const std::string&>());
    if (t.empty()) return std::nullopt;
    return std::string(t);
  }
  return std::nullopt;
}

bool names_regular_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

std::optional<std::string> resolve_operation_path(const std::string& raw, const std::optional<std::string>& workspace) {
  // The raw text is tried first, so a relative path that exists under the process's working
  // directory wins over the workspace. Otherwise "out/a.png" with workspace "/w" becomes
  // "/w/out/a.png", if that is a regular file.
  if (names_regular_file(raw)) return raw;
  fs::path r(raw);
  if (r.is_relative() && workspace && !workspace->empty()) {
    fs::path joined = fs::path(*workspace) / r;
    if (names_regular_file(joined)) return utf8::lossy(joined.native());
  }
  return std::nullopt;
}

}  // namespace

Status forget_asset(const AssetState& assets, const store::DbState& db, const FlowFiles& flows, platform::EventBus* bus,
                    const std::string& id) {
  auto asset = find_asset(assets, id);
  if (!asset) return {};
  if (asset->origin == "sop" || asset->kind == "sop" || is_flow_file_path(asset->path)) {
    // The file goes first: if its deletion fails, the function returns here with the rows still in
    // place, and a later call can try again.
    VR_TRY(flow_id, flows.delete_sop_file(asset->path));
    VR_CHECK(delete_asset_rows_by_path(assets, asset->path));
    if (auto g = assets.lock(kPoisonedLock)) (void)(*g)->execute("DELETE FROM assets WHERE id = ?1", {id});
    if (flow_id) store::delete_flow_repair_session(db, *flow_id);
    if (bus) {
      bus->emit(platform::events::AssetsChanged{"sop", asset->path});
      bus->emit(platform::events::FlowDeleted{asset->path});
    }
    return {};
  }
  {
    VR_TRY(g, assets.lock(kPoisonedLock));
    VR_CHECK(g->execute("UPDATE assets SET deleted_at = ?1 WHERE id = ?2", {utc_now_string(), id}));
  }
  if (bus) bus->emit(platform::events::AssetForgotten{id});
  return {};
}

Status mark_asset_shared(const AssetState& assets, const std::string& path, const std::string& post_id) {
  VR_TRY(g, assets.lock(kPoisonedLock));
  // A path without a row is no error: the UPDATE then changes nothing.
  VR_CHECK(g->execute("UPDATE assets SET shared_post_id = ?1 WHERE path = ?2", {post_id, path}));
  return {};
}

Result<std::uint32_t> index_mission_assets(const AssetState& assets, const store::DbState& db,
                                           const protocol::ToolTable& tools) {
  std::vector<store::MissionFileOperation> ops;
  {
    VR_TRY(g, db.lock(kPoisonedLock));
    VR_TRY(rows, store::mission_file_operations(g.conn()));
    ops = std::move(rows);
  }
  VR_TRY(g, assets.lock(kPoisonedLock));
  std::uint32_t count = 0;
  for (const auto& op : ops) {
    const protocol::ToolEntry* tool = tools.find(op.tool_name);
    if (tool && tool->traits.patch_paths && op.action == "delete") continue;
    auto raw = raw_operation_path(op, tool);
    if (!raw) continue;
    auto path = resolve_operation_path(*raw, op.workspace_dir);
    if (!path) continue;
    UpsertFields f;
    f.task_id = op.task_id;
    f.task_goal = op.goal;
    f.tool_name = op.tool_name;
    // With neither force nor undelete set, hidden paths are skipped and a forgotten row stays
    // forgotten, though it is refreshed and counted. Two operations on one file count twice, and a
    // failed upsert does not stop the loop.
    auto recorded = upsert_asset(g.conn(), "mission", *path, f);
    if (recorded && *recorded) ++count;
  }
  return count;
}

}  // namespace varnel::assets
