// LlmClient: one turn's or one job's model connection (settings, HTTP client, the key
// pool it chooses from). Built by the owner with new_llm_client and passed by reference
// to every model call; it lives as long as the turn or job. What a turn holds beside it
// (events, store, run id, MCP servers, language server, conversation messages) is on
// turn::TurnServices; the interfaces below are how the turn holds the higher subsystems.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "llm/settings.hpp"
#include "llm/tool_hook.hpp"
#include "platform/events.hpp"
#include "platform/http.hpp"
#include "store/db_state.hpp"

namespace varnel::llm {

// A live MCP server connection owned by the MCP subsystem.
class McpConnection {
 public:
  virtual ~McpConnection() = default;
};
struct McpServers {
  std::mutex mu;  // held across a request to a server
  std::map<std::string, std::shared_ptr<McpConnection>> servers;
};

// One diagnostic of a synchronised document.
struct LspDiagnostic {
  std::string severity;  // "error", "warning", "info", "hint"
  std::string message;
  std::int64_t line = 0;  // as the server reports it
  std::optional<std::string> tag;
};

// A running language-server client owned by the language-server subsystem.
class LspSession {
 public:
  virtual ~LspSession() = default;
  // Opens or updates the document and returns its diagnostics; none when the server
  // does not answer.
  virtual std::vector<LspDiagnostic> sync_document(const std::string& path, const std::string& text) {
    (void)path, (void)text;
    return {};
  }
};

// Stores a message in a task's conversation (the missions subsystem's writer).
class TaskMessages {
 public:
  virtual ~TaskMessages() = default;
  virtual void save_task_message(const std::string& task_id, const std::string& role, const std::string& content,
                                 const std::optional<std::string>& tool_calls) = 0;
};

struct SessionTools {
  std::mutex mu;
  std::set<std::string> allowed;
};

struct LlmClient {
  // The key pool the calls choose from and charge, and the sign-in they read.
  store::DbState keys;
  std::shared_ptr<platform::HttpClient> http;
  // Where the endpoints and limits come from.
  std::shared_ptr<const LlmSettings> settings;
};

// Where a streamed reply is announced while it arrives: its task, the bus its pieces go
// to (none: not announced) under the turn's run id, and the writer that notes a switch
// to a later key (none: not noted). The turn's, handed to each streamed call.
struct StreamTarget {
  std::string task_id;
  std::shared_ptr<platform::EventBus> app;
  std::optional<std::string> run_id;
  std::shared_ptr<TaskMessages> messages;
};

// Connect limit 10 s, pooled connections closed after 60 s idle, keep-alive probes
// every 30 s, no limit on a whole request.
LlmClient new_llm_client(store::DbState keys, std::shared_ptr<const LlmSettings> settings = nullptr);

// Sleep-free cancellation checks shared by the senders.
bool current_task_cancelled();
bool is_cancel_error(std::string_view text);

}  // namespace varnel::llm
