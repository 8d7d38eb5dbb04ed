// AssetRecord: one live asset of assets.db as the rest of the system and the front end
// see it, and asset_from_row, the one rule that fills it from the seventeen asset
// columns. Plain values; the row reads run inside the caller's hold of AssetState.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"
#include "store/sqlite.hpp"

namespace varnel::assets {

struct AssetRecord {
  std::string id;
  std::string origin;
  std::string path;
  std::string name;
  std::string ext;
  std::string kind;
  std::int64_t size = 0;
  std::int64_t mtime = 0;
  std::optional<std::string> task_id;
  std::optional<std::string> task_goal;
  std::optional<std::string> tool_name;
  std::string created_at;
  std::optional<std::string> mossel_post_id;
  std::optional<std::string> mossel_author;
  std::optional<double> mossel_price;
  std::optional<std::string> mossel_currency;
  std::optional<std::string> shared_post_id;
};
void to_json(ojson& j, const AssetRecord& a);

inline constexpr std::string_view kAssetColumns =
    "id, origin, path, name, ext, kind, size, mtime, task_id, task_goal, tool_name, created_at, mossel_post_id, "
    "mossel_author, mossel_price, mossel_currency, shared_post_id";
// No defaults: a NULL or a mistyped value in a required column fails the mapping.
Result<AssetRecord> asset_from_row(const store::Row& r);

// The live asset for a path (?1), over the caller's statement selecting kAssetColumns
// from assets where deleted_at IS NULL and path = ?1.
Result<AssetRecord> query_asset_row(store::Statement& s, const store::Params& params);

}  // namespace varnel::assets
