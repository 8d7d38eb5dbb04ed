#include "assets/asset_record.hpp"

#include "store/record_json.hpp"

namespace varnel::assets {

using store::or_null;

void to_json(ojson& j, const AssetRecord& a) {
  j = ojson::object();
  j["id"] = a.id;
  j["origin"] = a.origin;
  j["path"] = a.path;
  j["name"] = a.name;
  j["ext"] = a.ext;
  j["kind"] = a.kind;
  j["size"] = a.size;
  j["mtime"] = a.mtime;
  j["task_id"] = or_null(a.task_id);
  j["task_goal"] = or_null(a.task_goal);
  j["tool_name"] = or_null(a.tool_name);
  j["created_at"] = a.created_at;
  j["mossel_post_id"] = or_null(a.mossel_post_id);
  j["mossel_author"] = or_null(a.mossel_author);
  j["mossel_price"] = or_null(a.mossel_price);
  j["mossel_currency"] = or_null(a.mossel_currency);
  j["shared_post_id"] = or_null(a.shared_post_id);
}

Result<AssetRecord> asset_from_row(const store::Row& r) {
  AssetRecord a;
  std::string* head[] = {&a.id, &a.origin, &a.path, &a.name, &a.ext, &a.kind};
  for (int i = 0; i < 6; ++i) {
    VR_TRY(v, r.text(i));
    *head[i] = std::move(v);
  }
  VR_TRY(size, r.i64(6));
  VR_TRY(mtime, r.i64(7));
  VR_TRY(task_id, r.opt_text(8));
  VR_TRY(task_goal, r.opt_text(9));
  VR_TRY(tool_name, r.opt_text(10));
  VR_TRY(created_at, r.text(11));
  VR_TRY(post, r.opt_text(12));
  VR_TRY(author, r.opt_text(13));
  VR_TRY(price, r.opt_f64(14));
  VR_TRY(currency, r.opt_text(15));
  VR_TRY(shared, r.opt_text(16));
  a.size = size;
  a.mtime = mtime;
  a.task_id = std::move(task_id);
  a.task_goal = std::move(task_goal);
  a.tool_name = std::move(tool_name);
  a.created_at = std::move(created_at);
  a.mossel_post_id = std::move(post);
  a.mossel_author = std::move(author);
  a.mossel_price = price;
  a.mossel_currency = std::move(currency);
  a.shared_post_id = std::move(shared);
  return a;
}

Result<AssetRecord> query_asset_row(store::Statement& s, const store::Params& params) {
  struct Reset {
    store::Statement& s;
    ~Reset() { s.reset(); }
  } reset{s};
  VR_CHECK(s.bind(params));
  VR_TRY(has, s.step());
  if (!has) return fail(std::string(store::kNoRows));
  return asset_from_row(s.row());
}

}  // namespace varnel::assets
