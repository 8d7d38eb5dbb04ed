// AssetRecord: one live asset of assets.db as the rest of the system and the front end
// see it; its field list gives its JSON form, its columns and its row reader. Plain values; the row reads run inside
// the caller's hold of AssetState.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/fields.hpp"
#include "core/result.hpp"
#include "store/record_row.hpp"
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
VARNEL_RECORD(AssetRecord, field("id", &T::id), field("origin", &T::origin), field("path", &T::path),
              field("name", &T::name), field("ext", &T::ext), field("kind", &T::kind), field("size", &T::size),
              field("mtime", &T::mtime), field("task_id", &T::task_id), field("task_goal", &T::task_goal),
              field("tool_name", &T::tool_name), field("created_at", &T::created_at),
              field("mossel_post_id", &T::mossel_post_id), field("mossel_author", &T::mossel_author),
              field("mossel_price", &T::mossel_price), field("mossel_currency", &T::mossel_currency),
              field("shared_post_id", &T::shared_post_id))

// No defaults: a NULL or a mistyped value in a required column fails the row reader.
inline const std::string kAssetColumns = store::column_list<AssetRecord>();

// The live asset for a path (?1), over the caller's statement selecting kAssetColumns
// from assets where deleted_at IS NULL and path = ?1.
Result<AssetRecord> query_asset_row(store::Statement& s, const store::Params& params);

}  // namespace varnel::assets
