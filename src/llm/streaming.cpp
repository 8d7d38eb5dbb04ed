// The streamed call: route choice, requests under the header limit and the budget,
// then one reply read by the streamed reply reader.
#include <fmt/format.h>

#include "core/log.hpp"
#include "llm/client.hpp"
#include "llm/content.hpp"
#include "llm/hosted.hpp"
#include "llm/key_pool.hpp"
#include "llm/senders.hpp"
#include "llm/stream_reader.hpp"
#include "llm/wire.hpp"
#include "protocol/conversation.hpp"

namespace varnel::llm {

namespace {

// How one request fared up to its headers. A transfer is held when kind is Response, and it must
// outlive the reading of the body.
struct Sent {
  enum Kind { Response, ClientError, Timeout, Cancelled } kind = Cancelled;
  std::unique_ptr<platform::HttpTransfer> transfer;
  platform::HttpHead head;
  std::string error;
};

// Sends and waits for the headers, the header limit or the token, whichever is first.
Sent send_or_cancel(const LlmClient& client, platform::HttpRequest req, const platform::CancelToken& token) {
  // Checked before the request is started, so a call that is already cancelled sends nothing.
  if (token.cancelled() || current_task_cancelled()) return {Sent::Cancelled, nullptr, {}, {}};
  Sent s;
  s.transfer = client.http->start(std::move(req));  // the body can be megabytes
  auto head = s.transfer->wait_headers(client.settings->timeouts.stream_headers, token);
  if (head) {
    s.kind = Sent::Response;
    s.head = std::move(*head);
    return s;
  }
  s.error = head.error().message;
  // Errors other than a cancel or a timeout become ClientError, which lets the caller move on to
  // the next key.
  s.kind = head.error().kind == platform::HttpErrorKind::Cancelled ? Sent::Cancelled
           : head.error().kind == platform::HttpErrorKind::Timeout ? Sent::Timeout
                                                                   : Sent::ClientError;
  // Drops the transfer of a failed attempt here, before the caller starts another one.
  if (s.kind != Sent::Response) s.transfer.reset();
  return s;
}

// A refused reply's body, bounded in time so a server that stalls after its headers cannot
// hold the call (what arrived before the limit is kept), and in length.
std::string refused_body(const LlmClient& client, platform::HttpTransfer& t, const platform::CancelToken& token) {
  t.end_body_after(kRefusedBodyBytes);
  std::string out;
  auto deadline = std::chrono::steady_clock::now() + client.settings->timeouts.refused_body;
  for (;;) {
    // Rounds up so that a remainder of 0.4 ms becomes a wait of 1 ms rather than 0, which would
    // end the loop early. A deadline already passed gives zero or less and stops it.
    auto rem = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (rem.count() <= 0) break;
    auto p = t.next(rem, token);
    // An end, error, timeout or cancel all stop the reading and keep what has arrived. The callers
    // test for cancellation afterwards.
    if (p.kind != platform::BodyPiece::Data) break;
    out += p.data;
  }
  return body_text(out);
}

}  // namespace

Outcome<protocol::LlmReply> stream_chat_completion(std::optional<std::int64_t> preferred, const LlmClient& client,
                                                   const json& messages, const json& tools, const StreamTarget& to,
                                                   const platform::CancelToken& token,
                                                   const std::optional<std::string>& forced_tool) {
  // nullptr converts to a ToolsText pointer more directly than to json, so this reaches the
  // pointer overload and does not call itself. A forced tool is not passed on, as there are no
  // tools to choose from.
  if (tools.is_null()) return stream_chat_completion(preferred, client, messages, nullptr, to, token);
  // The callee gets a pointer to this local, which is sound because the whole stream is read
  // before the call returns.
  const ToolsText kept = ToolsText::of(tools);
  return stream_chat_completion(preferred, client, messages, &kept, to, token, forced_tool);
}

namespace {

// The attempts of one streamed call: the hosted proxy, then each key. `body(vision, model)`
// writes the request for the attempt; `count` is the number of messages, for the log.
template <class Body>
Outcome<protocol::LlmReply> stream_attempts(std::optional<std::int64_t> preferred, const LlmClient& client,
                                            std::size_t count, const Body& body, const StreamTarget& to,
                                            const platform::CancelToken& token) {
  if (token.cancelled()) return fail_cancelled();
  // Counts attempts over the proxy and the keys together. If the proxy fails, two keys can still
  // be tried; with a third candidate the loop ends with the budget error instead of the last key's
  // error.
  int budget = 3;
  constexpr std::string_view kNoKey = "No usable LLM key";
  // Doubles as a marker: while last_error still equals kNoKey, no attempt has failed yet, and the
  // empty-pool branch below relies on that.
  std::string last_error(kNoKey);
  FailureKind last_kind = FailureKind::Failed;
  // A mission's rounds read the same rows: kept while no write reaches the key tables.
  KeyReads fresh;
  // Uses the client's shared reads when there are some, otherwise a local set that lives for this
  // call. begin() is called for the shared one alone.
  KeyReads& pool = client.key_reads ? *client.key_reads : fresh;
  if (client.key_reads) pool.begin(client.keys);
  const bool signed_in = pool.login_token(client.keys).has_value();

  if (auto tier = hosted_tier_for_call(preferred, "text", signed_in)) {
    if (token.cancelled()) return fail_cancelled();
    // Spent before the login is looked at, so a missing login also costs one attempt.
    --budget;
    std::string err;
    bool hosted_timed_out = false;
    if (auto login = pool.login_token(client.keys); !login) {
      err = "VR Cloud not logged in";
    } else {
      std::string url = hosted_url(hosted_api_base(*client.settings), normalize_tier(*tier));
      auto s = send_or_cancel(
          client, post_text(url, hosted_stream_headers(*login), body(/*vision=*/true, std::nullopt)), token);
      if (s.kind == Sent::Cancelled) return fail_cancelled();
      if (s.kind == Sent::ClientError) {
        err = "VR hosted stream request failed: " + s.error;
      } else if (s.kind == Sent::Timeout) {
        err = "VR hosted stream timeout: no response in 3 minutes";
        hosted_timed_out = true;
      } else if (s.head.success()) {
        log::error("[VR-Stream] Using VR hosted proxy ({}) with SSE", *tier);
        // From here the result is final: a stream that breaks after good headers is returned as a
        // failure, not retried on a key. With no key id there is no pool key to name for the
        // charge.
        return read_streamed_reply(*s.transfer, client, to, token, std::nullopt);
      } else {
        err = fmt::format("VR hosted stream {} via VR Default POST {}: {}", platform::status_line(s.head.status), url,
                          first_chars(refused_body(client, *s.transfer, token), kErrorBodyChars));
      }
    }
    // A refusal or client error whose text says the work was stopped counts as a cancel.
    if (is_cancel_error(err)) return fail_cancelled();
    const auto kind = hosted_timed_out ? FailureKind::TimedOut : FailureKind::Failed;
    // With these two values the proxy's failure ends the call. For others it is remembered, and it
    // becomes the result if the pool turns out to be empty.
    if (preferred == -1 || preferred == -2) return fail_as(kind, err);
    log::error("[VR-Stream] Auto hosted {} failed: {} — falling back to Key Pool", *tier, err);
    last_error = err;
    last_kind = kind;
  }

  auto candidates = pool.chat_keys(client.keys, preferred);
  if (candidates.empty())
    return fail_as(last_kind, last_error == kNoKey ? no_key_error_text(client.keys, preferred) : last_error);
  const std::size_t n = candidates.size();
  for (std::size_t i = 0; i < n; ++i) {
    const auto& c = candidates[i];
    if (token.cancelled()) return fail_cancelled();
    // Returns a plain failure in place of last_error, even when the attempt before it timed out.
    if (budget == 0) return fail(std::string(kBudgetExhausted));
    --budget;
    log::error("[VR-Stream] Sending STREAMING request to {} model={} messages={} ({} {}/{})",
               url_without_userinfo(c.base_url), c.model, count, c.label, i + 1, n);
    std::string url = chat_completions_url(c.base_url);
    // The request text is written anew for each key, since the vision support and the model belong
    // to the candidate.
    auto s = send_or_cancel(
        client, post_text(url, key_stream_headers(c.api_key), body(pool.vision(client.keys, c.key_id), c.model)),
        token);
    if (s.kind == Sent::Cancelled) return fail_cancelled();
    if (s.kind == Sent::Timeout) {
      last_error =
          fmt::format("LLM request timeout: no response in 3 minutes via {} model={} POST {}.", c.label, c.model, url);
      last_kind = FailureKind::TimedOut;
      log::error("[VR-Stream] ❌ Request TIMEOUT — trying next");
      // A cancel may arrive while the wait is running out; without this test it would be treated
      // as an ordinary timeout and the loop would go on.
      if (token.cancelled()) return fail_cancelled();
      continue;
    }
    if (s.kind == Sent::ClientError) {
      last_error = fmt::format("LLM request failed via {} model={} POST {}: {}", c.label, c.model, url, s.error);
      last_kind = FailureKind::Failed;
      log::error("[VR-Stream] ❌ Request FAILED: {} — trying next", last_error);
      if (token.cancelled() || is_cancel_error(last_error)) return fail_cancelled();
      continue;
    }
    log::error("[VR-Stream] Response status={}", platform::status_line(s.head.status));
    if (s.head.success()) {
      // Tells the task's message log that a later key took over. The index counts keys alone, so a
      // first key that serves after a failed proxy leaves no message.
      if (i >= 1 && to.messages)
        to.messages->save_task_message(client.round, to.task_id, "system",
                                       fmt::format("已切换备用模型：{} ({})", c.label, c.model), std::nullopt);
      // s owns the transfer and stays alive until the reader returns. The key's id goes along so
      // that this key is charged for the tokens.
      return read_streamed_reply(*s.transfer, client, to, token, c.key_id);
    }
    // Overwrites the kind left by an earlier attempt: if the first key times out and the second
    // answers with status 500, the call ends as Failed, not TimedOut.
    last_kind = FailureKind::Failed;
    last_error = fmt::format("LLM API error {} via {} model={} POST {}: {}", s.head.status, c.label, c.model, url,
                             first_chars(refused_body(client, *s.transfer, token), kErrorBodyChars));
    log::error("[VR-Stream] {} failed ({}) — trying next ({}/{})", c.label, platform::status_line(s.head.status), i + 1,
               n);
    // Reading the refused body may have been cut short by a cancel, so the token is tested before
    // the next key is tried.
    if (token.cancelled() || is_cancel_error(last_error)) return fail_cancelled();
  }
  // Reached when every candidate was tried within the budget; the caller sees the last failure,
  // while the earlier ones are in the log.
  return fail_as(last_kind, last_error);
}

}  // namespace

Outcome<protocol::LlmReply> stream_chat_completion(std::optional<std::int64_t> preferred, const LlmClient& client,
                                                   const json& messages, const ToolsText* tools, const StreamTarget& to,
                                                   const platform::CancelToken& token,
                                                   const std::optional<std::string>& forced_tool) {
  // Captures by reference, which holds because stream_attempts calls it before returning and does
  // not keep it.
  const auto body = [&](bool vision, const std::optional<std::string>& model) {
    return chat_request_text(messages, vision, tools, model, true, forced_tool);
  };
  // The count goes to the log, so messages that are not an array simply show as 0.
  return stream_attempts(preferred, client, messages.is_array() ? messages.size() : 0, body, to, token);
}

Outcome<protocol::LlmReply> stream_chat_completion(std::optional<std::int64_t> preferred, const LlmClient& client,
                                                   protocol::Conversation& messages, const ToolsText* tools,
                                                   const StreamTarget& to, const platform::CancelToken& token,
                                                   const std::optional<std::string>& forced_tool) {
  // Same writer for a Conversation, which is taken by non-const reference and must stay alive for
  // the whole call, as it may be written out once per attempt.
  const auto body = [&](bool vision, const std::optional<std::string>& model) {
    return chat_request_text(messages, vision, tools, model, true, forced_tool);
  };
  return stream_attempts(preferred, client, messages.size(), body, to, token);
}

namespace {
// A failed stream of a cancelled call is the cancel, whatever the transfer made of it.
template <class Messages, class Tools>
Outcome<protocol::LlmReply> cancel_aware(std::optional<std::int64_t> preferred, const LlmClient& client,
                                         Messages& messages, const Tools& tools, const StreamTarget& to,
                                         const platform::CancelToken& token,
                                         const std::optional<std::string>& forced_tool) {
  // The types of messages and tools pick the overload. Messages is deduced as const json or as a
  // mutable Conversation, so one template serves all the public forms.
  auto r = stream_chat_completion(preferred, client, messages, tools, to, token, forced_tool);
  // A reply that completed is kept even if the token was cancelled meanwhile; the token changes
  // the outcome of failures alone.
  if (!r && token.cancelled()) return fail_cancelled();
  return r;
}
}  // namespace

// Entry point for callers that need a cancel told apart from a failure. A null tools value goes
// through to the json overload, which handles it.
Outcome<protocol::LlmReply> stream_or_cancel(std::optional<std::int64_t> preferred, const LlmClient& client,
                                             const json& messages, const json& tools, const StreamTarget& to,
                                             const platform::CancelToken& token,
                                             const std::optional<std::string>& forced_tool) {
  return cancel_aware(preferred, client, messages, tools, to, token, forced_tool);
}

// Takes tools already turned into text, so a caller making several calls need not convert them
// again; nullptr means no tools.
Outcome<protocol::LlmReply> stream_or_cancel(std::optional<std::int64_t> preferred, const LlmClient& client,
                                             const json& messages, const ToolsText* tools, const StreamTarget& to,
                                             const platform::CancelToken& token,
                                             const std::optional<std::string>& forced_tool) {
  return cancel_aware(preferred, client, messages, tools, to, token, forced_tool);
}

Outcome<protocol::LlmReply> stream_or_cancel(std::optional<std::int64_t> preferred, const LlmClient& client,
                                             protocol::Conversation& messages, const ToolsText* tools,
                                             const StreamTarget& to, const platform::CancelToken& token,
                                             const std::optional<std::string>& forced_tool) {
  return cancel_aware(preferred, client, messages, tools, to, token, forced_tool);
}

}  // namespace varnel::llm
