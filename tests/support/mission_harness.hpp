// MissionHarness: what a mission-level test needs, built from the real pieces: a fresh
// HOME holding the real start-up stores, the process's dispatcher with every folder's
// commands, the fake chat-completions server (strict on request), a recorder of every
// emitted event, and helpers that seed a chat model pointing at the fake server.
#pragma once
#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "support/fake_llm_server.hpp"
#include "support/temp_home.hpp"

namespace varnel::app {
struct Shell;
}
namespace varnel::ipc {
class Dispatcher;
class StateRegistry;
}  // namespace varnel::ipc
namespace varnel::platform {
class EventBus;
}
namespace varnel::store {
class DbState;
}

namespace varnel::testing {

struct RecordedEvent {
  std::string name;
  ojson payload;
};

// Records every event of a bus from construction on; waits watch a limit.
class EventRecorder {
 public:
  explicit EventRecorder(platform::EventBus& bus);
  std::vector<RecordedEvent> all() const;
  std::vector<ojson> named(const std::string& name) const;
  // True once an event named `name` whose payload satisfies `pred` was recorded.
  bool wait_for(const std::string& name, const std::function<bool(const ojson&)>& pred,
                std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  bool wait_for(const std::string& name, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  void clear();

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<RecordedEvent> events_;
  std::shared_ptr<void> sub_;
};

struct SeededModel {
  std::int64_t key_id = 0;
  std::string model;
  std::string base_url;
};

class MissionHarness {
 public:
  MissionHarness();
  ~MissionHarness();
  MissionHarness(const MissionHarness&) = delete;

  ipc::Dispatcher& dispatcher();
  ipc::StateRegistry& state();
  store::DbState& db();
  platform::EventBus& bus();
  // Invokes a command and waits for its reply.
  Result<ojson> call(const std::string& command, json args = json::object());
  // Runs SQL on the chats database (seeding rows a test needs).
  void exec(const std::string& sql);

  // A chat key in the pool and the fallback configuration both naming `model` on the
  // fake server, so every model choice lands there.
  SeededModel seed_chat_model(const std::string& model = "test-model", const std::string& key = "sk-test");
  // The usual start of a mission test: git kept from the user's configuration, the
  // server strict, a chat model seeded, and an empty workspace folder, which it returns.
  std::filesystem::path strict_workspace(const std::string& folder = "ws");
  // The shell's loopback bridge, listening as the front end reaches it.
  struct Bridge {
    std::uint16_t port = 0;
    std::string token;
  };
  Result<Bridge> listen_bridge();

  TempHome home;  // first: everything below lives in it
  FakeLlmServer server;
  std::unique_ptr<app::Shell> shell;
  std::unique_ptr<EventRecorder> events;
};

}  // namespace varnel::testing
