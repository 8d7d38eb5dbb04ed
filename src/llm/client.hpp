// LlmClient: the context of one turn's or one job's model calls (events, database,
// HTTP client, run id, per-session state). Built by the owner with new_llm_client and
// passed by reference to every model call; it lives as long as the turn or job. What
// it holds of higher subsystems (MCP servers, language server, conversation messages)
// it holds through the interfaces below; the tool-call hooks are the turn's.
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
  std::shared_ptr<platform::EventBus> app;
  std::optional<std::string> run_id;
  store::DbState db;
  std::shared_ptr<platform::HttpClient> http;
  std::shared_ptr<SessionTools> session_allowed_tools;
  std::shared_ptr<McpServers> mcp_servers;
  std::shared_ptr<LspSession> lsp;
  // Not part of the record's shape above: where the endpoints and limits come from, and
  // the conversation writer used when a later key serves a streamed call.
  std::shared_ptr<const LlmSettings> settings;
  std::shared_ptr<TaskMessages> messages;
};

// Connect limit 10 s, pooled connections closed after 60 s idle, keep-alive probes
// every 30 s, no limit on a whole request.
LlmClient new_llm_client(std::shared_ptr<platform::EventBus> app, store::DbState db,
                         std::shared_ptr<const LlmSettings> settings = nullptr);

// Sleep-free cancellation checks shared by the senders.
bool current_task_cancelled();
bool is_cancel_error(std::string_view text);

}  // namespace varnel::llm
