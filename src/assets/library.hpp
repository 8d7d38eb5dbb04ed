// The asset library's write path and reads: `upsert_asset` records or refreshes one file
// by its path text under the caller's hold of AssetState, `list_assets` reads the live
// assets with their filters, and the pure helpers the registrations and other folders
// share (flow-file test, kinds, content types, the library's UTC time text).
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "assets/asset_record.hpp"
#include "assets/asset_state.hpp"
#include "assets/flow_files.hpp"
#include "core/result.hpp"
#include "store/sqlite.hpp"

namespace varnel::assets {

inline constexpr std::string_view kPoisonedLock = "poisoned lock: another task failed inside";

// What a registration brings beside the origin and the path; absent fields keep the
// stored values.
struct UpsertFields {
  std::optional<std::string> task_id, task_goal, tool_name;
  std::optional<std::string> mossel_post_id, mossel_author;
  std::optional<double> mossel_price;
  std::optional<std::string> mossel_currency;
  bool force = false;     // the hidden-path filter is not applied
  bool undelete = false;  // a forgotten row of the path becomes live again
};

// True when recorded (inserted or updated); false when skipped: a hidden path (unless
// forced), no readable metadata, or anything but a regular file.
Result<bool> upsert_asset(store::Connection& conn, std::string_view origin, const std::string& path,
                          const UpsertFields& fields);

// The live asset stored under exactly `path`, on the caller's held connection.
Result<AssetRecord> read_asset_by_path(store::Connection& conn, const std::string& path);

struct AssetFilter {
  std::optional<std::string> origin, kind, query;
};
Result<std::vector<AssetRecord>> list_assets(const AssetState& assets, const AssetFilter& filter);

// Any component of two or more characters starting with "." (not ".."), or "node_modules".
bool is_hidden_asset_path(std::string_view path);
// The extension after the last dot of the final component, ASCII-lowered; empty for none
// (and for a name whose only dot is its first character).
std::string asset_extension(std::string_view path);
std::string asset_kind(std::string_view path, std::string_view ext);
std::string mime_for_extension(std::string_view name);
std::string utc_now_string();
// The canonical absolute path as text, or the path itself when it cannot be resolved.
std::string canonical_path_text(const std::string& path);

}  // namespace varnel::assets
