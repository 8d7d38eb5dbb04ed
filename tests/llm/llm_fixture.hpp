// A real chats.db under a temporary HOME, a fake chat-completions server, an event bus
// that records `agent-token` events, and an LlmClient whose endpoints point at the
// fake server with short limits.
#pragma once
#include <gtest/gtest.h>

#include <memory>
#include <mutex>

#include "ipc/dispatcher.hpp"
#include "llm/client.hpp"
#include "support/fake_llm_server.hpp"
#include "support/temp_home.hpp"

namespace varnel::testing {

struct SavedMessage {
  std::string task_id, role, content;
};

class RecordingMessages : public llm::TaskMessages {
 public:
  void save_task_message(store::RoundId, const std::string& task_id, const std::string& role,
                         const std::string& content, const std::optional<std::string>&) override {
    std::lock_guard lk(mu);
    saved.push_back({task_id, role, content});
  }
  std::mutex mu;
  std::vector<SavedMessage> saved;
};

class LlmTest : public ::testing::Test {
 public:
  LlmTest();
  std::int64_t add_key(const std::string& label, const std::string& base_url, const std::string& model,
                       const std::string& key = "sk-test", const std::string& capability = "chat",
                       std::int64_t tokens_used = 0);
  void sign_in(const std::string& token = "tok-123");
  void exec(const std::string& sql);
  std::int64_t tokens_of(std::int64_t key_id);
  std::vector<ojson> events();

  TempHome home;
  FakeLlmServer server;
  std::shared_ptr<store::DbState> db = open_db();
  std::shared_ptr<platform::EventBus> bus = std::make_shared<platform::EventBus>();
  std::shared_ptr<llm::LlmSettings> settings = make_settings();
  std::shared_ptr<RecordingMessages> saved = std::make_shared<RecordingMessages>();
  llm::LlmClient client = llm::new_llm_client(*db, settings);
  std::optional<std::string> run_id;
  // Where a streamed call of the test's task announces itself: the fixture's bus and writer.
  llm::StreamTarget to(const std::string& task_id) const { return {task_id, bus, run_id, saved}; }
  std::shared_ptr<ipc::StateRegistry> registry = std::make_shared<ipc::StateRegistry>();
  ipc::Dispatcher dispatcher{registry, [](std::function<void()> f) { f(); }};

 private:
  std::shared_ptr<store::DbState> open_db();
  std::shared_ptr<llm::LlmSettings> make_settings();
  std::mutex ev_mu_;
  std::vector<ojson> events_;
  std::shared_ptr<void> sub_;
};

}  // namespace varnel::testing
