/*
 * Turns the body of a streamed LLM reply into token callbacks and one reply. Bytes go into feed,
 * which cuts them into lines; a line's JSON becomes chunk fields, and apply folds those into the
 * text, tool calls and token counts and hands new text to the callback. A body that is one JSON
 * document is held back until end() and then goes through the same apply. The order is feed, then
 * end(), then finish(), which moves the gathered state out. The driver loop adds time limits,
 * cancellation, tolerance for broken chunks and the charge to the serving key.
 */
#include "llm/stream_reader.hpp"

#include "platform/event_catalogue.hpp"

#include <fmt/format.h>

#include <cstring>

#include "core/log.hpp"
#include "core/utf8.hpp"
#include "llm/client.hpp"
#include "llm/usage.hpp"
#include "llm/wire.hpp"
#include "platform/events.hpp"
#include "protocol/chat_message.hpp"
#include "core/json_depth.hpp"

namespace varnel::llm {

using protocol::ChatMessage;

namespace {
// Buffers sized by one long line are not kept at that size for the short lines after it.
constexpr std::size_t kKeptBufferBytes = 1u << 20;
// The test is on capacity because clear() keeps the allocation: after a 3 MiB line the string is
// empty but still holds 3 MiB. Swapping with a temporary gives the memory back.
void release_if_long(std::string& s) {
  if (s.capacity() > kKeptBufferBytes)
    std::string().swap(s);
  else
    s.clear();
}
// An argument this long takes the decoded line's buffer, which would not be kept anyway.
constexpr std::size_t kWholeArgumentBytes = kKeptBufferBytes;
}  // namespace

// True means the caller must stop at once. The first error is kept, and a size equal to the cap
// still passes.
bool SseReplyParser::over(std::size_t size, std::size_t cap, const char* what) {
  if (size <= cap) return false;
  if (!error_) error_ = fmt::format("LLM reply rejected: {} exceeds the limit of {} bytes", what, cap);
  // The line being handled may itself lie in buf_, so nothing may read that line after this has
  // freed it.
  std::string().swap(buf_);
  return true;
}

void SseReplyParser::feed(std::string_view bytes) {
  if (error_) return;
  // The first byte that is not blank fixes the form for the rest of the body. Until one arrives
  // form_ stays Unknown and nothing is stored.
  if (form_ == Form::Unknown) {
    // Blank lines and a byte-order mark mean nothing in either form.
    std::size_t i = 0;
    while (i < bytes.size()) {
      if (bytes[i] == ' ' || bytes[i] == '\t' || bytes[i] == '\r' || bytes[i] == '\n')
        ++i;
      else if (bytes.substr(i).starts_with("\xEF\xBB\xBF"))
        i += 3;
      else
        break;
    }
    bytes.remove_prefix(i);
    if (bytes.empty()) return;
    form_ = bytes.front() == '{' ? Form::Plain : Form::Events;
  }
  if (form_ == Form::Plain) {
    // The size is checked before the append, so buf_ never grows past the cap. A plain body
    // answers to the reply limit, not the line limit.
    if (over(buf_.size() + bytes.size(), limits_.reply_bytes, "the reply body")) return;
    buf_.append(bytes);
    return;
  }
  std::size_t pos = 0;
  // An earlier feed left the start of a line here. Feeding "data: {" and then "}\n" joins both
  // parts in buf_, handles the line once, and carries on after the newline with pos = end + 1.
  if (!buf_.empty()) {
    const void* nl = std::memchr(bytes.data(), '\n', bytes.size());
    std::size_t end = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - bytes.data()) : bytes.size();
    if (over(buf_.size() + end, limits_.line_bytes, "a line of the event stream")) return;
    buf_.append(bytes.substr(0, end));
    if (!nl) return;
    handle_line(buf_);
    release_if_long(buf_);
    if (error_) return;
    pos = end + 1;
  }
  while (pos < bytes.size()) {
    const void* nl = std::memchr(bytes.data() + pos, '\n', bytes.size() - pos);
    std::size_t end = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - bytes.data()) : bytes.size();
    if (over(end - pos, limits_.line_bytes, "a line of the event stream")) return;
    if (!nl) {
      // buf_ is empty at this point, so assign loses nothing. When the bytes end exactly on a
      // newline the loop stops first and buf_ stays empty.
      buf_.assign(bytes.substr(pos));
      return;
    }
    // A line that lies whole inside the input is handled in place, without a copy into buf_.
    handle_line(bytes.substr(pos, end - pos));
    if (error_) return;
    pos = end + 1;
  }
}

void SseReplyParser::handle_line(std::string_view raw) {
  // Lines are decoded whole, so a character split across two pieces stays intact.
  std::string_view line = raw;
  if (!utf8::valid(raw)) {
    decoded_ = utf8::lossy(raw);
    line = decoded_;
  }
  line = utf8::trim(line);
  // The space after the field name is optional in the event-stream format.
  if (!line.starts_with("data:")) return;
  // The 5 is the length of "data:". Consecutive data lines are not joined: the payload of one line
  // must be a complete chunk.
  std::string_view payload = utf8::trim(line.substr(5));
  if (payload == "[DONE]") {
    // This sets a flag and does not stop the parser, so later data lines are still applied.
    done_ = true;
    return;
  }
  fields_.clear();
  if (scan_chunk(payload, fields_, scratch_)) {
    apply(fields_);
  } else {
    // A scan that gave up may have filled some fields already; they are dropped before the full
    // parse fills them again. A payload that is not JSON is skipped without an error.
    fields_.clear();
    json chunk = parse_json(payload, false);
    if (!chunk.is_discarded()) {
      chunk_fields_of(chunk, fields_);
      apply(fields_);
    }
  }
  // The fields go first because they may refer to text in the two buffers released next.
  fields_.clear();
  release_if_long(scratch_);
  release_if_long(decoded_);
}

// A server that ignores `stream` answers with one chat-completion document.
void SseReplyParser::read_plain_reply() {
  json doc = parse_json(buf_, false);
  std::string().swap(buf_);
  // done_ stays false here, so end() reports an incomplete reply unless a finish reason is known.
  if (doc.is_discarded() || !doc.is_object()) return;
  done_ = true;
  if (!doc.contains("choices") && doc.contains("error")) {
    const json& e = doc["error"];
    // Takes error.message when there is one, otherwise the whole error value. A string is used as
    // it stands and other values are dumped: {"error":"busy"} gives "busy", while
    // {"error":{"code":5}} gives {"code":5}.
    const json* m = e.is_object() && e.contains("message") ? &e["message"] : &e;
    error_ = "LLM API error in the reply body: " + (m->is_string() ? m->get<std::string>() : m->dump());
    return;
  }
  ChunkFields f;
  chunk_fields_of(doc, f);  // usage, finish reason, and a delta when the document is one chunk
  apply(f);
  auto ch = doc.find("choices");
  if (ch == doc.end() || !ch->is_array() || ch->empty() || !(*ch)[0].is_object()) return;
  auto msg = (*ch)[0].find("message");
  if (msg == (*ch)[0].end() || !msg->is_object()) return;
  ChunkFields m;
  if (auto c = msg->find("content"); c != msg->end() && c->is_string()) m.content = c->get_ref<const std::string&>();
  std::vector<std::string> dumped;  // arguments sent as an object
  if (auto tc = msg->find("tool_calls"); tc != msg->end() && tc->is_array()) {
    m.tool_calls_listed = true;
    // Reserving up front keeps the dumped strings from moving as more are added, so what refers to
    // an earlier one stays valid until apply(m) has run.
    dumped.reserve(tc->size());
    for (std::size_t i = 0; i < tc->size(); ++i) {
      ToolCallDelta d = tool_call_delta_of((*tc)[i]);
      // Calls in a full message are told apart by their place in the array, so the position
      // replaces whatever index was read.
      d.index = i;
      const json& call = (*tc)[i];
      if (call.is_object() && call.contains("function") && call["function"].is_object() &&
          call["function"].contains("arguments") && call["function"]["arguments"].is_object())
        d.arguments = dumped.emplace_back(call["function"]["arguments"].dump());
      m.tool_calls.push_back(d);
    }
  }
  apply(m);
}

bool SseReplyParser::end() {
  if (form_ == Form::Plain && !error_) read_plain_reply();
  return complete();
}

void SseReplyParser::apply(const ChunkFields& f) {
  // An empty finish reason in a later chunk does not erase one already received. Token counts are
  // replaced, not summed, so the last value sent wins.
  if (f.finish_reason && !f.finish_reason->empty()) finish_reason_.assign(*f.finish_reason);
  if (f.prompt_tokens) prompt_ = *f.prompt_tokens;
  if (f.completion_tokens) completion_ = *f.completion_tokens;
  if (f.total_tokens) total_ = *f.total_tokens;
  std::size_t add = f.content ? f.content->size() : 0;
  for (const auto& d : f.tool_calls) add += (d.name ? d.name->size() : 0) + (d.arguments ? d.arguments->size() : 0);
  // The whole chunk is counted before any of it is used. With a cap of 100 and 90 held, 8 bytes of
  // content plus 4 of arguments make 102: the chunk is rejected and its content never reaches the
  // callback.
  held_ += add;
  if (over(held_, limits_.reply_bytes, "the reply")) return;
  if (f.content) {
    text_.append(*f.content);
    ++pieces_;
    on_token_(*f.content);
  }
  tool_calls_listed_ = tool_calls_listed_ || f.tool_calls_listed;
  for (std::size_t i = 0; i < f.tool_calls.size(); ++i) {
    const auto& d = f.tool_calls[i];
    // A long argument sent in one piece keeps the line's decoded text as its own, not a
    // copy: nothing of the line is read after its last call.
    if (i + 1 == f.tool_calls.size() && d.arguments && d.arguments->size() >= kWholeArgumentBytes)
      merge_tool_call_delta(tool_calls_, d, scratch_);
    else
      merge_tool_call_delta(tool_calls_, d);
  }
}

protocol::LlmReply SseReplyParser::finish() {
  protocol::LlmReply r;
  r.tool_calls = finish_tool_calls(std::move(tool_calls_));
  // A moved-from container has an unspecified value, so it is cleared explicitly; the same goes
  // for text_ below.
  tool_calls_.clear();
  r.tool_calls_listed = tool_calls_listed_ || !r.tool_calls.empty();
  tool_calls_listed_ = false;
  r.text = std::move(text_);
  text_.clear();
  r.finish_reason = finish_reason_;
  const auto pieces = static_cast<std::int64_t>(pieces_);
  // A server may send a prompt count near the limit and no total: the sum saturates.
  r.usage.prompt_tokens = prompt_;
  // Without a reported count, the number of content pieces stands in: 12 pieces give 12 completion
  // tokens.
  r.usage.completion_tokens = completion_ >= 1 ? completion_ : pieces;
  // The comparison is done by subtraction because adding first could overflow a signed integer,
  // which is undefined behaviour.
  r.usage.total_tokens = total_ >= 1 ? total_ : prompt_ > INT64_MAX - pieces ? INT64_MAX : prompt_ + pieces;
  finished_calls_ = r.tool_calls.size();
  return r;
}

json reply_document(protocol::LlmReply reply) {
  json message = ChatMessage::assistant(std::move(reply.text)).to_json();
  if (!reply.tool_calls.empty()) message["tool_calls"] = tool_calls_json(std::move(reply.tool_calls));
  json usage = {{"prompt_tokens", reply.usage.prompt_tokens},
                {"completion_tokens", reply.usage.completion_tokens},
                {"total_tokens", reply.usage.total_tokens}};
  return {
      {"choices", json::array({{{"message", std::move(message)}, {"finish_reason", std::move(reply.finish_reason)}}})},
      {"usage", std::move(usage)}};
}

TokenEvents::TokenEvents(std::shared_ptr<platform::EventBus> app, const std::string& task_id,
                         const std::optional<std::string>& run_id)
    : app_(std::move(app)) {
  // The empty token matters: it puts a string under "token", which piece() then overwrites through
  // a string reference.
  piece_ = platform::events::AgentToken{.task_id = task_id, .run_id = run_id, .token = ""};
  // Points inside piece_, so piece_ must not be reassigned or restructured afterwards, and a copy
  // of this object would still point at the original's token.
  token_ = &piece_["token"];
}

void TokenEvents::piece(std::string_view token) {
  if (!app_) return;
  token_->get_ref<std::string&>().assign(token);
  app_->emit(platform::event_name<platform::events::AgentToken>(), piece_);
}

void TokenEvents::done(std::uint32_t token_count) {
  if (!app_) return;
  // Reads the task and run ids back from the payload, then drops the last token so that the
  // closing event carries the count instead.
  auto closing = piece_.get<platform::events::AgentToken>();
  closing.token.reset();
  closing.done = true;
  closing.token_count = token_count;
  app_->emit(closing);
}

protocol::LlmReply read_whole_stream(std::string_view body, const std::function<void(std::string_view)>& on_token) {
  SseReplyParser parser(
      [&](std::string_view piece) {
        if (on_token) on_token(piece);
      },
      {.line_bytes = SIZE_MAX, .reply_bytes = SIZE_MAX});
  const std::string text = body_text(body);
  std::string kept;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    std::string_view line(text.data() + start, (end == std::string::npos ? text.size() : end) - start);
    start = end == std::string::npos ? text.size() : end + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!line.starts_with("data: ")) continue;
    // The added newline completes the line at once, so even a last line without one is handled.
    // Every fed line starts with "data: ", so the parser always takes the event form here.
    kept.assign(line).push_back('\n');
    parser.feed(kept);
  }
  parser.end();
  return parser.finish();
}

Outcome<protocol::LlmReply> read_streamed_reply(platform::BodyStream& body, const LlmClient& client,
                                                const StreamTarget& to, const platform::CancelToken& token,
                                                std::optional<std::int64_t> serving_key_id) {
  const auto& t = client.settings->timeouts;
  TokenEvents events(to.app, to.task_id, to.run_id);
  SseReplyParser parser([&](std::string_view piece) { events.piece(piece); },
                        {client.settings->max_stream_line_bytes, client.settings->max_reply_bytes});
  // The clock starts once the caller has a response, so the wait for headers is not counted.
  const auto deadline = std::chrono::steady_clock::now() + t.stream_wall_clock;
  const auto idle_secs = std::chrono::duration_cast<std::chrono::seconds>(t.stream_idle).count();
  int broken = 0;
  std::optional<std::string> cut_by;  // the client's error when the last piece was broken
  for (;;) {
    if (token.cancelled()) return fail_cancelled();
    if (std::chrono::steady_clock::now() > deadline) {
      if (parser.pieces() == 0) {
        log::error("[VR-Stream] ❌ Wall-clock deadline hit with 0 tokens — likely prefill hang");
        return fail_as(
            FailureKind::TimedOut,
            "LLM stream deadline: 5 minutes elapsed with no content generated. Context may be too large. Try "
            "simplifying the request.");
      }
      log::error("[VR-Stream] ⚠️ Wall-clock deadline hit after {} tokens — using partial result",
                 parser.pieces());
      break;
    }
    if (token.cancelled() || current_task_cancelled()) return fail_cancelled();
    // The idle limit starts afresh with each wait. The wall clock is tested between waits, so the
    // call can run past its deadline by about one idle period.
    auto piece = body.next(t.stream_idle, token);
    if (piece.kind == platform::BodyPiece::Cancelled) return fail_cancelled();
    if (piece.kind == platform::BodyPiece::Timeout) {
      log::error("[VR-Stream] ⚠️ Stream timeout — no data for {}s, aborting", idle_secs);
      return fail_as(FailureKind::TimedOut,
                     fmt::format("LLM stream timeout: no response for {}s. The model may be overloaded.", idle_secs));
    }
    if (piece.kind == platform::BodyPiece::End) {
      // Only a whole reply counts: a cut stream may hold a call whose arguments or
      // siblings never arrived.
      const bool whole = parser.end();
      if (parser.error()) return fail(*parser.error());
      // After a broken piece with no good one following, a finish reason alone is not enough: the
      // end marker, or a plain reply that parsed, is required.
      if (cut_by && !parser.saw_done()) {
        log::error("[VR-Stream] ❌ Stream interrupted: {}", *cut_by);
        return fail("LLM stream interrupted: " + *cut_by + " — the partial reply was discarded");
      }
      if (!whole) {
        log::error("[VR-Stream] ❌ Stream ended before the reply was complete");
        return fail(
            "LLM stream interrupted: the body ended before the reply was complete (no finish_reason, no [DONE])");
      }
      break;
    }
    if (piece.kind == platform::BodyPiece::Error) {
      cut_by = piece.error;
      ++broken;
      if (broken <= 3) log::error("[VR-Stream] ⚠️ Chunk error: {}", piece.error);
      // Counts consecutive errors, since a good piece resets it: seven errors, one good piece and
      // seven more still pass, but eight in a row fail.
      if (broken >= kMaxBrokenChunks)
        return fail(fmt::format("LLM stream chunk error ({} consecutive): {}", broken, piece.error));
      continue;
    }
    broken = 0;
    cut_by.reset();
    parser.feed(piece.data);
    if (parser.error()) {
      log::error("[VR-Stream] ❌ {}", *parser.error());
      return fail(*parser.error());
    }
  }
  // Failure returns leave the function before this point, so they send no closing event.
  events.done(parser.pieces());
  protocol::LlmReply reply = parser.finish();
  // The tool call count is set by finish(), so this line has to come after it.
  log::error("[VR-Stream] ✅ Stream complete: {} tokens, {} tool_calls, finish={}", parser.pieces(),
             parser.tool_call_count(), parser.finish_reason());
  charge_key_tokens(client.keys, client.round, serving_key_id, reply.usage, reply.text);
  return reply;
}

}  // namespace varnel::llm
