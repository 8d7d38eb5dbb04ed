/*
 * Fills an AppContext from constants and does so on a dedicated large-stack thread. build_context
 * does the filling; build_on_context_thread records a context, a failed build or a thread that did
 * not start in a Built, and finish turns that record into a context or ends the process.
 * start_context runs both steps in one blocking call, while PendingContext starts the first in its
 * constructor and leaves the second to get().
 */
#include "appctx/context.hpp"

#include <pthread.h>

#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "core/log.hpp"
#include "platform/runtime.hpp"

namespace varnel::appctx {
namespace {

constexpr std::uint32_t kIconSide = 32;

// An orange emblem with a soft orange glow on a near-black ground, fully opaque.
constexpr std::array<std::uint8_t, kIconSide * kIconSide * 4> make_icon() {
  std::array<std::uint8_t, kIconSide * kIconSide * 4> px{};
  constexpr int kGround[3] = {18, 16, 20}, kOrange[3] = {255, 132, 24};
  for (int y = 0; y < int(kIconSide); ++y) {
    for (int x = 0; x < int(kIconSide); ++x) {
      // Offsets are doubled because the centre falls between pixels 15 and 16: they get -1 and 1,
      // so the emblem is symmetric in integer arithmetic.
      int dx = 2 * x + 1 - int(kIconSide), dy = 2 * y + 1 - int(kIconSide);
      int d2 = (dx * dx + dy * dy) / 4;                                   // squared distance from the centre, in pixels
      // The weight of orange out of 256. At d2 = 100 it is 96 * 160 / 132 = 116, which makes red
      // (255 * 116 + 18 * 140) / 256 = 125.
      int mix = d2 <= 64 ? 256 : d2 >= 196 ? 0 : (196 - d2) * 160 / 132;  // emblem, then glow falloff
      const std::size_t at = 4 * (std::size_t(y) * kIconSide + std::size_t(x));
      for (int c = 0; c < 3; ++c)
        px[at + std::size_t(c)] = static_cast<std::uint8_t>((kOrange[c] * mix + kGround[c] * (256 - mix)) / 256);
      px[at + 3] = 255;
    }
  }
  return px;
}

constexpr auto kIcon = make_icon();

template <class T>
T must(Result<T> r) {
  if (!r) throw std::runtime_error(r.error());
  return std::move(*r);
}

}  // namespace

AppContext build_context(EmbeddedAssetTable frontend, const ReleaseSettings& release) {
  AppContext ctx;
  ctx.config = build_app_configuration(release);
  auto assets = std::make_unique<const EmbeddedAssetTable>(std::move(frontend));
  ctx.package.name = ctx.config.product_name;
  ctx.package.version = must(parse_version("1.4.2"));
  ctx.package.authors = "you";
  ctx.package.description = "A shell app";
  ctx.package.package_name = "shell-app";
  PermissionCatalogue catalogue = build_permission_catalogue();
  // Reads the catalogue, so it has to come before the catalogue is moved into the authority.
  CommandTable granted = build_granted_commands(catalogue);
  GlobalScopes globals;
  globals["opener"] = build_opener_scope();
  ctx.authority = std::make_unique<const CommandAuthority>(std::move(catalogue), std::move(granted), CommandTable{},
                                                           std::map<std::uint64_t, json>{}, std::move(globals), false);
  // The icon is a span over kIcon, whose static storage outlives the context.
  ctx.default_window_icon = WindowIcon{kIcon, kIconSide, kIconSide};
  ctx.assets = std::move(assets);
  return ctx;
}

namespace {

struct Built {
  // Stays true when the build throws, so finish reports a failed build and not a failed thread.
  bool started = true;
  std::optional<AppContext> ctx;
};

Built build_on_context_thread(const std::function<AppContext()>& job) {
  Built b;
  try {
    b.started = platform::run_on_thread_with_stack(kContextStackBytes, [&] {
      pthread_setname_np(pthread_self(), "gen-context");
      b.ctx.emplace(job());
    });
  } catch (...) {
    b.ctx.reset();
  }
  return b;
}

// Tests started first, since ctx is empty in both failures and the messages differ. _Exit skips
// static destructors and atexit handlers.
AppContext finish(Built b) {
  if (!b.started) {
    log::error("unable to create thread with 8MiB stack");
    std::_Exit(101);
  }
  if (!b.ctx) {
    log::error("{}", kContextFailedLine);
    std::_Exit(101);
  }
  return std::move(*b.ctx);
}

AppContext build_frontend_context() { return build_context(frontend_descriptor()); }

}  // namespace

AppContext run_on_context_thread(const std::function<AppContext()>& job) {
  return finish(build_on_context_thread(job));
}

std::shared_ptr<const AppContext> start_context() {
  return std::make_shared<const AppContext>(run_on_context_thread(build_frontend_context));
}

struct PendingContext::State {
  Built built;
  std::thread thread;
};

PendingContext::PendingContext() : state_(std::make_unique<State>()) {
  try {
    // Captures the heap-held State, not this. The thread writes built, so nobody may read it
    // before the join.
    state_->thread = std::thread([s = state_.get()] { s->built = build_on_context_thread(build_frontend_context); });
  } catch (const std::system_error&) {
    state_->built.started = false;  // reported by get(), as a context thread that cannot start
  }
}

PendingContext::~PendingContext() {
  if (state_->thread.joinable()) state_->thread.join();
}

// The join makes built readable here. Built is moved out, so a second call would return a hollow,
// moved-from context.
std::shared_ptr<const AppContext> PendingContext::get() {
  if (state_->thread.joinable()) state_->thread.join();
  return std::make_shared<const AppContext>(finish(std::move(state_->built)));
}

}  // namespace varnel::appctx
