/*
 * Builds the application shell for a test, points its model settings at the fake chat server and
 * records what the shell's event bus emits. The constructor builds the shell first, then installs
 * the settings and the narrative responder, and subscribes the recorder last. Bus callbacks append
 * to one list under a mutex and wake the waits, which search that list again. The destructor takes
 * recorder and shell down in reverse order, then waits for background work while the fake server
 * still runs.
 */
#include "support/mission_harness.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "app/run_app.hpp"
#include "ipc/dispatcher.hpp"
#include "llm/settings.hpp"
#include "platform/events.hpp"
#include "platform/runtime.hpp"
#include "store/db_state.hpp"
#include "store/llm_config.hpp"

namespace varnel::testing {

EventRecorder::EventRecorder(platform::EventBus& bus) {
  // The callback uses this recorder's mutex and list; sub_ is declared last in the class, so it is
  // released before either of them is destroyed.
  sub_ = bus.subscribe([this](const std::string& name, const ojson& payload) {
    {
      std::lock_guard lk(mu_);
      events_.push_back({name, payload});
    }
    cv_.notify_all();
  });
}

std::vector<RecordedEvent> EventRecorder::all() const {
  std::lock_guard lk(mu_);
  return events_;
}

std::vector<ojson> EventRecorder::named(const std::string& name) const {
  std::lock_guard lk(mu_);
  std::vector<ojson> out;
  for (const auto& e : events_)
    if (e.name == name) out.push_back(e.payload);
  return out;
}

bool EventRecorder::wait_for(const std::string& name, const std::function<bool(const ojson&)>& pred,
                             std::chrono::milliseconds limit) const {
  std::unique_lock lk(mu_);
  // Each wake-up searches the whole list, so an event recorded before the call satisfies the wait
  // at once; call clear() first to wait for a new one. The predicate runs with mu_ held and must
  // not call this recorder's methods.
  return cv_.wait_for(lk, limit, [&] {
    for (const auto& e : events_)
      if (e.name == name && pred(e.payload)) return true;
    return false;
  });
}

bool EventRecorder::wait_for(const std::string& name, std::chrono::milliseconds limit) const {
  return wait_for(
      name, [](const ojson&) { return true; }, limit);
}

void EventRecorder::clear() {
  std::lock_guard lk(mu_);
  events_.clear();
}

MissionHarness::MissionHarness() {
  ::unsetenv("VR_CLOUD_API_URL");
  auto built = app::build_shell();
  // Throwing from the constructor means ~MissionHarness does not run, though the home and server
  // members are still destroyed.
  if (!built) throw std::runtime_error(built.error());
  shell = std::move(*built);
  // Every model endpoint the client may pick points at the fake server, with limits
  // short enough for tests and wide enough for the sanitizer build.
  using namespace std::chrono_literals;
  auto s = std::make_shared<llm::LlmSettings>();
  s->hosted_base = server.base_url() + "/";
  s->local_server = server.base_url();
  s->key_test_origin = server.base_url();
  s->timeouts.connect = 2s;
  s->timeouts.stream_headers = 5s;
  s->timeouts.stream_idle = 5s;
  s->timeouts.stream_wall_clock = 20s;
  shell->state->put(s);
  server.respond(kChat, narrative_reply);
  events = std::make_unique<EventRecorder>(*shell->events);
}

MissionHarness::~MissionHarness() {
  // The recorder goes before the shell that owns its bus. The server and home members outlive this
  // whole body, so background work can still reach them during the wait below.
  events.reset();
  shell.reset();
  // Work a mission left behind (its learning materials) ends with its test: a thread
  // still in a model call at exit would be reported as a leak, or reach the next test.
  EXPECT_TRUE(platform::background_tasks().wait_all_for(std::chrono::seconds(60)));
}

ipc::Dispatcher& MissionHarness::dispatcher() { return *shell->dispatcher; }
ipc::StateRegistry& MissionHarness::state() { return *shell->state; }
store::DbState& MissionHarness::db() { return *shell->state->find<store::DbState>(); }
platform::EventBus& MissionHarness::bus() { return *shell->events; }

Result<ojson> MissionHarness::call(const std::string& command, json args) {
  return shell->dispatcher->call(command, std::move(args));
}

// ASSERT_TRUE needs a void function and returns from this one only, so the calling test carries on
// after a failed statement unless it checks for the failure.
void MissionHarness::exec(const std::string& sql) {
  auto g = db().lock();
  ASSERT_TRUE(g);
  auto r = g->conn().execute_batch(sql);
  ASSERT_TRUE(r) << r.error();
}

// The git variables are set for the whole process, and the harness does not restore them when it
// goes.
std::filesystem::path MissionHarness::strict_workspace(const std::string& folder) {
  ::setenv("GIT_CONFIG_GLOBAL", "/dev/null", 1);
  ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
  server.set_strict(true);
  seed_chat_model();
  auto ws = home.path() / folder;
  std::filesystem::create_directories(ws);
  return ws;
}

// Returns key_id 0 when the database cannot be locked; the model and base URL are filled in either
// way.
SeededModel MissionHarness::seed_chat_model(const std::string& model, const std::string& key) {
  SeededModel out{0, model, server.key_base()};
  {
    // This guard ends with the block, so it is not held while save_llm_config works on the same
    // DbState.
    auto g = db().lock();
    EXPECT_TRUE(g);
    if (!g) return out;
    auto r = g->conn().execute(
        "INSERT INTO api_keys (provider, key_value, label, base_url, model, capability) VALUES "
        "('openai', ?1, ?2, ?3, ?4, 'chat')",
        {key, model, out.base_url, model});
    EXPECT_TRUE(r) << r.error();
    // SQLite keeps this value per connection for its latest insert, so it is read under the same
    // guard as the insert.
    out.key_id = g->conn().last_insert_rowid();
  }
  auto saved = store::save_llm_config(db(), "openai", key, model, out.base_url);
  EXPECT_TRUE(saved) << saved.error();
  return out;
}

Result<MissionHarness::Bridge> MissionHarness::listen_bridge() {
  platform::shell::BridgeOptions opt;
  // Keeps the bridge's info directory inside this test's temporary home.
  opt.info_dir = home.data_dir();
  opt.handle_signals = false;
  VR_CHECK(app::listen(*shell, opt));
  return Bridge{shell->bridge->port(), shell->bridge->token()};
}

}  // namespace varnel::testing
