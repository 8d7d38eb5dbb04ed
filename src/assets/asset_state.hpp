// AssetState: the one connection to assets.db behind one mutex, shared as managed state
// for the life of the process (the same locking and poisoning rules as DbState).
// open_assets_database creates the file (mode 0600) and applies the schema at start-up.
#pragma once
#include <filesystem>

#include "core/result.hpp"
#include "store/db_state.hpp"

namespace varnel::assets {

inline constexpr const char* kAssetsFile = "assets.db";

class AssetState : public store::DbState {
 public:
  using store::DbState::DbState;
};

// Opens (creating when missing) `folder`/assets.db and applies the schema batch, which
// leaves an existing file's tables and rows as they are.
Result<store::Connection> open_assets_database(const std::filesystem::path& folder);

}  // namespace varnel::assets
