#include "assets/commands.hpp"
#include "assets/forget.hpp"
#include "assets/library.hpp"
#include "assets/registration.hpp"
#include "ipc/dispatcher.hpp"
#include "platform/events.hpp"
#include "store/db_state.hpp"

namespace varnel::assets {

namespace {

using ipc::Call;
using ipc::reply;
using Str = std::string;

const AssetState& assets_of(Call& c) { return c.state<AssetState>("state"); }

}  // namespace

void register_library_commands(ipc::Dispatcher& d) {
  d.sync_off_main("list_assets", [](Call& c) {
    AssetFilter f{c.opt<Str>("origin"), c.opt<Str>("kind"), c.opt<Str>("query")};
    return reply(list_assets(assets_of(c), f));
  });
  d.sync_off_main("forget_asset", [](Call& c) {
    auto id = c.arg<Str>("id");
    return reply(forget_asset(assets_of(c), c.state<store::DbState>("db"), c.state<FlowFiles>("flows"),
                              c.registry().find<platform::EventBus>(), id));
  });
  d.sync_off_main("mark_asset_shared", [](Call& c) {
    auto path = c.arg<Str>("path");
    auto postId = c.arg<Str>("postId");
    return reply(mark_asset_shared(assets_of(c), path, postId));
  });
  d.sync_off_main("index_mission_assets",
                  [](Call& c) { return reply(index_mission_assets(assets_of(c), c.state<store::DbState>("db"))); });
  d.sync_off_main("import_asset", [](Call& c) {
    auto path = c.arg<Str>("path");
    auto origin = c.opt<Str>("origin");
    MosselFields post{c.opt<Str>("mosselPostId"), c.opt<Str>("mosselAuthor"), c.opt<double>("mosselPrice"),
                      c.opt<Str>("mosselCurrency")};
    return reply(import_asset(assets_of(c), path, origin, post));
  });
  d.sync_off_main("purchased_dir", [](Call& c) { return reply(ensure_purchased_dir(c.arg<Str>("postId"))); });
  d.sync_off_main("get_home_dir", [](Call&) { return reply(get_home_dir()); });
}

}  // namespace varnel::assets
