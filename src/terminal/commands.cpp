/*
 * Registers the terminal's commands, each a handler that decodes its typed parameters, fetches the
 * managers it needs from the dispatcher's state and turns their result into a reply. The pty
 * commands are registered as async, the run profile commands as sync_off_main. Listing or saving
 * profiles also registers the workspace's run file as an asset and then announces the change on
 * the event bus, in that order, so a listener that reacts finds the asset already registered.
 */
#include "terminal/commands.hpp"

#include "assets/asset_state.hpp"
#include "assets/registration.hpp"
#include "core/utf8.hpp"
#include "ipc/dispatcher.hpp"
#include "ipc/params.hpp"
#include "platform/event_catalogue.hpp"
#include "platform/events.hpp"
#include "terminal/pty_manager.hpp"
#include "terminal/run_manager.hpp"
#include "terminal/run_profiles.hpp"

namespace varnel::terminal {

// Lets a command parameter be a RunFile, as in SaveParams, by handing its JSON to
// run_file_from_json. It stays outside the unnamed namespace, next to the other names of
// varnel::terminal.
Result<RunFile> decode_value(const json& j, ipc::Tag<RunFile>) { return run_file_from_json(j); }

namespace {

using ipc::Call;
using ipc::reply;
using Str = std::string;

// The size may be left out; the spawn handler then uses 120 columns by 30 rows.
struct SpawnParams {
  Str session_id, cwd;
  std::optional<std::uint16_t> cols, rows;
};
VARNEL_RECORD(SpawnParams, field("sessionId", &T::session_id), field("cwd", &T::cwd), field("cols", &T::cols),
              field("rows", &T::rows))
using WriteParams = ipc::common::Two<"sessionId", Str, "data", Str>;
struct ResizeParams {
  Str session_id;
  std::uint16_t cols = 0, rows = 0;
};
VARNEL_RECORD(ResizeParams, field("sessionId", &T::session_id), field("cols", &T::cols), field("rows", &T::rows))
using SessionParams = ipc::common::One<"sessionId">;
using WorkspaceParams = ipc::common::One<"workspace">;
using SaveParams = ipc::common::Two<"workspace", Str, "file", RunFile>;
using ProfileParams = ipc::common::Two<"workspace", Str, "profileId", Str>;

// The bus is optional here: with none registered, the change goes unannounced and the command
// still succeeds.
void announce_runnable(Call& c) {
  if (auto* bus = c.registry().find<platform::EventBus>()) bus->emit(platform::events::RunnableAssetsChanged{});
}

}  // namespace

void register_commands(ipc::Dispatcher& d) {
  // No command is passed on, so this starts an interactive shell. The reply is null on success;
  // the pid and generation of the start are not sent back.
  d.async("pty_spawn", [](Call& c) {
    auto p = c.params<SpawnParams>();
    auto started =
        c.state<PtyManager>("pty").spawn_pty_session(p.session_id, p.cwd, p.cols.value_or(120), p.rows.value_or(30));
    if (!started) return Result<ojson>(fail(started.error()));
    return Result<ojson>(ojson(nullptr));
  });
  d.async("pty_write", [](Call& c) {
    auto [session_id, data] = c.params<WriteParams>();
    return reply(c.state<PtyManager>("pty").write_pty_session(session_id, data));
  });
  d.async("pty_resize", [](Call& c) {
    auto p = c.params<ResizeParams>();
    return reply(c.state<PtyManager>("pty").resize_pty_session(p.session_id, p.cols, p.rows));
  });
  d.async("pty_kill", [](Call& c) {
    auto id = c.params<SessionParams>().value;
    return reply(c.state<PtyManager>("pty").kill_pty_session(id));
  });

  // A blank workspace is refused before anything is loaded. A failed load returns before the asset
  // is registered, so only a run file that could be read is announced.
  d.sync_off_main("run_profile_list", [](Call& c) {
    auto workspace = c.params<WorkspaceParams>().value;
    if (utf8::trim(workspace).empty()) return Result<ojson>(fail("no workspace"));
    auto file = load_run_profiles(workspace);
    if (!file) return Result<ojson>(fail(file.error()));
    register_run_file_asset(c.state<assets::AssetState>("assets"), workspace);
    announce_runnable(c);
    return reply(std::move(file));
  });
  // The file is written first, so a failed save registers and announces nothing. The saved content
  // is the reply, and it is moved out only in the last step, once nothing else needs it.
  d.sync_off_main("run_profile_save", [](Call& c) {
    auto [workspace, file] = c.params<SaveParams>();
    if (auto st = save_run_profiles(workspace, file); !st) return Result<ojson>(fail(st.error()));
    register_run_file_asset(c.state<assets::AssetState>("assets"), workspace);
    announce_runnable(c);
    return reply(Result<RunFile>(std::move(file)));
  });
  d.sync_off_main("register_run_profile", [](Call& c) {
    auto path = c.params<ipc::common::PathParams>().value;
    return reply(register_run_profile(c.state<assets::AssetState>("assets"), path));
  });
  // The run manager is handed the pty manager on each start and stop; the status query below does
  // without it.
  d.sync_off_main("run_profile_start", [](Call& c) {
    auto [workspace, profile_id] = c.params<ProfileParams>();
    return reply(c.state<RunManager>("manager").run_profile_start(c.state<PtyManager>("pty"), workspace, profile_id));
  });
  d.sync_off_main("run_profile_stop", [](Call& c) {
    auto [workspace, profile_id] = c.params<ProfileParams>();
    return reply(c.state<RunManager>("manager").run_profile_stop(c.state<PtyManager>("pty"), workspace, profile_id));
  });
  d.sync_off_main("run_profile_status", [](Call& c) {
    auto workspace = c.params<WorkspaceParams>().value;
    return reply(c.state<RunManager>("manager").run_profile_status(workspace));
  });
}

}  // namespace varnel::terminal
