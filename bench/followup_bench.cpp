// The mission follow-up: its loop's cost per iteration against a loopback model that
// answers every request at once with one list_directory call (150 iterations, then the
// hard cap pauses it), and the per-iteration context maintenance on a 300-message list.
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "chat/followup.hpp"
#include "chat/followup_context.hpp"
#include "dispatch/tool_backend.hpp"
#include "llm/client.hpp"
#include "platform/events.hpp"
#include "protocol/chat_message.hpp"
#include "store/database.hpp"
#include "store/sqlite.hpp"
#include "tools/tool_registry.hpp"
#include "turn/turn_services.hpp"

namespace {

using varnel::json;
namespace fs = std::filesystem;

// Serves on its own thread for as long as the object lives, and answers from the request alone,
// with no state kept between requests.
class ListingModel {
 public:
  ListingModel() {
    srv_.Post("/v1/chat/completions", [](const httplib::Request& req, httplib::Response& res) {
      // With exceptions off, a bad body gives a discarded value, which is no object, so the count
      // stays 0 and a reply is still sent.
      auto body = json::parse(req.body, nullptr, false);
      // The tool results already in the list number the next call: a request holding seven of them
      // gets call_7, so ids do not repeat as the list grows.
      int answered = 0;
      if (body.is_object())
        for (const auto& m : body["messages"]) answered += m.value("role", "") == "tool";
      json d = {{"index", 0},
                {"id", "call_" + std::to_string(answered)},
                {"type", "function"},
                {"function", {{"name", "list_directory"}, {"arguments", R"({"path": "."})"}}}};
      auto chunk = [](const json& j) { return "data: " + j.dump() + "\n\n"; };
      // Three server-sent events in one body: the tool call, an empty delta with the finish
      // reason, and the end mark. The blank line after each is what ends an event.
      res.set_content(
          chunk({{"choices", json::array({{{"index", 0}, {"delta", {{"tool_calls", json::array({d})}}}}})}}) +
              chunk({{"choices",
                      json::array({{{"index", 0}, {"delta", json::object()}, {"finish_reason", "tool_calls"}}})}}) +
              "data: [DONE]\n\n",
          "text/event-stream");
    });
    // Small chunks at once: without it the reply waits on the peer's delayed ACK.
    srv_.set_socket_options([](socket_t sock) {
      int one = 1;
      ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    });
    // Bound here and not in the thread, so that base() knows the port once the constructor
    // returns.
    port_ = srv_.bind_to_any_port("127.0.0.1");
    th_ = std::thread([this] { srv_.listen_after_bind(); });
  }
  ~ListingModel() {
    // Stop comes first: the thread stays in listen_after_bind until then, and join would wait for
    // ever.
    srv_.stop();
    th_.join();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  httplib::Server srv_;
  int port_ = 0;
  std::thread th_;
};

void BM_FollowupIteration(benchmark::State& state) {
  ListingModel model;
  const fs::path dir = fs::temp_directory_path() / ("varnel-followup-bench-" + std::to_string(::getpid()));
  // Clears what an earlier process with the same id may have left, so the inserts below meet no
  // old rows.
  fs::remove_all(dir);
  fs::create_directories(dir / "ws");
  auto conn = varnel::store::init_database(dir / ".varnel");
  if (!conn) {
    state.SkipWithError(conn.error().c_str());
    return;
  }
  (void)conn->execute_batch("DELETE FROM agents; INSERT INTO conversations (id, title) VALUES ('c1', 't');");
  (void)conn->execute(
      "INSERT INTO api_keys (provider, key_value, label, base_url, model, capability) VALUES ('p', 'sk', 'k', ?1, 'm', "
      "'chat')",
      {model.base() + "/v1"});
  (void)conn->execute(
      "INSERT INTO tasks (id, conversation_id, goal, status, workspace_dir) VALUES ('t1', 'c1', 'List the folder', "
      "'idle', ?1)",
      {(dir / "ws").string()});
  // The rows above go in through the bare connection; from here on it belongs to db.
  varnel::store::DbState db(std::move(*conn));
  auto bus = std::make_shared<varnel::platform::EventBus>();
  auto settings = std::make_shared<varnel::llm::LlmSettings>();
  // Both addresses lead to the loopback model, as does the api_keys row.
  settings->hosted_base = model.base() + "/";
  settings->local_server = model.base();
  std::uint64_t iterations = 0;
  double seconds = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    varnel::turn::TurnServices services = varnel::turn::new_turn_services(bus, db, settings);
    services.tools = varnel::dispatch::registry_backend(std::make_shared<varnel::tools::ToolRegistry>());
    auto r = varnel::chat::continue_mission_followup(services, "t1", "keep listing", (dir / "ws").string(),
                                                     varnel::platform::CancelToken::never(), std::nullopt);
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    benchmark::DoNotOptimize(r);
    // A constant, not read from the result: it has to match the hard cap that pauses the loop.
    iterations += 150;
  }
  // Three follow-ups count as 450 iterations, so 0.9 s in total gives 2 ms. With none run the
  // figure is 0 and not a division by zero.
  state.counters["ms_per_iteration"] = iterations ? seconds * 1000.0 / static_cast<double>(iterations) : 0.0;
  fs::remove_all(dir);
}
BENCHMARK(BM_FollowupIteration)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_MaintainFollowupContext300(benchmark::State& state) {
  auto conn = varnel::store::Connection::open(":memory:");
  varnel::store::DbState db(std::move(*conn));
  auto bus = std::make_shared<varnel::platform::EventBus>();
  varnel::turn::TurnServices services = varnel::turn::new_turn_services(bus, db);
  varnel::chat::FollowupState s;
  // A pointer to the local above, which is declared first and so outlives s.
  s.services = &services;
  s.task_id = "t1";
  s.model_name = "unknown";
  s.iteration = 1;
  s.messages.push_back(varnel::protocol::ChatMessage::system(std::string(4000, 's')));
  // Roles repeat assistant, user, tool: 4 is an assistant, 5 a user, 6 a tool result with the id
  // call_6. With the system message the list has 300 entries and 61,300 characters of content
  // before the first pass.
  for (int i = 1; i < 300; ++i) {
    json m = {{"role", i % 3 == 0   ? "tool"
                       : i % 3 == 1 ? "assistant"
                                    : "user"},
              {"content", "message " + std::to_string(i) + " " + std::string(180, 'x')}};
    if (i % 3 == 0) m["tool_call_id"] = "call_" + std::to_string(i);
    s.messages.push_back(varnel::protocol::ChatMessage::from_json(std::move(m)).value());
  }
  // The same state goes through every pass, so only the first sees the list as built; later ones
  // get what the pass before left.
  for (auto _ : state) {
    varnel::chat::maintain_followup_context(s);
    benchmark::DoNotOptimize(s.total_chars);
  }
  state.counters["total_chars"] = static_cast<double>(s.total_chars);
}
BENCHMARK(BM_MaintainFollowupContext300)->Unit(benchmark::kMicrosecond);

}  // namespace
