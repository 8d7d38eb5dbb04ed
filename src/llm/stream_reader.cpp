#include "llm/stream_reader.hpp"

#include "platform/event_names.hpp"

#include <fmt/format.h>

#include <cstring>

#include "core/log.hpp"
#include "core/utf8.hpp"
#include "llm/client.hpp"
#include "llm/tool_calls.hpp"
#include "llm/usage.hpp"

namespace varnel::llm {

namespace {

void take_count(const json& usage, const char* key, std::int64_t& slot) {
  auto it = usage.find(key);
  if (it == usage.end() || !it->is_number_integer()) return;
  if (it->is_number_unsigned()) {
    auto u = it->get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(INT64_MAX)) slot = static_cast<std::int64_t>(u);
  } else if (auto v = it->get<std::int64_t>(); v >= 0) {
    slot = v;
  }
}

}  // namespace

void SseReplyParser::feed(std::string_view bytes) {
  buf_.append(bytes);
  std::size_t start = 0;
  while (start < buf_.size()) {
    const void* nl = std::memchr(buf_.data() + start, '\n', buf_.size() - start);
    if (!nl) break;
    std::size_t end = static_cast<const char*>(nl) - buf_.data();
    handle_line(std::string_view(buf_).substr(start, end - start));
    start = end + 1;
  }
  buf_.erase(0, start);
}

void SseReplyParser::handle_line(std::string_view raw) {
  // Lines are decoded whole, so a character split across two pieces stays intact.
  std::string decoded;
  std::string_view line = raw;
  if (!utf8::valid(raw)) {
    decoded = utf8::lossy(raw);
    line = decoded;
  }
  line = utf8::trim(line);
  if (!line.starts_with("data: ")) return;
  std::string_view payload = utf8::trim(line.substr(6));
  if (payload == "[DONE]") return;
  json chunk = json::parse(payload, nullptr, /*allow_exceptions=*/false);
  if (chunk.is_discarded() || !chunk.is_object()) return;

  const json* choice = nullptr;
  if (auto ch = chunk.find("choices"); ch != chunk.end() && ch->is_array() && !ch->empty()) choice = &(*ch)[0];
  if (choice && choice->is_object()) {
    if (auto fr = choice->find("finish_reason"); fr != choice->end() && fr->is_string() && !fr->get_ref<const std::string&>().empty())
      finish_reason_ = fr->get<std::string>();
  }
  if (auto u = chunk.find("usage"); u != chunk.end() && u->is_object()) {
    take_count(*u, "prompt_tokens", prompt_);
    take_count(*u, "completion_tokens", completion_);
    take_count(*u, "total_tokens", total_);
  }
  if (!choice || !choice->is_object()) return;
  auto d = choice->find("delta");
  if (d == choice->end() || !d->is_object()) return;
  if (auto c = d->find("content"); c != d->end() && c->is_string()) {
    const auto& piece = c->get_ref<const std::string&>();
    text_ += piece;
    ++pieces_;
    on_token_(piece);
  }
  if (auto tc = d->find("tool_calls"); tc != d->end() && tc->is_array())
    for (const auto& delta : *tc) merge_tool_call_delta(tool_calls_, delta);
}

json SseReplyParser::finish() {
  json calls = finish_tool_calls(std::move(tool_calls_));
  tool_calls_ = json::array();
  json message = {{"role", "assistant"}, {"content", text_}};
  std::size_t n = calls.size();
  if (n) message["tool_calls"] = std::move(calls);
  json usage = {{"prompt_tokens", prompt_},
                {"completion_tokens", completion_ >= 1 ? completion_ : static_cast<std::int64_t>(pieces_)},
                {"total_tokens", total_ >= 1 ? total_ : static_cast<std::int64_t>(pieces_) + prompt_}};
  finished_calls_ = n;
  return {{"choices", json::array({{{"message", std::move(message)}, {"finish_reason", finish_reason_}}})},
          {"usage", std::move(usage)}};
}

Result<json> read_streamed_reply(platform::BodyStream& body, const LlmClient& client, const std::string& task_id,
                                 const platform::CancelToken& token, std::optional<std::int64_t> serving_key_id) {
  const auto& t = client.settings->timeouts;
  const ojson run_id = client.run_id ? ojson(*client.run_id) : ojson(nullptr);
  auto emit = [&](ojson payload) {
    if (client.app) client.app->emit(platform::events::kAgentToken, payload);
  };
  SseReplyParser parser([&](std::string_view piece) {
    emit({{"task_id", task_id}, {"run_id", run_id}, {"token", piece}, {"done", false}});
  });
  const auto deadline = std::chrono::steady_clock::now() + t.stream_wall_clock;
  const auto idle_secs = std::chrono::duration_cast<std::chrono::seconds>(t.stream_idle).count();
  int broken = 0;
  for (;;) {
    if (token.cancelled()) return fail("CANCELLED");
    if (std::chrono::steady_clock::now() > deadline) {
      if (parser.pieces() == 0) {
        log::error("[VR-Stream] ❌ Wall-clock deadline hit with 0 tokens — likely prefill hang");
        return fail(
            "LLM stream deadline: 5 minutes elapsed with no content generated. Context may be too large. Try "
            "simplifying the request.");
      }
      log::error("[VR-Stream] ⚠️ Wall-clock deadline hit after {} tokens — using partial result", parser.pieces());
      break;
    }
    if (token.cancelled() || current_task_cancelled()) return fail("CANCELLED");
    auto piece = body.next(t.stream_idle, token);
    if (piece.kind == platform::BodyPiece::Cancelled) return fail("CANCELLED");
    if (piece.kind == platform::BodyPiece::Timeout) {
      log::error("[VR-Stream] ⚠️ Stream timeout — no data for {}s, aborting", idle_secs);
      return fail(fmt::format("LLM stream timeout: no response for {}s. The model may be overloaded.", idle_secs));
    }
    if (piece.kind == platform::BodyPiece::End) break;
    if (piece.kind == platform::BodyPiece::Error) {
      ++broken;
      if (broken <= 3) log::error("[VR-Stream] ⚠️ Chunk error: {}", piece.error);
      if (broken >= kMaxBrokenChunks)
        return fail(fmt::format("LLM stream chunk error ({} consecutive): {}", broken, piece.error));
      continue;
    }
    broken = 0;
    parser.feed(piece.data);
  }
  emit({{"task_id", task_id}, {"run_id", run_id}, {"done", true}, {"token_count", parser.pieces()}});
  json doc = parser.finish();
  log::error("[VR-Stream] ✅ Stream complete: {} tokens, {} tool_calls, finish={}", parser.pieces(),
             parser.tool_call_count(), parser.finish_reason());
  record_llm_usage(client.db, serving_key_id, doc);
  return doc;
}

}  // namespace varnel::llm
