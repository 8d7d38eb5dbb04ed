#include "terminal/commands.hpp"

#include "assets/asset_state.hpp"
#include "assets/registration.hpp"
#include "core/utf8.hpp"
#include "ipc/dispatcher.hpp"
#include "platform/event_catalogue.hpp"
#include "platform/events.hpp"
#include "terminal/pty_manager.hpp"
#include "terminal/run_manager.hpp"
#include "terminal/run_profiles.hpp"

namespace varnel::terminal {

Result<RunFile> decode_value(const json& j, ipc::Tag<RunFile>) { return run_file_from_json(j); }

namespace {

using ipc::Call;
using ipc::reply;
using Str = std::string;

void announce_runnable(Call& c) {
  if (auto* bus = c.registry().find<platform::EventBus>()) bus->emit(platform::events::RunnableAssetsChanged{});
}

}  // namespace

void register_commands(ipc::Dispatcher& d) {
  d.async("pty_spawn", [](Call& c) {
    auto id = c.arg<Str>("sessionId");
    auto cwd = c.arg<Str>("cwd");
    auto cols = c.opt<std::uint16_t>("cols").value_or(120);
    auto rows = c.opt<std::uint16_t>("rows").value_or(30);
    auto started = c.state<PtyManager>("pty").spawn_pty_session(id, cwd, cols, rows);
    if (!started) return Result<ojson>(fail(started.error()));
    return Result<ojson>(ojson(nullptr));
  });
  d.async("pty_write", [](Call& c) {
    auto id = c.arg<Str>("sessionId");
    auto data = c.arg<Str>("data");
    return reply(c.state<PtyManager>("pty").write_pty_session(id, data));
  });
  d.async("pty_resize", [](Call& c) {
    auto id = c.arg<Str>("sessionId");
    auto cols = c.arg<std::uint16_t>("cols");
    auto rows = c.arg<std::uint16_t>("rows");
    return reply(c.state<PtyManager>("pty").resize_pty_session(id, cols, rows));
  });
  d.async("pty_kill", [](Call& c) {
    auto id = c.arg<Str>("sessionId");
    return reply(c.state<PtyManager>("pty").kill_pty_session(id));
  });

  d.sync_off_main("run_profile_list", [](Call& c) {
    auto workspace = c.arg<Str>("workspace");
    if (utf8::trim(workspace).empty()) return Result<ojson>(fail("no workspace"));
    auto file = load_run_profiles(workspace);
    if (!file) return Result<ojson>(fail(file.error()));
    register_run_file_asset(c.state<assets::AssetState>("assets"), workspace);
    announce_runnable(c);
    return reply(std::move(file));
  });
  d.sync_off_main("run_profile_save", [](Call& c) {
    auto workspace = c.arg<Str>("workspace");
    auto file = c.arg<RunFile>("file");
    if (auto st = save_run_profiles(workspace, file); !st) return Result<ojson>(fail(st.error()));
    register_run_file_asset(c.state<assets::AssetState>("assets"), workspace);
    announce_runnable(c);
    return reply(Result<RunFile>(std::move(file)));
  });
  d.sync_off_main("register_run_profile", [](Call& c) {
    auto path = c.arg<Str>("path");
    return reply(register_run_profile(c.state<assets::AssetState>("assets"), path));
  });
  d.sync_off_main("run_profile_start", [](Call& c) {
    auto workspace = c.arg<Str>("workspace");
    auto profile = c.arg<Str>("profileId");
    return reply(c.state<RunManager>("manager").run_profile_start(c.state<PtyManager>("pty"), workspace, profile));
  });
  d.sync_off_main("run_profile_stop", [](Call& c) {
    auto workspace = c.arg<Str>("workspace");
    auto profile = c.arg<Str>("profileId");
    return reply(c.state<RunManager>("manager").run_profile_stop(c.state<PtyManager>("pty"), workspace, profile));
  });
  d.sync_off_main("run_profile_status", [](Call& c) {
    auto workspace = c.arg<Str>("workspace");
    return reply(c.state<RunManager>("manager").run_profile_status(workspace));
  });
}

}  // namespace varnel::terminal
