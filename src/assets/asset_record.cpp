/*
 * Runs the caller's prepared statement for one asset and turns an empty result into a kNoRows
 * error.
 */
#include "assets/asset_record.hpp"

namespace varnel::assets {

Result<AssetRecord> query_asset_row(store::Statement& s, const store::Params& params) {
  // The reset runs on every return, after the record has been read from the row.
  struct Reset {
    store::Statement& s;
    ~Reset() { s.reset(); }
  } reset{s};
  VR_CHECK(s.bind(params));
  VR_TRY(has, s.step());
  if (!has) return fail(std::string(store::kNoRows));
  return store::read_row<AssetRecord>(s.row());
}

}  // namespace varnel::assets
