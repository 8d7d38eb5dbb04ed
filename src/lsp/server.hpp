// LspServer: one running language server. It owns the child process, the write end of
// its input and the one reader thread that hands replies to pending requests, answers
// the server's own requests and keeps the latest diagnostics per document. Requests and
// syncs may come from any thread (the owning set serialises them); stop() ends the
// process and joins the reader, and the destructor calls it.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "lsp/framing.hpp"
#include "platform/process.hpp"
#include "platform/runtime.hpp"

namespace varnel::lsp {

// Bounds of the waits: the counts are messages read since the wait began.
inline constexpr int kReplyMessageLimit = 20;
inline constexpr int kDiagnosticsMessageLimit = 30;

class LspServer {
 public:
  LspServer(platform::Child child, std::string language, std::vector<std::string> extensions,
            std::chrono::milliseconds stop_grace);
  ~LspServer();
  LspServer(const LspServer&) = delete;
  LspServer& operator=(const LspServer&) = delete;

  const std::string& language() const { return language_; }
  const std::vector<std::string>& extensions() const { return extensions_; }
  pid_t pid() const { return child_.pid(); }
  bool initialized = false;

  // Sends a request and waits for its reply: the whole reply message, or "LSP response
  // timeout", "Response not found after 20 messages", the write's or the stream's failure.
  Result<json> request(std::string_view method, const json& params, std::chrono::milliseconds limit,
                       const platform::CancelToken& token = platform::current_token());
  Status notify(std::string_view method, const json& params);
  // Opens the document on first use (version 1), else changes it (the next version), and
  // waits for the diagnostics the server publishes for it afterwards.
  std::vector<LspDiagnostic> sync(const std::string& path, const std::string& text, std::chrono::milliseconds limit);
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
  void read_loop();
  void handle(json msg);
  void answer_server_request(const json& msg);
  Status write_body(const std::string& body);
  void queue_answer(std::string framed);
  void flush_outbox();
  void drain_outbox_locked();

  platform::Child child_;
  std::string language_;
  std::vector<std::string> extensions_;
  std::chrono::milliseconds stop_grace_;
  std::atomic<std::uint64_t> next_id_{1};
  std::mutex write_mu_;
  platform::CancelToken reader_token_;

  mutable std::mutex mu_;  // guards what follows; the reader notifies cv_
  std::condition_variable cv_;
  std::uint64_t seq_ = 0;  // messages read so far
  bool ended_ = false;
  std::string end_error_;
  struct Slot {
    std::uint64_t start = 0;  // messages read when the request was sent
    std::optional<json> reply;
    std::uint64_t at = 0;  // the reply's place in the stream
  };
  std::map<std::uint64_t, Slot> pending_;
  std::map<std::string, std::pair<std::uint64_t, std::vector<LspDiagnostic>>> published_;  // path → (seq, list)
  // The document version a publication names, where the server names one.
  std::map<std::string, std::int64_t> published_versions_;
  std::map<std::string, int> versions_;  // open documents by path
  std::vector<std::string> outbox_;      // answers to the server's requests, framed
  bool stopped_ = false;
  std::thread reader_;
};

}  // namespace varnel::lsp
