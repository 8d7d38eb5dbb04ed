// AppContext: the one record the shell needs before the application runs (configuration,
// package descriptor, default window icon, command authority, embedded front end). Built
// once from constants on its own 8 MiB thread at start-up; immutable and shared after.
#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>

#include "appctx/app_config.hpp"
#include "appctx/asset_table.hpp"
#include "appctx/command_authority.hpp"
#include "appctx/version.hpp"

namespace varnel::appctx {

struct PackageDescriptor {
  std::string name;
  Version version;
  std::string_view authors, description, package_name;
};

struct WindowIcon {
  std::span<const std::uint8_t> rgba;  // rows top to bottom, 4 bytes a pixel
  std::uint32_t width = 0, height = 0;
};

struct AppContext {
  AppConfiguration config;
  PackageDescriptor package;
  WindowIcon default_window_icon;
  std::unique_ptr<const CommandAuthority> authority;
  std::unique_ptr<const EmbeddedAssetTable> assets;
};

// Fills the context from constants; throws when one of them fails to parse or compile.
AppContext build_context(EmbeddedAssetTable frontend, const ReleaseSettings& release = ReleaseSettings::from_build());

inline constexpr std::size_t kContextStackBytes = 8u << 20;
inline constexpr std::string_view kContextFailedLine = "fatal: the generated context panicked during creation.";

// Runs `job` on a named thread with an 8 MiB stack and waits. A throw there writes one
// line to standard error and ends the process with 101; so does a thread that cannot start.
AppContext run_on_context_thread(const std::function<AppContext()>& job);
// What run_app calls: the build's front end, built into the context on that thread.
std::shared_ptr<const AppContext> start_context();

// start_context's work begun at once on its own thread, so it runs beside the rest of
// start-up. get() (once) waits for it; a failure shows only there, with the same line and
// exit code. Dropped without get(), it waits for the build and discards it.
class PendingContext {
 public:
  PendingContext();
  ~PendingContext();
  PendingContext(const PendingContext&) = delete;
  PendingContext& operator=(const PendingContext&) = delete;
  std::shared_ptr<const AppContext> get();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace varnel::appctx
