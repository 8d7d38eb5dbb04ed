/*
 * Builds the world a round runs in and offers the helpers that drive it and read back its traces.
 * The constructor seeds conversation c1 and task t1, then wires the workspace, tools, hooks and
 * event recorder together; `run` passes all of that to the dispatch. Failure counts and mission
 * state live in the fixture, so a second `run` in one test sees what the first left.
 */
#include "round_fixture.hpp"

#include <fstream>

#include "protocol/tool_call.hpp"
#include "sandbox/tool_hooks.hpp"
#include "support/defined_tools.hpp"

namespace varnel::dispatch::testing {

RoundTest::RoundTest() {
  varnel::testing::isolate_git(env);
  exec(
      "INSERT INTO conversations (id, title) VALUES ('c1', 'Mission');"
      "INSERT INTO tasks (id, conversation_id, goal, status) VALUES ('t1', 'c1', 'Fix the app', 'running');");
  workspace = home.path() / "ws";
  std::filesystem::create_directories(workspace);
  agent = std::make_unique<turn::TurnServices>(turn::new_turn_services(bus, *db));
  agent->tool_table = varnel::testing::defined_tool_table();
  // The handle goes into `sub_`, the last member declared, so it is released before the `events_`
  // and `mu_` that this callback uses.
  sub_ = bus->subscribe([this](const std::string& name, const ojson& payload) {
    std::lock_guard lk(mu_);
    events_.emplace_back(name, payload);
  });
  ctx.task_id = "t1";
  ctx.workspace = workspace.string();
  ctx.goal = "Fix the app";
  ctx.state = &state;
  deps.tools = tools;
  deps.hooks = sandbox::build_hook_list();
  agent->limits.dispatch.confirmation_wait = std::chrono::seconds(20);
  agent->limits.dispatch.permission_wait = std::chrono::seconds(20);
}

json RoundTest::raw_call(const std::string& id, const std::string& name, const std::string& arguments) const {
  return json{{"id", id}, {"type", "function"}, {"function", {{"name", name}, {"arguments", arguments}}}};
}

json RoundTest::call(const std::string& id, const std::string& name, const json& args) const {
  return raw_call(id, name, args.dump());
}

ToolRoundOutcome RoundTest::run(const std::vector<json>& calls) {
  json wire(calls);
  // The typed calls are gone once this overload returns. A test that inspects their arguments
  // afterwards must parse them itself and use the other overload.
  auto typed = protocol::take_wire_calls(wire);
  return run(typed);
}

ToolRoundOutcome RoundTest::run(std::vector<protocol::ToolCall>& typed) {
  return execute_tool_calls(typed, *agent, ctx, cancel, failures, deps);
}

std::vector<std::string> RoundTest::event_names() {
  std::lock_guard lk(mu_);
  std::vector<std::string> out;
  for (const auto& [n, p] : events_) out.push_back(n);
  return out;
}

std::vector<ojson> RoundTest::events_named(const std::string& name) {
  std::lock_guard lk(mu_);
  std::vector<ojson> out;
  for (const auto& [n, p] : events_)
    if (n == name) out.push_back(p);
  return out;
}

std::vector<std::pair<std::string, std::string>> RoundTest::messages() {
  auto g = db->lock();
  auto rows = g->conn().query_list("SELECT role, content FROM messages WHERE conversation_id = 'c1' ORDER BY id", {},
                                   [](const store::Row& r) -> Result<std::pair<std::string, std::string>> {
                                     // NULL columns read as empty strings, and a failed query
                                     // below reads as an empty list.
                                     return std::pair{r.text(0).value_or(""), r.text(1).value_or("")};
                                   });
  return rows.value_or(std::vector<std::pair<std::string, std::string>>{});
}

// The temporary stream closes at the end of the statement, so the text is on disk before the next
// round.
void RoundTest::write_config(const std::string& text) { std::ofstream(workspace / "varnel.json") << text; }

}  // namespace varnel::dispatch::testing
