// The tool-enabled, non-streamed call.
#include <fmt/format.h>

#include "core/log.hpp"
#include "llm/client.hpp"
#include "llm/content.hpp"
#include "llm/exchange.hpp"
#include "llm/hosted.hpp"
#include "llm/key_pool.hpp"
#include "llm/senders.hpp"
#include "llm/usage.hpp"
#include "llm/wire.hpp"
#include "protocol/conversation.hpp"
#include "core/json_depth.hpp"

namespace varnel::llm {

namespace {

// The first choice of a plain reply, null when there is none.
json* first_choice(json& reply) {
  // The pointer returned goes into `reply` itself and is not const, so plain_reply can move the
  // message out of it. An absent or empty list, and a first element that is not an object, give
  // null.
  if (!reply.is_object()) return nullptr;
  auto c = reply.find("choices");
  if (c == reply.end() || !c->is_array() || c->empty() || !c->front().is_object()) return nullptr;
  return &c->front();
}

}  // namespace

// Takes the document by value because it is consumed: usage and the finish reason are read while
// it is whole, then the message is moved out of the first choice. A missing piece ends the read
// early and the reply comes back with what was filled so far, for instance usage alone when there
// are no choices.
protocol::LlmReply plain_reply(json doc) {
  protocol::LlmReply r;
  r.usage = read_llm_usage(doc);
  json* choice = first_choice(doc);
  if (!choice) return r;
  if (auto f = choice->find("finish_reason"); f != choice->end() && f->is_string())
    r.finish_reason = f->get<std::string>();
  auto m = choice->find("message");
  if (m == choice->end()) return r;
  r.message = protocol::ChatMessage::from_json(std::move(*m));
  if (!r.message) return r;
  if (r.message->text) r.text = *r.message->text;
  // The history keeps the calls as they came; the round takes its own argument texts.
  r.tool_calls_listed = r.message->lists_calls();
  r.tool_calls = r.message->calls_to_run();
  return r;
}

namespace {

// A request's messages as a JSON list: the bodies are built as JSON and dumped.
struct JsonBodies {
  // Both members are references, so this object must not outlive the arguments of the
  // send_chat_completion call that made it.
  const json& messages;
  const json& tools;
  std::size_t count() const { return messages.is_array() ? messages.size() : 0; }
  // The hosted body names no model and takes the messages as they are, while for_key first passes
  // them through messages_for_key with the key's vision flag.
  json hosted() const { return chat_request(messages, tools, std::nullopt, false); }
  platform::HttpRequest for_key(std::string url, platform::HttpHeaders headers, bool vision,
                                const std::string& model) const {
    json msgs = messages_for_key(messages, vision);
    return post_json(std::move(url), std::move(headers), chat_request(msgs, tools, model, false));
  }
};

// A run's conversation: the bodies are written from its messages, the same bytes.
struct ConversationBodies {
  protocol::Conversation& messages;
  const json& tools;
  // Built once and reused by each attempt, so a fallback through several keys does not prepare the
  // tools again. The initializer reads `tools`, so this member must stay declared after it; null
  // tools leave it empty and offered() then gives null.
  std::optional<ToolsText> tools_text = tools.is_null() ? std::nullopt : std::optional(ToolsText::of(tools));
  std::size_t count() const { return messages.size(); }
  const ToolsText* offered() const { return tools_text ? &*tools_text : nullptr; }
  std::string hosted() const { return chat_request_text(messages, true, offered(), std::nullopt, false); }
  platform::HttpRequest for_key(std::string url, platform::HttpHeaders headers, bool vision,
                                const std::string& model) const {
    return post_text(std::move(url), std::move(headers), chat_request_text(messages, vision, offered(), model, false));
  }
};

// Tries the hosted tier first when one is chosen, then the pool's keys in order, and returns the
// first reply that parses as JSON. A body type must offer `tools`, count(), hosted() and
// for_key(), which is how one loop serves both message forms.
template <class Bodies>
Outcome<json> completion(std::optional<std::int64_t> preferred, const LlmClient& client, const Bodies& bodies) {
  const json& tools = bodies.tools;
  int budget = 3;
  std::optional<std::string> last_error;
  FailureKind last_kind = FailureKind::Failed;
  if (current_task_cancelled()) return fail_cancelled();
  const bool signed_in = hosted_login_token(client.keys).has_value();
  if (auto tier = hosted_tier_for_call(preferred, "text", signed_in)) {
    if (current_task_cancelled()) return fail_cancelled();
    --budget;
    auto o = call_hosted_llm_within(client, *tier, bodies.hosted(), std::nullopt);
    if (o.reply) {
      log::error("[VR-LLM] Using VR hosted proxy ({})", *tier);
      return std::move(*o.reply);
    }
    // A cancel can come back as an error text, so the text is checked as well as the task's token;
    // otherwise a stopped task would go on to the key pool.
    if (is_cancel_error(o.error) || current_task_cancelled()) return fail_cancelled();
    const auto kind = o.timed_out ? FailureKind::TimedOut : FailureKind::Failed;
    // For the preferences -1 and -2 a hosted failure is final. Other preferences go on to the pool
    // and keep this error for the case that it offers no key.
    if (preferred == -1 || preferred == -2) return fail_as(kind, o.error);
    log::error("[VR-LLM] Auto hosted {} failed: {} — falling back to Key Pool", *tier, o.error);
    last_error = o.error;
    last_kind = kind;
  }

  auto candidates = select_chat_keys_for_call(client.keys, preferred);
  if (candidates.empty())
    return fail_as(last_kind, last_error ? *last_error : no_key_error_text(client.keys, preferred));
  const std::size_t n = candidates.size();
  const std::size_t count = bodies.count();
  for (std::size_t i = 0; i < n; ++i) {
    const auto& c = candidates[i];
    if (current_task_cancelled()) return fail_cancelled();
    // The hosted attempt and the keys share one budget of three. After a hosted failure two sends
    // are left, so the first two keys are tried and a third candidate ends here.
    if (budget == 0) return fail(std::string(kBudgetExhausted));
    --budget;
    log::error("[VR-LLM] Sending request to {} model={} messages={} has_tools={} ({} {}/{})",
               url_without_userinfo(c.base_url), c.model, count, tools.is_null() ? "false" : "true", c.label, i + 1, n);
    std::string url = chat_completions_url(c.base_url);
    // The body is built anew for each key, because the model and the vision flag belong to the
    // key.
    auto x =
        exchange(client, bodies.for_key(url, key_headers(c.api_key), key_capability(client.keys, c.key_id), c.model));
    if (x.kind != Exchange::Sent) {
      last_error = fmt::format("LLM request failed via {} model={} POST {}: {}", c.label, c.model, url, x.error);
      last_kind = x.kind == Exchange::TimedOut ? FailureKind::TimedOut : FailureKind::Failed;
      log::error("[VR-LLM] ❌ Request FAILED: {} — trying next", *last_error);
      if (current_task_cancelled()) return fail_cancelled();
      continue;
    }
    log::error("[VR-LLM] Response status={}", platform::status_line(x.status));
    // The kind follows the latest attempt: if one key times out and the next answers with an HTTP
    // error, the call ends as Failed, not TimedOut.
    last_kind = FailureKind::Failed;
    if (x.status < 200 || x.status >= 300) {
      last_error = fmt::format("LLM API error {} via {} model={} POST {}: {}", x.status, c.label, c.model, url,
                               first_chars(x.body.value_or(""), kErrorBodyChars));
      log::error("[VR-LLM] {} failed ({}) — trying next ({}/{})", c.label, platform::status_line(x.status), i + 1, n);
      if (current_task_cancelled()) return fail_cancelled();
      continue;
    }
    if (!x.body) {
      last_error = "error decoding response body: " + x.error;
      continue;
    }
    if (x.body->empty()) {
      last_error = "error decoding response body: empty response";
      continue;
    }
    json doc;
    try {
      doc = parse_json(*x.body);
    } catch (const json::exception& e) {
      log::error("[VR-LLM] ❌ JSON parse failed. Body preview: {}", first_chars(*x.body, 500));
      last_error = fmt::format("error decoding response body: {} (body_len={})", e.what(), x.body->size());
      continue;
    }
    // Reached only once the reply has parsed, so usage is recorded against the key that answered
    // and not against those that failed before it.
    record_llm_usage(client.keys, client.round, c.key_id, doc);
    return doc;
  }
  // The dereference holds because `candidates` is not empty here and each pass of the loop either
  // returns or sets `last_error`.
  return fail_as(last_kind, *last_error);
}

}  // namespace

Outcome<json> send_chat_completion(std::optional<std::int64_t> preferred, const LlmClient& client, const json& messages,
                                   const json& tools) {
  return completion(preferred, client, JsonBodies{messages, tools});
}

Outcome<json> send_chat_completion(std::optional<std::int64_t> preferred, const LlmClient& client,
                                   protocol::Conversation& messages, const json& tools) {
  return completion(preferred, client, ConversationBodies{messages, tools});
}

Outcome<protocol::LlmReply> send_for_reply(std::optional<std::int64_t> preferred, const LlmClient& client,
                                           protocol::Conversation& messages, const json& tools) {
  // A reply without choices still counts as a success: it comes back with its usage and no
  // message, so the caller has to check for one.
  VR_TRY(doc, send_chat_completion(preferred, client, messages, tools));
  return plain_reply(std::move(doc));
}

}  // namespace varnel::llm
