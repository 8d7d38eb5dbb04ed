// The asset library's entries for flow files (origin "sop"): recording a flow file and
// removing a path's rows. Each call holds the AssetState lock for its statements only.
#pragma once
#include <string>

#include "assets/asset_record.hpp"
#include "assets/asset_state.hpp"
#include "core/result.hpp"

namespace varnel::assets {

inline constexpr std::string_view kPoisonedLock = "poisoned lock: another task failed inside";

// A new entry, or the entry of the same path updated; `revive` restores a deleted one.
Result<AssetRecord> register_sop_asset(const AssetState& assets, const std::string& path, bool revive);
Status delete_asset_rows_by_path(const AssetState& assets, const std::string& path);

}  // namespace varnel::assets
