// TurnServices: everything one turn (a mission turn, a specialist, a follow-up) calls
// beyond itself: its model connection, the store and the event bus, the run it belongs
// to, its conversation writer, MCP and language-server slots, and the tools it runs.
// src/app builds one per turn from the process's managed state; tests build their own.
// The turn owns it for its life and reads it from the turn's thread (the tool backend
// and the hooks from the batch's too).
#pragma once
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "llm/client.hpp"
#include "protocol/tool_entry.hpp"
#include "protocol/tool_hook.hpp"
#include "turn/control_services.hpp"
#include "turn/language_servers.hpp"
#include "turn/mcp_servers.hpp"
#include "turn/time_limits.hpp"
#include "turn/tool_backend.hpp"

namespace varnel::turn {

// What a turn says of its end (that it completed), held until that end is stored. The
// frame that writes a turn's last status makes one: after that write it sends what the
// turn handed it, in order, or drops it when the end was not stored. Any thread.
class EndNews {
 public:
  // Held until settled; once settled, sent at once or dropped as the end was.
  void add(std::function<void()> send);
  void settle(bool stored);

 private:
  std::mutex mu_;
  std::vector<std::function<void()>> held_;  // under mu_
  std::optional<bool> stored_;               // under mu_: set once settled
};

struct TurnServices {
  llm::LlmClient model;
  std::shared_ptr<platform::EventBus> app;  // null: nothing is announced
  store::DbState db;
  std::optional<std::string> run_id{};  // the mission run the turn's events carry
  // The round whose commit the turn's short writes join (its messages, usage, tool log);
  // none between rounds: they commit at once. Set for a round by JoinRound.
  store::RoundId round{};
  // Writes the turn's conversation messages; null: a later key's switch is not noted.
  std::shared_ptr<llm::TaskMessages> messages{};
  std::shared_ptr<McpServers> mcp_servers = std::make_shared<McpServers>();
  std::shared_ptr<LspSession> lsp{};  // started by the turn when it needs one
  // The tools the user allowed for the rest of the session.
  std::shared_ptr<llm::SessionTools> session_allowed_tools = std::make_shared<llm::SessionTools>();
  // The built-in, MCP, language-server and browser tools; never null.
  std::shared_ptr<ToolBackend> tools = unconfigured_tool_backend();
  // The entries whose traits the turn reads, the one answer to what a tool is; never
  // null. src/app gives every turn the process table; a turn built without one knows no tool.
  std::shared_ptr<const protocol::ToolTable> tool_table = std::make_shared<const protocol::ToolTable>();
  // Run around every tool call, in descending priority (ordered_hooks).
  protocol::HookList hooks{};
  // What the control tools and the completion gate ask of other subsystems; null: the
  // dispatch's TurnControls over `db`.
  std::shared_ptr<const ControlServices> controls{};
  TurnTimeLimits limits{};
  // Where the turn's word that it completed waits for its end to be stored; null: that
  // word goes out at once (a turn run with no frame).
  std::shared_ptr<EndNews> end_news{};
};

// Sends `send` once the turn's end is stored (see EndNews), or at once with no frame.
void announce_end(const TurnServices& t, std::function<void()> send);

// For a round's life, the turn's short writes and its model's key charges go into
// `commit`; once it has ended, they commit at once.
class JoinRound {
 public:
  JoinRound(TurnServices& t, const store::RoundCommit& commit) : t_(t), was_(t.round) {
    t.round = t.model.round = commit.id();
  }
  ~JoinRound() { t_.round = t_.model.round = was_; }
  JoinRound(const JoinRound&) = delete;
  JoinRound& operator=(const JoinRound&) = delete;

 private:
  TurnServices& t_;
  store::RoundId was_;
};

// A turn of its own model connection (new_llm_client over `db`), with no tools nor hooks.
TurnServices new_turn_services(std::shared_ptr<platform::EventBus> app, store::DbState db,
                               std::shared_ptr<const llm::LlmSettings> settings = nullptr);

// Where the turn's streamed replies for `task_id` are announced.
inline llm::StreamTarget stream_target(const TurnServices& t, const std::string& task_id) {
  return {task_id, t.app, t.run_id, t.messages};
}

// The list in descending priority; hooks of equal priority keep their order.
inline protocol::HookList ordered_hooks(protocol::HookList hooks) {
  protocol::sort_hooks(hooks);
  return hooks;
}

}  // namespace varnel::turn
