/*
 * Plays a model provider over real HTTP on loopback: builders turn scripted turns into replies,
 * and a server hands them out while recording what the client sent. A reply is either a whole body
 * or a list of steps, which serve() walks through as HTTP chunks, waits and faults. One thread
 * accepts and each connection has its own; they share queues, records and flags with the test
 * under mu_, and cv_ wakes waiters on a new request, a release or the stop. Bodies are checked as
 * they arrive, and violations still held at destruction become test failures.
 */
#include "support/fake_llm_server.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <boost/asio.hpp>
#include <algorithm>
#include <set>
#include <utility>

namespace varnel::testing {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 422:
      return "Unprocessable Entity";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

}  // namespace

// ---- scripting ----------------------------------------------------------------

FakeReply json_reply(const json& doc, int status) {
  FakeReply r;
  r.status = status;
  r.headers = {{"Content-Type", "application/json"}};
  r.body = doc.dump();
  return r;
}

FakeReply error_status(int status, std::string body) {
  FakeReply r;
  r.status = status;
  r.headers = {{"Content-Type", "text/plain"}};
  r.body = std::move(body);
  return r;
}

// serve() sends nothing for this reply: it waits for release_stalls() or the stop, then drops the
// connection.
FakeReply stall_headers() {
  FakeReply r;
  r.stall_headers = true;
  return r;
}

FakeReply sse(std::vector<SseStep> s) {
  FakeReply r;
  r.headers = {{"Content-Type", "text/event-stream"}, {"Cache-Control", "no-cache"}};
  r.streamed = true;
  r.steps = std::move(s);
  return r;
}

std::vector<SseStep> steps(std::initializer_list<std::vector<SseStep>> parts) {
  std::vector<SseStep> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

SseStep sse_data(const json& chunk) { return {SseStep::Bytes, "data: " + chunk.dump() + "\n\n", {}}; }

SseStep text_delta(const std::string& text) {
  return sse_data({{"choices", json::array({{{"index", 0}, {"delta", {{"content", text}}}}})}});
}

// An absent optional leaves its key out, so later fragments of a call can carry the index alone:
// (0, "a", "f", "{") then (0, nullopt, nullopt, "}") make one call with arguments "{}".
SseStep tool_call_delta(int index, std::optional<std::string> id, std::optional<std::string> name,
                        std::optional<std::string> arguments) {
  json d = {{"index", index}};
  if (id) d["id"] = *id, d["type"] = "function";
  json fn = json::object();
  if (name) fn["name"] = *name;
  if (arguments) fn["arguments"] = *arguments;
  if (!fn.empty()) d["function"] = fn;
  return sse_data({{"choices", json::array({{{"index", 0}, {"delta", {{"tool_calls", json::array({d})}}}}})}});
}

SseStep finish(const std::string& reason_text) {
  return sse_data(
      {{"choices", json::array({{{"index", 0}, {"delta", json::object()}, {"finish_reason", reason_text}}})}});
}

SseStep usage(std::int64_t prompt, std::int64_t completion, std::int64_t total) {
  return sse_data({{"choices", json::array()},
                   {"usage", {{"prompt_tokens", prompt}, {"completion_tokens", completion}, {"total_tokens", total}}}});
}

SseStep done() { return {SseStep::Bytes, "data: [DONE]\n\n", {}}; }

// ---- scripted turns ---------------------------------------------------------------

namespace {

struct WholeCall {
  std::string id;
  std::string name;
  std::string arguments;
};

FakeReply calls_reply(std::vector<WholeCall> calls, std::optional<SseStep> usage_step) {
  std::vector<SseStep> s;
  for (std::size_t i = 0; i < calls.size(); ++i)
    s.push_back(tool_call_delta(static_cast<int>(i), std::move(calls[i].id), std::move(calls[i].name),
                                std::move(calls[i].arguments)));
  s.push_back(finish("tool_calls"));
  if (usage_step) s.push_back(std::move(*usage_step));
  s.push_back(done());
  return sse(std::move(s));
}

}  // namespace

std::string numbered_ids(std::size_t index) { return "call" + std::to_string(index); }

// turn_ids(2) names its calls "t2_0", "t2_1" and so on, so calls of different turns don't share an
// id, as they would with numbered_ids().
CallIds turn_ids(int turn) {
  return [turn](std::size_t index) { return "t" + std::to_string(turn) + "_" + std::to_string(index); };
}

FakeReply calls_turn(const std::vector<Call>& calls, const CallIds& ids, std::optional<SseStep> usage_step) {
  std::vector<WholeCall> whole;
  for (std::size_t i = 0; i < calls.size(); ++i)
    whole.push_back({calls[i].id.empty() ? ids(i) : calls[i].id, calls[i].name, calls[i].args.dump()});
  return calls_reply(std::move(whole), std::move(usage_step));
}

FakeReply tool_turn(const std::string& id, const std::string& name, const json& args,
                    std::optional<SseStep> usage_step) {
  return raw_tool_turn(id, name, args.dump(), std::move(usage_step));
}

// The arguments go out as given, so a test can send text that isn't valid JSON.
FakeReply raw_tool_turn(const std::string& id, const std::string& name, std::string arguments,
                        std::optional<SseStep> usage_step) {
  std::vector<WholeCall> one;
  one.push_back({id, name, std::move(arguments)});
  return calls_reply(std::move(one), std::move(usage_step));
}

FakeReply text_turn(const std::string& text) { return sse({text_delta(text), finish("stop"), done()}); }
SseStep delay(std::chrono::milliseconds d) { return {SseStep::Delay, {}, d}; }
SseStep stall() { return {SseStep::Stall, {}, {}}; }
SseStep broken_chunk() { return {SseStep::Break, {}, {}}; }
SseStep raw(std::string bytes) { return {SseStep::Bytes, std::move(bytes), {}}; }
SseStep reset() { return {SseStep::Reset, {}, {}}; }

std::vector<SseStep> split(const SseStep& step, std::size_t parts) {
  std::vector<SseStep> out;
  const auto& b = step.bytes;
  // Rounded up, so the last piece may be shorter and there may be fewer than `parts`: 10 bytes in
  // 3 parts give 4, 4 and 2; 5 bytes in 4 parts give 2, 2 and 1.
  std::size_t size = (b.size() + parts - 1) / std::max<std::size_t>(parts, 1);
  for (std::size_t i = 0; i < b.size(); i += size) out.push_back(raw(b.substr(i, size)));
  return out;
}

json chat_reply(const std::string& content, const json& tool_calls, const json& usage_doc,
                const std::string& finish_reason) {
  json msg = {{"role", "assistant"}, {"content", content}};
  if (!tool_calls.is_null()) msg["tool_calls"] = tool_calls;
  json doc = {{"id", "chatcmpl-test"},
              {"object", "chat.completion"},
              {"choices", json::array({{{"index", 0}, {"message", msg}, {"finish_reason", finish_reason}}})}};
  if (!usage_doc.is_null()) doc["usage"] = usage_doc;
  return doc;
}

// ---- wire forms -------------------------------------------------------------------

const char* wire_form_name(WireForm f) {
  switch (f) {
    case WireForm::Plain:
      return "plain";
    case WireForm::NoSpaceData:
      return "data: without space";
    case WireForm::JsonBody:
      return "plain JSON body";
    case WireForm::NameInPieces:
      return "name in pieces";
    case WireForm::NoIds:
      return "calls without ids";
    case WireForm::RoleFirst:
      return "role-only first chunk";
    case WireForm::ArgumentFragments:
      return "arguments in fragments";
    case WireForm::Crlf:
      return "CRLF line ends";
    case WireForm::KeepAlive:
      return "keep-alive comments";
    case WireForm::TinyChunks:
      return "1-17 byte chunks";
    case WireForm::Reasoning:
      return "reasoning deltas";
    case WireForm::UsageChunk:
      return "usage chunk with empty choices";
  }
  return "?";
}

namespace {

json chunk_of(const json& delta, const json& finish_reason = nullptr) {
  return {{"id", "chatcmpl-w"},
          {"object", "chat.completion.chunk"},
          {"choices", json::array({{{"index", 0}, {"delta", delta}, {"finish_reason", finish_reason}}})}};
}

// "multi_edit_file" as "multi", "_", "edit", "_", "file".
std::vector<std::string> name_pieces(const std::string& name) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : name) {
    if (c == '_') {
      if (!cur.empty()) out.push_back(cur);
      out.push_back("_");
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) out.push_back(cur);
  return out;
}

// Cuts every byte of the steps into chunks of 1 to 17 bytes, the same cuts every run.
std::vector<SseStep> tiny_chunks(const std::vector<SseStep>& in) {
  // Step borders are dropped first, so one chunk may hold the end of an event and the start of the
  // next. Only bytes are kept: a wait or fault step would be lost.
  std::string all;
  for (const auto& st : in) all += st.bytes;
  std::vector<SseStep> out;
  // A xorshift generator: the seed must not be zero, as it would then stay zero and each chunk
  // would be 1 byte.
  std::uint32_t x = 2463534242u;
  for (std::size_t i = 0; i < all.size();) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    // A remainder of 0 gives 1 byte and 16 gives 17; n is never 0, so the loop moves on, and
    // substr() trims the last piece to what is left.
    std::size_t n = 1 + x % 17;
    out.push_back(raw(all.substr(i, n)));
    i += n;
  }
  return out;
}

}  // namespace

// Text comes before calls, and the finish reason after both. JsonBody returns early with a whole
// document; the other forms collect chunks first and then frame them as events, and TinyChunks
// cuts the framed bytes, so its cuts reach the "data: " prefix and [DONE] too.
FakeReply render_turn(const ScriptedTurn& turn, WireForm form) {
  const bool has_calls = !turn.calls.empty();
  const std::string reason = has_calls ? "tool_calls" : "stop";
  if (form == WireForm::JsonBody) {
    json calls = nullptr;
    if (has_calls) {
      calls = json::array();
      for (const auto& c : turn.calls)
        calls.push_back(
            {{"id", c.id}, {"type", "function"}, {"function", {{"name", c.name}, {"arguments", c.arguments}}}});
    }
    FakeReply r = json_reply(
        chat_reply(turn.text, calls, {{"prompt_tokens", 9}, {"completion_tokens", 3}, {"total_tokens", 12}}, reason));
    return r;
  }
  std::vector<json> chunks;
  if (form == WireForm::RoleFirst) chunks.push_back(chunk_of({{"role", "assistant"}, {"content", ""}}));
  if (form == WireForm::Reasoning) {
    chunks.push_back(chunk_of({{"role", "assistant"}, {"content", nullptr}, {"reasoning_content", "Let me think"}}));
    chunks.push_back(chunk_of({{"content", nullptr}, {"reasoning_content", " about the fix — ok."}}));
  }
  if (!turn.text.empty()) {
    // In two pieces, so a multi-byte character may sit across them in the tiny form.
    std::size_t half = turn.text.size() / 2;
    chunks.push_back(chunk_of({{"content", turn.text.substr(0, half)}}));
    chunks.push_back(chunk_of({{"content", turn.text.substr(half)}}));
  }
  for (std::size_t i = 0; i < turn.calls.size(); ++i) {
    const auto& c = turn.calls[i];
    auto call_delta = [&](const json& fn, bool first) {
      json d = {{"index", i}};
      // Only the first delta of a call carries id and type; later ones can be matched by index
      // alone. NoIds holds both back from the first as well.
      if (first && !c.id.empty() && form != WireForm::NoIds) d["id"] = c.id, d["type"] = "function";
      d["function"] = fn;
      return chunk_of({{"tool_calls", json::array({d})}});
    };
    if (form == WireForm::NameInPieces) {
      bool first = true;
      for (const auto& p : name_pieces(c.name))
        chunks.push_back(call_delta({{"name", p}}, std::exchange(first, false)));
      chunks.push_back(call_delta({{"arguments", c.arguments}}, false));
    } else if (form == WireForm::ArgumentFragments) {
      // The name comes with empty arguments, then 3 bytes follow at a time: {"a":1} is sent as {"a
      // then ":1 then }.
      chunks.push_back(call_delta({{"name", c.name}, {"arguments", ""}}, true));
      for (std::size_t at = 0; at < c.arguments.size(); at += 3)
        chunks.push_back(call_delta({{"arguments", c.arguments.substr(at, 3)}}, false));
    } else {
      chunks.push_back(call_delta({{"name", c.name}, {"arguments", c.arguments}}, true));
    }
  }
  chunks.push_back(chunk_of(json::object(), reason));
  const bool usage_chunk = form == WireForm::UsageChunk;
  if (usage_chunk)
    chunks.push_back({{"id", "chatcmpl-w"},
                      {"object", "chat.completion.chunk"},
                      {"choices", json::array()},
                      {"usage", {{"prompt_tokens", 9}, {"completion_tokens", 3}, {"total_tokens", 12}}}});
  const std::string field = form == WireForm::NoSpaceData ? "data:" : "data: ";
  const std::string eol = form == WireForm::Crlf ? "\r\n" : "\n";
  std::vector<SseStep> out;
  for (const auto& c : chunks) {
    // A line that starts with a colon is a comment in server-sent events, which a reader must
    // skip; one stands before each chunk, but not before [DONE].
    if (form == WireForm::KeepAlive) out.push_back(raw(": keep-alive" + eol + eol));
    out.push_back(raw(field + c.dump() + eol + eol));
  }
  out.push_back(raw(field + "[DONE]" + eol + eol));
  if (form == WireForm::TinyChunks) out = tiny_chunks(out);
  return sse(std::move(out));
}

// ---- recording ----------------------------------------------------------------

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return v;
  return std::nullopt;
}

// Parsing doesn't throw: a body that isn't JSON gives a discarded value, which is no object, so
// the checks below pass over it.
json RecordedRequest::json_body() const { return json::parse(body, nullptr, false); }

// Returns nothing for other requests; when a responder does that, next_reply() goes on to the
// script. The match is on the first message's exact text, and the answer's content is an empty
// JSON array.
std::optional<FakeReply> narrative_reply(const RecordedRequest& req) {
  const json b = req.json_body();
  if (!b.is_object() || !b.contains("messages") || !b["messages"].is_array() || b["messages"].empty())
    return std::nullopt;
  const json& first = b["messages"][0];
  if (!first.is_object() || !first.contains("content") || first["content"] != "You output valid JSON arrays only.")
    return std::nullopt;
  return json_reply(chat_reply("[]"));
}

// The lenient check: ids gather over the whole conversation, so a tool message may answer a call
// of any earlier turn, even twice. Only an id not seen before it is reported; a missing
// tool_call_id is looked up as an empty one.
std::vector<std::string> tool_message_violations(const json& body) {
  std::vector<std::string> out;
  if (!body.is_object() || !body.contains("messages") || !body["messages"].is_array()) return out;
  std::set<std::string> calls;
  for (const auto& m : body["messages"]) {
    if (!m.is_object()) continue;
    if (m.value("role", "") == "assistant" && m.contains("tool_calls") && m["tool_calls"].is_array())
      for (const auto& c : m["tool_calls"])
        if (c.is_object() && c.contains("id") && c["id"].is_string()) calls.insert(c["id"].get<std::string>());
    if (m.value("role", "") == "tool") {
      std::string id =
          m.contains("tool_call_id") && m["tool_call_id"].is_string() ? m["tool_call_id"].get<std::string>() : "";
      if (!calls.contains(id)) out.push_back("tool message answers no earlier tool call: " + id);
    }
  }
  return out;
}

// The strict check goes turn by turn: tool messages must follow the assistant message whose calls
// they answer. After calls a and b, an answer to a and then a user message report b as unanswered;
// an answer to b after that is reported too, since pending was cleared.
std::vector<std::string> strict_violations(const json& body) {
  std::vector<std::string> out;
  if (!body.is_object() || !body.contains("messages") || !body["messages"].is_array()) return out;
  std::vector<std::string> open;  // tool-call ids of the last assistant turn still unanswered
  auto close_turn = [&] {
    for (const auto& id : open) out.push_back("tool call id " + id + " has no tool message answering it");
    open.clear();
  };
  // open lists what is still owed, in call order for the reports; pending decides whether an
  // answer is accepted. Erasing the id from it makes a second answer to one call a violation.
  std::set<std::string> pending;
  for (const auto& m : body["messages"]) {
    if (!m.is_object()) continue;
    const std::string role = m.value("role", "");
    if (role == "tool") {
      std::string id =
          m.contains("tool_call_id") && m["tool_call_id"].is_string() ? m["tool_call_id"].get<std::string>() : "";
      if (!pending.erase(id)) {
        out.push_back("tool message " + id + " answers no tool call of the assistant message before it");
      } else {
        std::erase(open, id);
      }
      continue;
    }
    // A message of another role ends the turn, so this must run before the new message's calls are
    // added to open.
    close_turn();
    pending.clear();
    if (role == "assistant" && m.contains("tool_calls")) {
      const auto& calls = m["tool_calls"];
      if (calls.is_array() && calls.empty()) out.push_back("empty tool_calls array on an assistant message");
      if (calls.is_array())
        for (const auto& c : calls) {
          if (!c.is_object()) continue;
          if (!c.contains("id") || !c["id"].is_string() || c["id"].get_ref<const std::string&>().empty())
            out.push_back("empty tool call id on an assistant message");
          // Providers parse the arguments of the history's calls.
          const json* args = c.contains("function") && c["function"].is_object() && c["function"].contains("arguments")
                                 ? &c["function"]["arguments"]
                                 : nullptr;
          // accept() checks only the syntax, so "1" passes while an empty string fails. Arguments
          // sent as an object rather than a string are reported as well.
          if (args && (!args->is_string() || !json::accept(args->get_ref<const std::string&>())))
            out.push_back("tool call " + c.value("id", "") + " has arguments that are not valid JSON");
          if (c.contains("id") && c["id"].is_string()) {
            open.push_back(c["id"].get<std::string>());
            pending.insert(open.back());
          }
        }
    }
  }
  // The last turn has no message after it to close it, so calls unanswered at the end are reported
  // here.
  close_turn();
  return out;
}

std::vector<std::string> strict_request_violations(const json& body) { return strict_violations(body); }

// ---- the server ---------------------------------------------------------------

namespace {
// The shape strict providers answer with; the first fault names the message.
FakeReply strict_rejection(const std::vector<std::string>& faults) {
  return json_reply({{"error", {{"message", faults.front()}, {"type", "invalid_request_error"}, {"code", nullptr}}}},
                    400);
}
}  // namespace

struct FakeLlmServer::Io {
  asio::io_context ctx;
  tcp::acceptor acceptor{ctx};
};

struct FakeLlmServer::Conn {
  tcp::socket sock;
  explicit Conn(tcp::socket s) : sock(std::move(s)) {}
};

FakeLlmServer::FakeLlmServer() : io_(std::make_unique<Io>()) {
  // Port 0 lets the system pick a free one, read back below, so servers running side by side don't
  // clash. The thread starts last, once the socket listens and port_ is set.
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  io_->acceptor.open(ep.protocol());
  io_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  io_->acceptor.bind(ep);
  io_->acceptor.listen();
  port_ = io_->acceptor.local_endpoint().port();
  acceptor_ = std::thread([this] { accept_loop(); });
}

// The order matters: stopping_ and the shutdowns free threads blocked on a read or a wait, then
// the acceptor is joined so that no thread can be added, and only then are the connection threads
// joined, without the lock, which they need to finish. After that nobody is left to write
// violations_, so it is read unlocked.
FakeLlmServer::~FakeLlmServer() {
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
    for (auto& c : conns_) ::shutdown(c->sock.native_handle(), SHUT_RDWR);
  }
  cv_.notify_all();
  ::shutdown(io_->acceptor.native_handle(), SHUT_RDWR);
  boost::system::error_code ec;
  io_->acceptor.close(ec);
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> ts;
  {
    std::lock_guard lk(mu_);
    ts.swap(threads_);
  }
  for (auto& t : ts) t.join();
  for (const auto& v : violations_) ADD_FAILURE() << "fake server: " << v;
}

std::string FakeLlmServer::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

// Replies queue per path and each is used once, in order; always() sets one that stays and answers
// when the queue is empty.
void FakeLlmServer::script(const std::string& path, FakeReply r) {
  std::lock_guard lk(mu_);
  queued_[path].push_back(std::move(r));
}

void FakeLlmServer::always(const std::string& path, FakeReply r) {
  std::lock_guard lk(mu_);
  always_[path] = std::move(r);
}

void FakeLlmServer::script_tags(const std::vector<std::string>& models) {
  json list = json::array();
  for (const auto& m : models) list.push_back({{"name", m}, {"size", 1}});
  always("/api/tags", json_reply({{"models", list}}));
}

std::vector<RecordedRequest> FakeLlmServer::requests() const {
  std::lock_guard lk(mu_);
  return requests_;
}

std::vector<RecordedRequest> FakeLlmServer::requests_to(const std::string& path) const {
  std::vector<RecordedRequest> out;
  for (auto& r : requests())
    if (r.path == path) out.push_back(r);
  return out;
}

bool FakeLlmServer::wait_for_requests(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, limit, [&] { return requests_.size() >= n; });
}

void FakeLlmServer::mark_cancelled() {
  std::lock_guard lk(mu_);
  cancelled_at_ = std::chrono::steady_clock::now();
}

void FakeLlmServer::release_stalls() {
  {
    std::lock_guard lk(mu_);
    ++release_gen_;
  }
  cv_.notify_all();
}

void FakeLlmServer::set_strict(bool on) {
  std::lock_guard lk(mu_);
  strict_ = on;
}

std::vector<std::string> FakeLlmServer::rejections() const {
  std::lock_guard lk(mu_);
  return rejections_;
}

// For a test that expects rejections: each is also removed from violations_, so that the
// destructor doesn't fail the test over it. Only one equal entry goes per rejection, so other
// violations stay.
std::vector<std::string> FakeLlmServer::take_rejections() {
  std::lock_guard lk(mu_);
  for (const auto& r : rejections_)
    if (auto it = std::find(violations_.begin(), violations_.end(), r); it != violations_.end()) violations_.erase(it);
  return std::exchange(rejections_, {});
}

std::vector<std::string> FakeLlmServer::violations() const {
  std::lock_guard lk(mu_);
  return violations_;
}

// True when the whole delay passed, false when the server is stopping. A release doesn't shorten
// it.
bool FakeLlmServer::pause(std::chrono::milliseconds d) {
  std::unique_lock lk(mu_);
  return !cv_.wait_for(lk, d, [&] { return stopping_; });
}

void FakeLlmServer::wait_release() {
  std::unique_lock lk(mu_);
  // Comparing with the count at entry means that a release frees only the stalls already waiting;
  // one made earlier isn't saved up for a later stall.
  auto gen = release_gen_;
  cv_.wait(lk, [&] { return stopping_ || release_gen_ != gen; });
}

void FakeLlmServer::respond(const std::string& path, Responder fn) {
  std::lock_guard lk(mu_);
  responders_[path] = std::move(fn);
}

// A responder comes first and may decline, then the queued replies, then the standing one, then a
// 404. The responder is copied and called without the lock, so it may block or call the server's
// own methods, which take mu_; calls from several connections can overlap.
FakeReply FakeLlmServer::next_reply(const RecordedRequest& req) {
  const std::string& path = req.path;
  Responder fn;
  {
    std::lock_guard lk(mu_);
    if (auto it = responders_.find(path); it != responders_.end()) fn = it->second;
  }
  if (fn)
    if (auto r = fn(req)) return std::move(*r);
  std::lock_guard lk(mu_);
  auto q = queued_.find(path);
  if (q != queued_.end() && !q->second.empty()) {
    FakeReply r = std::move(q->second.front());
    q->second.pop_front();
    return r;
  }
  if (auto a = always_.find(path); a != always_.end()) return a->second;
  return error_status(404, "no reply scripted for " + path);
}

void FakeLlmServer::accept_loop() {
  for (;;) {
    boost::system::error_code ec;
    tcp::socket s(io_->ctx);
    io_->acceptor.accept(s, ec);
    // One lock covers the test of stopping_ and the adding: either the destructor finds the new
    // connection in conns_ and shuts it down, or this loop sees stopping_ and returns.
    std::lock_guard lk(mu_);
    if (ec || stopping_) return;
    auto c = std::make_shared<Conn>(std::move(s));
    conns_.push_back(c);
    threads_.emplace_back([this, c] { serve(c); });
  }
}

// Takes the requests of one connection in turn, until the client leaves, a stall or fault step
// ends it, or the server stops. A reply sent in full leads back to the read, so the client can
// reuse the connection.
void FakeLlmServer::serve(std::shared_ptr<Conn> c) {
  asio::streambuf buf;
  boost::system::error_code ec;
  auto write = [&](std::string_view s) {
    asio::write(c->sock, asio::buffer(s.data(), s.size()), ec);
    return !ec;
  };
  for (;;) {
    std::size_t n = asio::read_until(c->sock, buf, "\r\n\r\n", ec);
    if (ec) break;
    // read_until() may have read past the head: only its n bytes are taken, and the rest stays in
    // buf as the start of the body.
    std::string head(asio::buffers_begin(buf.data()), asio::buffers_begin(buf.data()) + static_cast<std::ptrdiff_t>(n));
    buf.consume(n);
    RecordedRequest req;
    std::vector<std::string> rejected;
    req.at = std::chrono::steady_clock::now();
    std::size_t pos = head.find("\r\n");
    std::string line = head.substr(0, pos);
    // The path lies between the first and the last space: for "GET /a HTTP/1.1" sp1 is 3 and sp2
    // is 6, so 2 characters from position 4. A query stays part of it, so scripted paths must
    // include it.
    auto sp1 = line.find(' '), sp2 = line.rfind(' ');
    req.method = line.substr(0, sp1);
    req.path = line.substr(sp1 + 1, sp2 - sp1 - 1);
    std::size_t length = 0;
    for (std::size_t p = pos + 2; p < head.size();) {
      std::size_t e = head.find("\r\n", p);
      if (e == std::string::npos || e == p) break;
      std::string h = head.substr(p, e - p);
      auto colon = h.find(':');
      std::string k = h.substr(0, colon), v = colon == std::string::npos ? "" : h.substr(colon + 1);
      while (!v.empty() && v.front() == ' ') v.erase(0, 1);
      if (iequals(k, "content-length")) length = std::stoul(v);
      req.headers.emplace_back(k, v);
      p = e + 2;
    }
    // Part or all of the body may already be in buf, so only the missing bytes are read: with a
    // length of 100 and 30 there, 70 more. Without Content-Length the body is taken as empty.
    if (buf.size() < length) asio::read(c->sock, buf, asio::transfer_exactly(length - buf.size()), ec);
    if (ec) break;
    req.body.assign(asio::buffers_begin(buf.data()),
                    asio::buffers_begin(buf.data()) + static_cast<std::ptrdiff_t>(length));
    buf.consume(length);
    {
      std::lock_guard lk(mu_);
      if (cancelled_at_) violations_.push_back("request to " + req.path + " after cancellation");
      if (strict_) {
        rejected = strict_violations(req.json_body());
        for (const auto& v : rejected) {
          rejections_.push_back(v);
          violations_.push_back(v);
        }
      } else {
        for (auto& v : tool_message_violations(req.json_body())) violations_.push_back(v);
      }
      // Recorded and announced before the reply is chosen, so wait_for_requests() can return even
      // when the reply stalls.
      requests_.push_back(req);
    }
    cv_.notify_all();

    // A rejected request doesn't reach next_reply(), so the scripted reply stays queued for the
    // next one.
    FakeReply r = rejected.empty() ? next_reply(req) : strict_rejection(rejected);
    if (r.stall_headers) {
      wait_release();
      break;
    }
    if (r.header_delay.count() && !pause(r.header_delay)) break;
    std::string out = "HTTP/1.1 " + std::to_string(r.status) + " " + reason(r.status) + "\r\n";
    for (const auto& [k, v] : r.headers) out += k + ": " + v + "\r\n";
    out += r.streamed ? "Transfer-Encoding: chunked\r\n" : "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
    out += "\r\n";
    if (!r.streamed) out += r.body;
    if (!write(out)) break;
    if (!r.streamed) continue;
    bool open = true;
    for (const auto& st : r.steps) {
      if (st.kind == SseStep::Delay) {
        if (!pause(st.delay)) return;
      } else if (st.kind == SseStep::Stall) {
        wait_release();
        // Keeps the closing chunk from being sent, so the client sees a body that was cut off.
        open = false;
        break;
      } else if (st.kind == SseStep::Reset) {
        ::linger lg{1, 0};  // close at once with RST, as a dropped connection does
        ::setsockopt(c->sock.native_handle(), SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
        boost::system::error_code ignored;
        std::lock_guard lk(mu_);  // the destructor shuts sockets down under the lock
        c->sock.close(ignored);
        return;
      } else if (st.kind == SseStep::Break) {
        // A chunk size must be a hexadecimal number, which zz is not, so the client's decoder has
        // to fail here.
        write("zz\r\nnot a chunk\r\n");
        open = false;
        break;
      } else {
        char size[32];
        // The size goes in hexadecimal: 26 bytes are announced as 1a. A step without bytes would
        // announce 0, which ends the body, so byte steps must not be empty.
        std::snprintf(size, sizeof size, "%zx\r\n", st.bytes.size());
        if (!write(std::string(size) + st.bytes + "\r\n")) return;
      }
    }
    if (!open) break;
    if (!write("0\r\n\r\n")) break;
  }
  ::shutdown(c->sock.native_handle(), SHUT_RDWR);
}

}  // namespace varnel::testing
