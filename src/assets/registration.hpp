// How other features record their files in the asset library, each a thin layer over
// upsert_asset with its origin and flags, and the deletion of a path's rows. Each call
// holds the AssetState lock for its whole run, so a returned record is the row it left.
#pragma once
#include <span>
#include <optional>
#include <string>

#include "assets/asset_record.hpp"
#include "assets/asset_state.hpp"
#include "core/result.hpp"

namespace varnel::assets {

// A flow file (origin "sop") under its canonical path; `undelete` revives a forgotten row.
Result<AssetRecord> register_sop_asset(const AssetState& assets, const std::string& path, bool undelete);
// A workspace's run profiles file (origin "runnable"), revived when forgotten.
Result<AssetRecord> register_runnable_asset(const AssetState& assets, const std::string& path);

struct MosselFields {
  std::optional<std::string> post_id, author;
  std::optional<double> price;
  std::optional<std::string> currency;
};
// A file received from a Mossel post, under the path as passed; a skipped file is no error.
Status import_mossel_asset(const AssetState& assets, const std::string& path, const MosselFields& post);
// The files of one take, recorded as one unit: one durable commit, not one per file.
Status import_mossel_assets(const AssetState& assets, std::span<const std::string> paths, const MosselFields& post);
// A file the user picked (origin "import" unless named), under its canonical path.
Result<AssetRecord> import_asset(const AssetState& assets, const std::string& path,
                                 const std::optional<std::string>& origin, const MosselFields& post);

// Removes the rows stored under `path` and under its canonical form.
Status delete_asset_rows_by_path(const AssetState& assets, const std::string& path);

// The post id with every character but ASCII letters, digits and "-" made "_".
std::string purchased_folder_name(std::string_view post_id);
// home/Varnel/Purchased/<folder name>, made with its parents when missing.
Result<std::string> ensure_purchased_dir(std::string_view post_id);
// The home folder as text; "Could not find home directory" when there is none.
Result<std::string> get_home_dir();

}  // namespace varnel::assets
