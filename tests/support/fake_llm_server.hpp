// FakeLlmServer: a chat-completions server on 127.0.0.1 for tests. Replies are scripted
// per path (JSON documents, error statuses, or real server-sent-event streams written
// chunk by chunk with delays, broken chunks and stalls); every request is recorded and
// checked against the protocol's invariants. One thread per connection; stopping the
// server releases every stall.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/json.hpp"

namespace varnel::testing {

// The chat-completions route of the fake server.
inline constexpr auto kChat = "/v1/chat/completions";

using Headers = std::vector<std::pair<std::string, std::string>>;

struct SseStep {
  enum Kind { Bytes, Delay, Stall, Break, Reset } kind = Bytes;
  std::string bytes;                   // one chunk on the wire
  std::chrono::milliseconds delay{0};  // Delay
};

struct FakeReply {
  int status = 200;
  Headers headers;
  std::string body;
  bool streamed = false;  // chunked, written step by step
  std::vector<SseStep> steps;
  std::chrono::milliseconds header_delay{0};
  bool stall_headers = false;  // never answers until released
};

// ---- scripting ----------------------------------------------------------------
FakeReply json_reply(const json& doc, int status = 200);
FakeReply error_status(int status, std::string body);
FakeReply stall_headers();
FakeReply sse(std::vector<SseStep> steps);
// Joins step lists.
std::vector<SseStep> steps(std::initializer_list<std::vector<SseStep>> parts);

SseStep sse_data(const json& chunk);  // "data: {...}\n\n"
SseStep text_delta(const std::string& text);
SseStep tool_call_delta(int index, std::optional<std::string> id, std::optional<std::string> name,
                        std::optional<std::string> arguments);
SseStep finish(const std::string& reason);
SseStep usage(std::int64_t prompt, std::int64_t completion, std::int64_t total);
SseStep done();  // "data: [DONE]\n\n"
SseStep delay(std::chrono::milliseconds d);
SseStep stall();
SseStep broken_chunk();  // malformed chunk encoding, then the connection closes
SseStep reset();         // the connection is reset (RST) where it stands
SseStep raw(std::string bytes);
// One step's bytes cut into `parts` chunks (an event split across network pieces).
std::vector<SseStep> split(const SseStep& step, std::size_t parts);

// ---- scripted turns ---------------------------------------------------------------
// The streamed replies a test scripts for one model turn: each call whole in one delta at
// its index, then the finish reason, a usage chunk when one is given, and [DONE].
struct Call {
  std::string name;
  json args;            // sent dumped
  std::string id = {};  // "" takes the turn's id for its place
};
// A call's id from its place in the turn.
using CallIds = std::function<std::string(std::size_t index)>;
std::string numbered_ids(std::size_t index);  // "call0", "call1", …
CallIds turn_ids(int turn);                   // "t<turn>_0", "t<turn>_1", …: a mission's turns counted
FakeReply calls_turn(const std::vector<Call>& calls, const CallIds& ids = numbered_ids,
                     std::optional<SseStep> usage = std::nullopt);
FakeReply tool_turn(const std::string& id, const std::string& name, const json& args,
                    std::optional<SseStep> usage = std::nullopt);
// The arguments as they stand, valid JSON or not: a text no serializer touched.
FakeReply raw_tool_turn(const std::string& id, const std::string& name, std::string arguments,
                        std::optional<SseStep> usage = std::nullopt);
// A streamed answer in one text delta, then "stop" and [DONE].
FakeReply text_turn(const std::string& text);

// ---- wire forms of real and misbehaving servers ----------------------------------
// One model turn, written in any of the forms below: the same text and calls whatever
// the form, so a table of forms can run one mission.
struct ScriptedCall {
  std::string id;  // "" sends no id at all
  std::string name;
  std::string arguments;  // sent as they stand, valid JSON or not
};
struct ScriptedTurn {
  std::string text;
  std::vector<ScriptedCall> calls;
};
enum class WireForm {
  Plain,              // name and arguments in one delta each, "data: ", LF, [DONE]
  NoSpaceData,        // "data:" without the space
  JsonBody,           // a non-streamed chat.completion document as the reply
  NameInPieces,       // the function name in fragments, separators as pieces of their own
  NoIds,              // calls without an id
  RoleFirst,          // a first chunk with only the role
  ArgumentFragments,  // arguments a few bytes per delta
  Crlf,               // CR LF line ends
  KeepAlive,          // ": keep-alive" comment lines between events
  TinyChunks,         // the bytes in chunks of 1 to 17, cutting UTF-8 sequences
  Reasoning,          // reasoning deltas before the answer
  UsageChunk,         // a last chunk with usage and empty choices
};
const char* wire_form_name(WireForm f);
FakeReply render_turn(const ScriptedTurn& turn, WireForm form);

// A non-streamed reply document.
json chat_reply(const std::string& content, const json& tool_calls = nullptr, const json& usage = nullptr,
                const std::string& finish_reason = "stop");

// ---- recording ----------------------------------------------------------------
struct RecordedRequest {
  std::string method;
  std::string path;
  Headers headers;  // in wire order
  std::string body;
  std::chrono::steady_clock::time_point at;
  std::optional<std::string> header(std::string_view name) const;  // case-insensitive
  json json_body() const;
};

// The retrospective's narrative request, which a mission's end sends on its own after the
// mission: answered with an empty patch list, so it never takes a reply a test queued.
std::optional<FakeReply> narrative_reply(const RecordedRequest& req);

// Every tool message answers an assistant tool call earlier in the same list; returns
// one text per violation.
std::vector<std::string> tool_message_violations(const json& body);
// What a strict provider refuses besides those: a tool call left unanswered when the
// next non-tool message (or the end) comes, and an empty `tool_calls` array.
std::vector<std::string> strict_request_violations(const json& body);

// What a strict provider refuses with 400: a tool-call id no tool message answers before
// the next other message, a tool message that answers no call of the assistant message
// just before it, an empty `tool_calls` array. One text per fault.
std::vector<std::string> strict_violations(const json& body);

class FakeLlmServer {
 public:
  FakeLlmServer();
  ~FakeLlmServer();  // stops; fails the running test on recorded violations
  FakeLlmServer(const FakeLlmServer&) = delete;

  int port() const { return port_; }
  std::string base_url() const;  // "http://127.0.0.1:{port}"
  std::string key_base() const { return base_url() + "/v1"; }

  void script(const std::string& path, FakeReply r);  // served once, in order
  // Asked first for every request to `path`; a reply it gives is served in place of the
  // queue's. Runs on the connection's thread, outside the server's lock, and may block
  // (a test's latch), so requests that must meet can be made to.
  using Responder = std::function<std::optional<FakeReply>(const RecordedRequest&)>;
  void respond(const std::string& path, Responder fn);
  void always(const std::string& path, FakeReply r);         // when the queue is empty
  void script_tags(const std::vector<std::string>& models);  // GET /api/tags

  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requests_to(const std::string& path) const;
  bool wait_for_requests(std::size_t n, std::chrono::milliseconds limit) const;
  // Any request that arrives after this is a violation.
  void mark_cancelled();
  void release_stalls();  // ends the stalls in progress
  std::vector<std::string> violations() const;
  // Strict mode answers a request that breaks strict_violations with 400 (the queued
  // reply stays queued) and records the faults as rejections and as violations.
  void set_strict(bool on = true);
  std::vector<std::string> rejections() const;
  // The rejections so far, taken out: a test that provoked them expects them, so they
  // no longer count as violations.
  std::vector<std::string> take_rejections();

 private:
  struct Conn;
  void accept_loop();
  void serve(std::shared_ptr<Conn> c);
  FakeReply next_reply(const RecordedRequest& req);
  bool pause(std::chrono::milliseconds d);  // false when stopping
  void wait_release();

  struct Io;
  std::unique_ptr<Io> io_;
  int port_ = 0;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool stopping_ = false;
  bool strict_ = false;
  std::vector<std::string> rejections_;
  std::uint64_t release_gen_ = 0;  // a stall ends at the next release
  std::optional<std::chrono::steady_clock::time_point> cancelled_at_;
  std::map<std::string, std::deque<FakeReply>> queued_;
  std::map<std::string, FakeReply> always_;
  std::map<std::string, Responder> responders_;
  std::vector<RecordedRequest> requests_;
  std::vector<std::string> violations_;
  std::vector<std::shared_ptr<Conn>> conns_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace varnel::testing
