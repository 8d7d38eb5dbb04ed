#include "assets/commands.hpp"
#include "assets/forget.hpp"
#include "assets/library.hpp"
#include "assets/registration.hpp"
#include "ipc/dispatcher.hpp"
#include "platform/events.hpp"
#include "protocol/tool_entry.hpp"
#include "store/db_state.hpp"

namespace varnel::assets {

// The listing's parameters are its filter.
VARNEL_RECORD(AssetFilter, field("origin", &T::origin), field("kind", &T::kind), field("query", &T::query))

namespace {

using ipc::Call;
using ipc::reply;
using Str = std::string;

struct IdParams { Str id; };
VARNEL_RECORD(IdParams, field("id", &T::id))
struct SharedParams { Str path, post_id; };
VARNEL_RECORD(SharedParams, field("path", &T::path), field("postId", &T::post_id))
struct ImportParams {
  Str path;
  std::optional<Str> origin, post_id, author;
  std::optional<double> price;
  std::optional<Str> currency;
};
VARNEL_RECORD(ImportParams, field("path", &T::path), field("origin", &T::origin), field("mosselPostId", &T::post_id),
              field("mosselAuthor", &T::author), field("mosselPrice", &T::price),
              field("mosselCurrency", &T::currency))
struct PostParams { Str post_id; };
VARNEL_RECORD(PostParams, field("postId", &T::post_id))

const AssetState& assets_of(Call& c) { return c.state<AssetState>("state"); }

}  // namespace

void register_library_commands(ipc::Dispatcher& d, std::shared_ptr<const protocol::ToolTable> tools) {
  if (!tools) tools = std::make_shared<const protocol::ToolTable>();
  d.sync_off_main("list_assets", [](Call& c) {
    auto f = c.params<AssetFilter>();
    return reply(list_assets(assets_of(c), f));
  });
  d.sync_off_main("forget_asset", [](Call& c) {
    auto id = c.params<IdParams>().id;
    return reply(forget_asset(assets_of(c), c.state<store::DbState>("db"), c.state<FlowFiles>("flows"),
                              c.registry().find<platform::EventBus>(), id));
  });
  d.sync_off_main("mark_asset_shared", [](Call& c) {
    auto p = c.params<SharedParams>();
    return reply(mark_asset_shared(assets_of(c), p.path, p.post_id));
  });
  d.sync_off_main("index_mission_assets", [tools](Call& c) {
    return reply(index_mission_assets(assets_of(c), c.state<store::DbState>("db"), *tools));
  });
  d.sync_off_main("import_asset", [](Call& c) {
    auto p = c.params<ImportParams>();
    MosselFields post{p.post_id, p.author, p.price, p.currency};
    return reply(import_asset(assets_of(c), p.path, p.origin, post));
  });
  d.sync_off_main("purchased_dir", [](Call& c) { return reply(ensure_purchased_dir(c.params<PostParams>().post_id)); });
  d.sync_off_main("get_home_dir", [](Call&) { return reply(get_home_dir()); });
}

}  // namespace varnel::assets
