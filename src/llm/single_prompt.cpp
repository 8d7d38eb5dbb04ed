// The single-prompt call: a system and a user prompt, one text back.
#include <fmt/format.h>

#include "core/log.hpp"
#include "llm/client.hpp"
#include "llm/exchange.hpp"
#include "llm/hosted.hpp"
#include "llm/key_pool.hpp"
#include "llm/senders.hpp"
#include "llm/usage.hpp"
#include "llm/wire.hpp"
#include "protocol/chat_message.hpp"
#include "core/json_depth.hpp"

namespace varnel::llm {

using protocol::ChatMessage;

namespace {

json prompt_messages(const std::string& system_prompt, const std::string& user_prompt) {
  return json::array({ChatMessage::system(system_prompt).to_json(), ChatMessage::user(user_prompt).to_json()});
}

// Works on the raw JSON document; a reply without usable content still gives a text, so callers
// never see an empty optional.
std::string reply_text(const json& reply) { return reply_content(reply).value_or("No response"); }

}  // namespace

// Makes one request and sorts its outcome: a body only for a 2xx status, otherwise an error text,
// with the last field true only for a time-out. That flag lets call_llm word the time-out itself
// and keep its failure kind. An empty limit leaves the request without a time-out of its own.
SimpleReply call_llm_simple_within(const LlmClient& client, const std::string& url, const std::string& api_key,
                                   const std::string& model, const std::string& system_prompt,
                                   const std::string& user_prompt, const std::string& label,
                                   const std::string& base_url, std::optional<std::chrono::milliseconds> limit) {
  auto req = post_json(url, key_headers(api_key),
                       chat_request(prompt_messages(system_prompt, user_prompt), json(nullptr), model, false));
  req.timeout = limit;
  auto x = exchange(client, req);
  std::string shown_url = strip_trailing_slashes(base_url) + "/chat/completions";
  if (x.kind == Exchange::TimedOut) return {std::nullopt, x.error, true};
  if (x.kind == Exchange::SendFailed)
    return {std::nullopt,
            fmt::format("LLM request failed via {} model={} POST {}: {}", label, model, shown_url, x.error), false};
  // Tested before the status, so a refused reply whose body could not be read reports the read
  // error, and the status branch below can rely on having a body to quote.
  if (!x.body) return {std::nullopt, "error decoding response body: " + x.error, false};
  if (x.status < 200 || x.status >= 300)
    return {std::nullopt,
            fmt::format("LLM API error {} via {} model={} POST {}: {}", x.status, label, model, url,
                        first_chars(*x.body, kErrorBodyChars)),
            false};
  return {std::move(x.body), "", false};
}

// Hands back the response body as received, without parsing it, and folds a time-out into an
// ordinary failure.
Result<std::string> call_llm_simple(const LlmClient& client, const std::string& url, const std::string& api_key,
                                    const std::string& model, const std::string& system_prompt,
                                    const std::string& user_prompt, const std::string& label,
                                    const std::string& base_url) {
  auto r =
      call_llm_simple_within(client, url, api_key, model, system_prompt, user_prompt, label, base_url, std::nullopt);
  if (r.body) return std::move(*r.body);
  return fail(r.error);
}

// Tries the hosted route when a tier is chosen, then the pool's candidates in order, and returns
// the first reply that parses. Each failed attempt overwrites the remembered text and kind, so the
// caller learns of the latest one. Cancellation is checked before each attempt and after failed
// requests, so that it ends the call instead of moving it to the next key.
Outcome<std::string> call_llm(const LlmClient& client, const std::string& system_prompt, const std::string& user_prompt,
                              std::string_view requested_tier, std::uint64_t timeout_secs,
                              std::optional<std::int64_t> preferred_key_id) {
  if (current_task_cancelled()) return fail_cancelled();
  int budget = 3;
  std::optional<std::string> failure;
  FailureKind failure_kind = FailureKind::Failed;
  // The limit applies to each request, not to the whole call: with 30 seconds, three attempts may
  // take about 90. Zero is raised to one second.
  const auto limit = std::chrono::milliseconds(std::max<std::uint64_t>(timeout_secs, 1) * 1000);
  const bool signed_in = hosted_login_token(client.keys).has_value();
  // A pinned call ends with the hosted failure; other calls go on to the pool.
  const bool pinned = preferred_key_id == -1 || preferred_key_id == -2;
  if (auto tier = hosted_tier_for_call(preferred_key_id, requested_tier, signed_in)) {
    if (current_task_cancelled()) return fail_cancelled();
    --budget;
    auto o = call_hosted_llm_within(
        client, *tier, chat_request(prompt_messages(system_prompt, user_prompt), json(nullptr), std::nullopt, false),
        limit);
    if (o.reply) return reply_text(*o.reply);
    if (o.timed_out) {
      std::string m = fmt::format("VR hosted LLM timed out after {} seconds", timeout_secs);
      if (pinned) return fail_timed_out(m);
      log::error("[VR-LLM] Auto hosted {} timed out — falling back to Key Pool", *tier);
      failure = m;
      failure_kind = FailureKind::TimedOut;
    } else {
      // Comes before the pinned check so that a cancelled call is reported as cancelled, not as a
      // hosted failure.
      if (is_cancel_error(o.error) || current_task_cancelled()) return fail_cancelled();
      if (pinned) return fail(o.error);
      log::error("[VR-LLM] Auto hosted {} failed: {} — falling back to Key Pool", *tier, o.error);
      failure = o.error;
      failure_kind = FailureKind::Failed;
    }
  }

  auto candidates = select_chat_keys_for_call(client.keys, preferred_key_id);
  // With no candidate left, a hosted failure is the better explanation; the missing-key text is
  // used only if no hosted attempt was made.
  if (candidates.empty())
    return fail_as(failure_kind, failure ? *failure : no_key_error_text(client.keys, preferred_key_id));
  for (const auto& c : candidates) {
    if (current_task_cancelled()) return fail_cancelled();
    // Reached only when a further candidate remains: three failing keys without a hosted attempt
    // end with the third one's error, while a fourth key brings this text instead. A hosted
    // attempt leaves room for two keys.
    if (budget == 0) return fail(std::string(kBudgetExhausted));
    --budget;
    std::string url = strip_trailing_slashes(c.base_url) + "/chat/completions";
    auto r =
        call_llm_simple_within(client, url, c.api_key, c.model, system_prompt, user_prompt, c.label, c.base_url, limit);
    if (r.timed_out) {
      failure = fmt::format("LLM request timed out after {} seconds via {} model={} POST {}.", timeout_secs, c.label,
                            c.model, url);
      failure_kind = FailureKind::TimedOut;
      if (current_task_cancelled()) return fail_cancelled();
      continue;
    }
    // Clears the kind left by an earlier time-out: if the first key times out and the second is
    // refused, the call must end as a plain failure.
    failure_kind = FailureKind::Failed;
    if (!r.body) {
      failure = r.error;
      if (current_task_cancelled() || is_cancel_error(r.error)) return fail_cancelled();
      continue;
    }
    // Caught before parsing so that the error names the empty body instead of quoting a parser
    // message.
    if (r.body->empty()) {
      failure = "error decoding response body: empty response";
      continue;
    }
    json doc;
    try {
      doc = parse_json(*r.body);
    } catch (const json::exception& e) {
      failure = fmt::format("error decoding response body: {} (body_len={})", e.what(), r.body->size());
      continue;
    }
    // Recorded as soon as the body parses, so a reply that ends up as "No response" is counted
    // too.
    record_llm_usage(client.keys, client.round, c.key_id, doc);
    // A truncated reply is only logged; its partial text is still returned.
    if (const json* ch = first_choice(doc);
        ch && ch->is_object() && ch->contains("finish_reason") && (*ch)["finish_reason"] == "length")
      log::info("[VR-Mission] ⚠️ call_llm: response TRUNCATED (finish_reason=length)");
    return reply_text(doc);
  }
  // The text is set by now: the list was not empty, and each pass that reaches the next candidate
  // has stored a failure first.
  return fail_as(failure_kind, *failure);
}

}  // namespace varnel::llm
