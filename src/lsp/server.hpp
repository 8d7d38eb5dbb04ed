// LspServer: one running language server, a JSON-RPC peer over its pipes in
// "Content-Length" frames that answers the server's own requests and keeps the latest
// diagnostics per document. Requests and syncs may come from any thread (the owning set
// serialises them); stop() ends the process and joins the reader, and the destructor
// calls it.
#pragma once
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "lsp/framing.hpp"
#include "platform/process.hpp"
#include "platform/rpc_peer.hpp"
#include "platform/runtime.hpp"

namespace varnel::lsp {

// Bound of a reply's wait: the messages read since the wait began.
inline constexpr int kReplyMessageLimit = 20;

class LspServer {
 public:
  LspServer(platform::Child child, std::string language, std::vector<std::string> extensions,
            std::chrono::milliseconds stop_grace);
  ~LspServer();
  LspServer(const LspServer&) = delete;
  LspServer& operator=(const LspServer&) = delete;

  const std::string& language() const { return language_; }
  const std::vector<std::string>& extensions() const { return extensions_; }
  pid_t pid() const { return peer_.pid(); }
  bool initialized = false;

  // Sends a request and waits for its reply: the whole reply message, or "LSP response
  // timeout", "Response not found after 20 messages", the write's or the stream's failure.
  Result<json> request(std::string_view method, const json& params, std::chrono::milliseconds limit,
                       const platform::CancelToken& token = platform::current_token());
  Status notify(std::string_view method, const json& params);
  // Opens the document on first use (version 1), else changes it (the next version), and
  // waits up to `limit` for the diagnostics the server publishes for that version
  // afterwards (`silent_limit` once a wait went unanswered by a server that has published
  // nothing yet); nullopt when none came.
  std::optional<std::vector<LspDiagnostic>> sync(const std::string& path, const std::string& text,
                                                 std::chrono::milliseconds limit,
                                                 std::chrono::milliseconds silent_limit);
  // Opens the document when it is not open yet; nothing is awaited.
  void ensure_open(const std::string& path, const std::string& text);
  bool is_open(const std::string& path) const;
  // Why the server is gone once its output has ended (it exited or closed it); else nothing.
  std::optional<std::string> ended_reason();

  // Closes the input, waits the grace for the server to go, then stops its group.
  void close_input();
  void stop(std::chrono::steady_clock::time_point deadline);
  void stop();

 private:
  std::optional<json> answer_server_request(const json& msg);
  void note_notification(const json& msg, std::uint64_t seq);

  std::string language_;
  std::vector<std::string> extensions_;
  std::chrono::milliseconds stop_grace_;
  // Guarded by the peer's lock (the notification handler runs under it).
  std::map<std::string, std::pair<std::uint64_t, std::vector<LspDiagnostic>>> published_;  // path → (seq, list)
  // The document version a publication names, where the server names one.
  std::map<std::string, std::int64_t> published_versions_;
  std::map<std::string, int> versions_;  // open documents by path
  // A wait ended with nothing while the server had published nothing at all: later waits
  // take the silent limit until it publishes.
  bool silent_ = false;
  // Last: its reader thread starts at once and calls into what is above.
  platform::RpcPeer peer_;
};

}  // namespace varnel::lsp
