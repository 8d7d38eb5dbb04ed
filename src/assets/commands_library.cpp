/*
 * Registers the asset library's commands in one `add_commands` table, all marked to run off the
 * main thread. Handlers reach shared objects through the Call by string key ("state", "db",
 * "flows"), while `with_params` and `with_state` hand them decoded parameters. The tool table is
 * the one dependency passed in at registration.
 */
#include "assets/commands.hpp"
#include "assets/forget.hpp"
#include "assets/library.hpp"
#include "assets/registration.hpp"
#include "ipc/command_list.hpp"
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

using IdParams = ipc::common::One<"id">;
using SharedParams = ipc::common::Two<"path", Str, "postId", Str>;
// Only `path` is required; an absent optional stays empty and is handed on like that to
// `import_asset`.
struct ImportParams {
  Str path;
  std::optional<Str> origin, post_id, author;
  std::optional<double> price;
  std::optional<Str> currency;
};
// The post fields go by other names on the wire than in the struct: "mosselPostId" fills
// `post_id`, for example.
VARNEL_RECORD(ImportParams, field("path", &T::path), field("origin", &T::origin), field("mosselPostId", &T::post_id),
              field("mosselAuthor", &T::author), field("mosselPrice", &T::price), field("mosselCurrency", &T::currency))
using PostParams = ipc::common::One<"postId">;

// The key must be the one AssetState was registered under; the result is a reference, not a copy.
const AssetState& assets_of(Call& c) { return c.state<AssetState>("state"); }

}  // namespace

void register_library_commands(ipc::Dispatcher& d, std::shared_ptr<const protocol::ToolTable> tools) {
  // A null table becomes an empty one, because the "index_mission_assets" handler dereferences
  // `tools` unconditionally. That handler captures the shared pointer by value, so the table lives
  // as long as the handler does.
  if (!tools) tools = std::make_shared<const protocol::ToolTable>();
  ipc::add_commands(
      d, ipc::Runs::OffMain,
      {{"list_assets",
        ipc::with_params<AssetFilter>([](Call& c, const AssetFilter& f) { return list_assets(assets_of(c), f); })},
       {"forget_asset", ipc::with_params<IdParams>([](Call& c, const IdParams& p) {
          return forget_asset(assets_of(c), c.state<store::DbState>("db"), c.state<FlowFiles>("flows"),
                              c.registry().find<platform::EventBus>(), p.value);
        })},
       {"mark_asset_shared", ipc::with_state<AssetState, SharedParams>(mark_asset_shared)},
       {"index_mission_assets",
        [tools](Call& c) { return reply(index_mission_assets(assets_of(c), c.state<store::DbState>("db"), *tools)); }},
       {"import_asset", ipc::with_params<ImportParams>([](Call& c, const ImportParams& p) {
          // Filled by position: post id, author, price, currency. Three of the four are optional
          // strings, so a wrong order among them would compile.
          MosselFields post{p.post_id, p.author, p.price, p.currency};
          return import_asset(assets_of(c), p.path, p.origin, post);
        })},
       {"purchased_dir",
        ipc::with_params<PostParams>([](Call&, const PostParams& p) { return ensure_purchased_dir(p.value); })},
       {"get_home_dir", [](Call&) { return reply(get_home_dir()); }}});
}

}  // namespace varnel::assets
