// Project rooms, the market's brands, products and briefs, merchant material saved where
// the user chose, and the creator account's snapshot and deals. Each command reads the
// configuration afresh, makes one request and relays the reply as text.
#include "companion/commands.hpp"
#include "companion/config.hpp"
#include "companion/mossel.hpp"
#include "companion/requests.hpp"
#include "core/utf8.hpp"
#include "ipc/dispatcher.hpp"
#include "ipc/params.hpp"
#include "store/db_state.hpp"

namespace varnel::companion {

namespace {

using ipc::Call;
using Str = std::string;

// The commands' parameters, under their IPC keys.
using ProjectParams = ipc::common::One<"projectId">;
using RoomParams = ipc::common::Two<"projectId", Str, "taskId", std::optional<Str>>;
using JoinParams = ipc::common::Two<"taskId", std::optional<Str>, "projectId", std::optional<Str>>;
// Here and in the other room records, an empty taskId is treated like a missing one, because
// with_task tests it with given.
struct MessageParams {
  Str project_id;
  std::optional<Str> task_id;
  Str content;
};
VARNEL_RECORD(MessageParams, field("projectId", &T::project_id), field("taskId", &T::task_id),
              field("content", &T::content))
struct AddParams {
  Str project_id;
  std::optional<Str> task_id;
  std::vector<Str> user_ids;
};
VARNEL_RECORD(AddParams, field("projectId", &T::project_id), field("taskId", &T::task_id),
              field("userIds", &T::user_ids))
struct RemoveParams {
  Str project_id;
  std::optional<Str> task_id;
  Str user_id;
};
VARNEL_RECORD(RemoveParams, field("projectId", &T::project_id), field("taskId", &T::task_id),
              field("userId", &T::user_id))
using ProductsParams = ipc::common::One<"brandId", std::optional<Str>>;
using BrandsParams = ipc::common::One<"listed", std::optional<bool>>;
using BrandParams = ipc::common::One<"brandId">;
using BriefsParams = ipc::common::One<"status", std::optional<Str>>;
using BriefParams = ipc::common::One<"briefId">;
// A save takes its bytes from one of two sources. A non-empty url wins over content, and a call
// with neither is refused.
struct SaveParams {
  Str save_path;
  std::optional<Str> url;
  std::optional<Str> content;
};
VARNEL_RECORD(SaveParams, field("savePath", &T::save_path), field("url", &T::url), field("content", &T::content))
using PackParams = ipc::common::Two<"briefId", Str, "savePath", Str>;
using ScaffoldParams = ipc::common::One<"savePath">;
using DealParams = ipc::common::One<"dealId">;

// Claiming has its own text, which tells the user which account to bind; this is why that command
// checks the key itself.
constexpr const char* kClaimUnconfigured = "TM not configured \u2014 bind your TM creator account first.";

// A given, non-empty optional id.
bool given(const std::optional<std::string>& v) { return v && !v->empty(); }

// Any failure here ends the command before a request is made, so the helpers below need no check
// of their own.
Result<TmClientCtx> market_ctx(Call& c) { return require_tm_ctx(command_db(c), endpoints_of(c)); }

// Despite its name this is the shared GET for the market and account commands too: context,
// request, reply as text.
Result<ojson> room_get(Call& c, const std::string& path, const Query& q) {
  VR_TRY(ctx, market_ctx(c));
  return as_reply_text(tm_get(ctx, path, q));
}

// The POST counterpart of room_get. The body is sent as given, so optional members must be left
// out by the caller.
Result<ojson> room_post(Call& c, const std::string& path, const json& body) {
  VR_TRY(ctx, market_ctx(c));
  return as_reply_text(tm_post_json(ctx, path, body));
}

// The room writes: members always present first, then the task id when there is one.
json with_task(json body, const std::optional<std::string>& task_id) {
  // The key is omitted rather than sent empty: with task id "t1" the body gains "task_id", with ""
  // or no value it is returned as it came.
  if (given(task_id)) body["task_id"] = *task_id;
  return body;
}

void register_room_commands(ipc::Dispatcher& d) {
  d.async("tm_room_get", [](Call& c) {
    auto [project_id, task_id] = c.params<RoomParams>();
    Query q{{"project_id", project_id}};
    // A query cannot go through with_task, so the same rule for empty ids is repeated here.
    if (given(task_id)) q.emplace_back("task_id", *task_id);
    return room_get(c, "/sync/room", q);
  });
  d.async("tm_room_candidates", [](Call& c) {
    auto p = c.params<ProjectParams>();
    return room_get(c, "/sync/room/candidates", {{"project_id", p.value}});
  });
  d.async("tm_room_join", [](Call& c) {
    auto [task_id, project_id] = c.params<JoinParams>();
    // Both ids are optional, so the body starts as an empty object and takes whichever are given.
    // With neither, an empty object is still posted and the decision is left to the service.
    json body = with_task(json::object(), task_id);
    if (given(project_id)) body["project_id"] = *project_id;
    return room_post(c, "/sync/room/join", body);
  });
  d.async("tm_room_leave", [](Call& c) {
    auto p = c.params<ProjectParams>();
    return room_post(c, "/sync/room/leave", {{"project_id", p.value}});
  });
  d.async("tm_room_message", [](Call& c) {
    auto p = c.params<MessageParams>();
    return room_post(c, "/sync/room/message",
                     with_task({{"content", p.content}, {"project_id", p.project_id}}, p.task_id));
  });
  d.async("tm_room_add", [](Call& c) {
    auto p = c.params<AddParams>();
    // The ids are sent as one array in the order given; an empty list goes out as [] and is not
    // refused here. The explicit json makes the vector a single value within the initialiser list.
    return room_post(c, "/sync/room/add",
                     with_task({{"project_id", p.project_id}, {"user_ids", json(p.user_ids)}}, p.task_id));
  });
  d.async("tm_room_remove", [](Call& c) {
    auto p = c.params<RemoveParams>();
    // Removal takes one user per call under "user_id", whereas adding takes a list under
    // "user_ids".
    return room_post(c, "/sync/room/remove",
                     with_task({{"project_id", p.project_id}, {"user_id", p.user_id}}, p.task_id));
  });
}

void register_brief_commands(ipc::Dispatcher& d) {
  d.async("tm_market_products", [](Call& c) {
    auto p = c.params<ProductsParams>();
    Query q;
    // Without a brand the query stays empty, so no brand_id parameter is sent at all.
    if (given(p.value)) q.emplace_back("brand_id", *p.value);
    return room_get(c, "/sync/market/products", q);
  });
  d.async("tm_market_brands", [](Call& c) {
    // A missing flag means listed brands: no value and true both send "1", and only an explicit
    // false sends "0".
    auto listed = c.params<BrandsParams>().value.value_or(true);
    return room_get(c, "/sync/market/brands", {{"listed", listed ? "1" : "0"}});
  });
  d.async("tm_market_brand_detail", [](Call& c) {
    auto p = c.params<BrandParams>();
    return room_get(c, "/sync/market/brands/" + path_segment(p.value), {});
  });
  d.async("tm_market_briefs", [](Call& c) {
    // The default covers only a missing status. An empty string from the front end is passed on as
    // it stands, unlike the optional ids, which go through given.
    auto status = c.params<BriefsParams>().value.value_or("open");
    return room_get(c, "/sync/market/briefs", {{"status", status}});
  });
  d.async("tm_market_briefs_catalog", [](Call& c) { return room_get(c, "/sync/market/briefs/catalog", {}); });
  // The return type is spelled out because the body returns both an early error and a reply, whose
  // types lambda deduction could not reconcile.
  d.async("tm_market_brief_detail", [](Call& c) -> Result<ojson> {
    auto p = c.params<BriefParams>();
    VR_TRY(ctx, market_ctx(c));
    return as_reply_text(fetch_market_brief(ctx, p.value));
  });
  d.async("tm_market_claim_brief", [](Call& c) -> Result<ojson> {
    auto p = c.params<BriefParams>();
    // The configuration is loaded here and not through market_ctx, so that an empty key is
    // answered with the claim text. The check has to come before make_ctx, which takes the
    // configuration by move.
    VR_TRY(config, load_tm_config(command_db(c)));
    if (config.api_key.empty()) return fail(kClaimUnconfigured);
    auto ctx = make_ctx(std::move(config), endpoints_of(c));
    // The brief is named in the path alone; the posted body is an empty object.
    return as_reply_text(tm_post_json(ctx, "/sync/market/briefs/" + path_segment(p.value) + "/claim", json::object()));
  });
}

// The merchant material: the bytes are whole before the chosen file is touched.
Result<TmClientCtx> keyed_ctx_or(const TmConfig& config, const platform::ServiceEndpoints& endpoints) {
  // The two downloads that use this need a key, so its absence is reported before a request is
  // built. The configuration is copied into the context, leaving the caller's intact.
  if (config.api_key.empty()) return fail("TM not configured.");
  return make_ctx(config, endpoints);
}

// Taking a Result lets a download be passed straight in: its error is returned and nothing is
// written. Plain content converts to a successful Result. On success the path itself is the reply.
Result<ojson> saved_at(const std::string& save_path, const Result<std::string>& bytes) {
  if (!bytes) return std::unexpected(bytes.error());
  VR_CHECK(write_chosen_file(save_path, *bytes));
  return ojson(save_path);
}

void register_merchant_commands(ipc::Dispatcher& d) {
  d.async("tm_save_merchant_download", [](Call& c) -> Result<ojson> {
    auto p = c.params<SaveParams>();
    // A missing destination is refused before the configuration is read or anything is fetched.
    if (p.save_path.empty()) return fail("save_path is required");
    VR_TRY(config, load_tm_config(command_db(c)));
    // The context is made without a key check, unlike the two downloads below, so an empty key
    // does not stop content from being saved.
    auto ctx = make_ctx(std::move(config), endpoints_of(c));
    // An empty url is not an error by itself; it falls through to content. There an empty string
    // still counts as given, because only the presence of the optional is tested.
    if (given(p.url)) return saved_at(p.save_path, download_url_bytes(ctx, *p.url));
    if (p.content) return saved_at(p.save_path, *p.content);
    return fail("url or content is required");
  });
  d.async("tm_download_merchant_pack", [](Call& c) -> Result<ojson> {
    auto [brief_id, save_path] = c.params<PackParams>();
    VR_TRY(config, load_tm_config(command_db(c)));
    // The key is checked before the arguments, so an unconfigured companion is reported first even
    // when the brief or the path is missing too.
    VR_TRY(ctx, keyed_ctx_or(config, endpoints_of(c)));
    if (brief_id.empty() || save_path.empty()) return fail("brief_id and save_path are required");
    return saved_at(save_path, download_merchant_pack(ctx, brief_id));
  });
  d.async("tm_download_website_scaffold", [](Call& c) -> Result<ojson> {
    auto p = c.params<ScaffoldParams>();
    VR_TRY(config, load_tm_config(command_db(c)));
    VR_TRY(ctx, keyed_ctx_or(config, endpoints_of(c)));
    if (p.value.empty()) return fail("save_path is required");
    return saved_at(p.value, download_website_scaffold(ctx));
  });
}

void register_account_commands(ipc::Dispatcher& d) {
  d.async("tm_sync_me", [](Call& c) { return room_get(c, "/sync/me", {}); });
  d.async("tm_sync_deals", [](Call& c) -> Result<ojson> {
    // Both deal commands ask for a creator context, while tm_sync_me is content with the ordinary
    // one from market_ctx.
    VR_TRY(ctx, require_creator_ctx(command_db(c), endpoints_of(c)));
    return as_reply_text(tm_get(ctx, "/sync/deals", {}));
  });
  d.async("tm_sign_deal", [](Call& c) -> Result<ojson> {
    auto p = c.params<DealParams>();
    VR_TRY(ctx, require_creator_ctx(command_db(c), endpoints_of(c)));
    // The id is trimmed before the empty check, so " 42 " signs deal 42 and a blank one is
    // refused. Otherwise a blank id would yield a path with no deal in it.
    std::string id(utf8::trim(p.value));
    if (id.empty()) return fail("deal_id is required");
    return as_reply_text(tm_post_json(ctx, "/sync/deals/" + path_segment(id) + "/sign", json::object()));
  });
}

}  // namespace

// The groups above are local to this file, so a new one has to be added to this list for its
// commands to exist.
void register_market_commands(ipc::Dispatcher& d) {
  ipc::add_each(
      d, {register_room_commands, register_brief_commands, register_merchant_commands, register_account_commands});
}

}  // namespace varnel::companion
