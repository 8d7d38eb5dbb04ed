// LlmClient: one turn's or one job's model connection (settings, HTTP client, the key
// pool it chooses from). Built by the owner with new_llm_client and passed by reference
// to every model call; it lives as long as the turn or job. What a turn holds beside it
// (events, store, run id, MCP servers, language server, conversation messages) is on
// turn::TurnServices.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/failure.hpp"
#include "core/json.hpp"
#include "llm/settings.hpp"
#include "llm/tool_hook.hpp"
#include "platform/events.hpp"
#include "platform/http.hpp"
#include "store/db_state.hpp"

namespace varnel::llm {

// Stores a message in a task's conversation (the missions subsystem's writer).
class TaskMessages {
 public:
  virtual ~TaskMessages() = default;
  // Into `round`'s commit; none: at once.
  virtual void save_task_message(store::RoundId round, const std::string& task_id, const std::string& role,
                                 const std::string& content, const std::optional<std::string>& tool_calls) = 0;
};

struct SessionTools {
  std::mutex mu;
  std::set<std::string> allowed;
};

class KeyReads;

struct LlmClient {
  // The key pool the calls choose from and charge, and the sign-in they read.
  store::DbState keys;
  std::shared_ptr<platform::HttpClient> http;
  // Where the endpoints and limits come from.
  std::shared_ptr<const LlmSettings> settings;
  // What the streamed calls keep of `keys` between them; none: each reads afresh.
  std::shared_ptr<KeyReads> key_reads;
  // The kept reads for a caller reading the pool on `db`: none unless `db` is the pool's
  // own store, whose write stamps they follow.
  KeyReads* reads_on(const store::DbState& db) const {
    return key_reads && keys.same_store(db) ? key_reads.get() : nullptr;
  }
  // The round whose commit the calls' key charges join; none: each commits at once.
  store::RoundId round{};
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
// A failure with the kind its text gives where a cancel can arrive as text from outside
// (a server's or a client library's error reads "stopped", "cancelled", …): such a
// failure is a cancel whatever its kind; any other keeps its own.
Failure failure_of_error(Failure failure);

}  // namespace varnel::llm
