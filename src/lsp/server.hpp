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

// One document handed to a server for a check, and what came of it: the diagnostics of
// its text, or nothing when no report came in time (the file is unchecked, not clean).
struct LspDocument {
  std::string path;
  std::string text;
};
using LspReport = std::optional<std::vector<LspDiagnostic>>;

class LspServer {
 public:
  using Clock = std::chrono::steady_clock;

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
  // The write itself is bounded by `limit` too.
  Result<json> request(std::string_view method, const json& params, std::chrono::milliseconds limit,
                       const platform::CancelToken& token = platform::current_token());
  Status notify(std::string_view method, const json& params, std::chrono::milliseconds write_limit);
  // What the initialize reply says the server offers: reports asked for per document
  // (pull diagnostics), and a cheap request on a document to learn that it has read
  // everything sent before.
  void take_capabilities(const json& capabilities);

  // Opens each document on first use (version 1), else changes it (the next version), and
  // waits until `deadline` for what the server reports on each version: the reply to a
  // pull request where the server offers them, else what it publishes afterwards. A
  // server that does not name versions in what it publishes may publish nothing for a
  // text that gives the same report as the last one; once it has answered a request sent
  // after the text, the report is awaited as long as its slowest report has taken to
  // come (half as much again), and the last report stands after that. `silent_limit`
  // bounds the wait of a server that has published nothing yet once a wait went
  // unanswered. All texts are handed over before any report is awaited.
  std::vector<LspReport> sync(const std::vector<LspDocument>& docs, Clock::time_point deadline,
                              std::chrono::milliseconds silent_limit);
  // Opens the document when it is not open yet; nothing is awaited.
  void ensure_open(const std::string& path, const std::string& text, std::chrono::milliseconds write_limit);
  bool is_open(const std::string& path) const;
  // Why the server is gone once its output has ended (it exited or closed it); else nothing.
  std::optional<std::string> ended_reason();
  // Why its input can no longer be trusted: a write that failed, possibly cut in the
  // middle of a message (a server that stopped reading). Nothing while it can.
  std::optional<std::string> broken() const;

  // Closes the input, waits the grace for the server to go, then stops its group.
  void close_input();
  void stop(Clock::time_point deadline);
  void stop();

 private:
  std::optional<json> answer_server_request(const json& msg);
  void note_notification(const json& msg, std::uint64_t seq);
  // Notes a write that failed while the input was open.
  void note_sent(const platform::RpcSent& sent);

  std::string language_;
  std::vector<std::string> extensions_;
  std::chrono::milliseconds stop_grace_;
  bool pull_ = false;                   // answers textDocument/diagnostic
  std::optional<std::string> barrier_;  // the request on a document it answers cheaply
  // Guarded by the peer's lock (the notification handler runs under it).
  std::map<std::string, std::pair<std::uint64_t, std::vector<LspDiagnostic>>> published_;  // path → (seq, list)
  // The document version a publication names, where the server names one.
  std::map<std::string, std::int64_t> published_versions_;
  bool names_versions_ = false;          // some publication named its version
  std::map<std::string, int> versions_;  // open documents by path
  // The last text sent per document that no report has followed yet: when it was sent,
  // its version, and until when a report still counts as its own.
  struct Sent {
    Clock::time_point at;
    int version = 0;
    Clock::time_point until;
  };
  std::map<std::string, Sent> awaiting_;
  // The longest a report has taken to follow its text.
  Clock::duration slowest_{};
  // A wait ended with nothing while the server had published nothing at all: later waits
  // take the silent limit until it publishes.
  bool silent_ = false;
  std::optional<std::string> broken_;
  // Last: its reader thread starts at once and calls into what is above.
  platform::RpcPeer peer_;
};

}  // namespace varnel::lsp
