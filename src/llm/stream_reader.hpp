// The streamed reply reader: turns a server-sent-event body into `agent-token` events
// and one protocol::LlmReply, under the idle, wall-clock and broken-chunk limits and
// the mission's cancellation. SseReplyParser is the pure parsing half (no I/O);
// read_streamed_reply drives it from a body on the caller's thread.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "llm/chunk_scan.hpp"
#include "llm/settings.hpp"
#include "llm/tool_calls.hpp"
#include "platform/http.hpp"
#include "protocol/llm_reply.hpp"

namespace varnel::platform {
class EventBus;
}

namespace varnel::llm {

struct LlmClient;
struct StreamTarget;

inline constexpr int kMaxBrokenChunks = 8;

// Bounds on what one reply may hold in memory.
struct ReplyLimits {
  std::size_t line_bytes = kDefaultMaxStreamLineBytes;  // one line of the event stream
  std::size_t reply_bytes = kDefaultMaxReplyBytes;      // the reply's text and tool calls, or a plain body
};

class SseReplyParser {
 public:
  using OnToken = std::function<void(std::string_view)>;
  explicit SseReplyParser(OnToken on_token, ReplyLimits limits = {})
      : on_token_(std::move(on_token)), limits_(limits) {}

  // Handles every line the bytes complete; only an unfinished last line is kept. A body
  // that opens with "{" is a plain (non-streamed) reply, kept whole until end().
  void feed(std::string_view bytes);
  // The body ended: reads a plain reply. True when the reply is whole: a finish reason or
  // "[DONE]" arrived, or the plain reply parsed.
  bool end();
  bool complete() const { return done_ || !finish_reason_.empty(); }
  bool saw_done() const { return done_; }
  // The reply (tool calls finished); call once, after the body ended.
  protocol::LlmReply finish();

  std::uint32_t pieces() const { return pieces_; }
  std::size_t tool_call_count() const { return finished_calls_; }  // after finish()
  const std::string& finish_reason() const { return finish_reason_; }
  const std::string& text() const { return text_; }  // until finish() takes it
  // Set once a limit was passed; nothing more is read.
  const std::optional<std::string>& error() const { return error_; }

 private:
  void handle_line(std::string_view line);
  void apply(const ChunkFields& f);
  void read_plain_reply();
  bool over(std::size_t size, std::size_t cap, const char* what);
  OnToken on_token_;
  ReplyLimits limits_;
  std::optional<std::string> error_;
  std::size_t held_ = 0;  // bytes of text, names and arguments received
  std::string text_;
  std::vector<protocol::ToolCall> tool_calls_;
  bool tool_calls_listed_ = false;
  std::string finish_reason_;
  std::int64_t prompt_ = 0, completion_ = 0, total_ = 0;
  std::uint32_t pieces_ = 0;
  std::size_t finished_calls_ = 0;
  enum class Form { Unknown, Events, Plain } form_ = Form::Unknown;
  bool done_ = false;    // "[DONE]" arrived
  std::string buf_;      // the unfinished last line
  std::string decoded_;  // a line repaired of malformed UTF-8
  std::string scratch_;  // unescaped texts of the line being handled
  ChunkFields fields_;
};

// The `agent-token` events of one reply. The piece payload is built once; each piece
// only replaces its `token`.
class TokenEvents {
 public:
  TokenEvents(std::shared_ptr<platform::EventBus> app, const std::string& task_id,
              const std::optional<std::string>& run_id);
  void piece(std::string_view token);
  void done(std::uint32_t token_count);

 private:
  std::shared_ptr<platform::EventBus> app_;
  ojson piece_;
  ojson* token_;
};

// The reply as a chat-completions document: one choice with the assistant message (its
// tool calls when there are any) and the finish reason, and `usage` without `cost`.
json reply_document(protocol::LlmReply reply);

// A streamed body read whole, as the chat turn reads it: only "data: " lines count, and
// pieces after the end marker still do; no limits (the body is capped as it arrives).
protocol::LlmReply read_whole_stream(std::string_view body, const std::function<void(std::string_view)>& on_token);

// The target's task and run go into every event; `serving_key_id` is charged with the reply's tokens.
Outcome<protocol::LlmReply> read_streamed_reply(platform::BodyStream& body, const LlmClient& client,
                                                const StreamTarget& to, const platform::CancelToken& token,
                                                std::optional<std::int64_t> serving_key_id);

}  // namespace varnel::llm
