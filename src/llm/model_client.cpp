// The one call into the model and its attempt loop: the route (the hosted proxy, then the
// key pool's candidates) under the budget, each attempt sent and read as its sink takes
// the reply, and every failure's text written here once.
#include <fmt/format.h>

#include "core/json_depth.hpp"
#include "core/log.hpp"
#include "llm/client.hpp"
#include "llm/hosted.hpp"
#include "llm/key_pool.hpp"
#include "llm/senders.hpp"
#include "llm/stream_reader.hpp"
#include "llm/usage.hpp"
#include "llm/wire.hpp"
#include "protocol/conversation.hpp"

namespace varnel::llm {

namespace {

inline constexpr std::string_view kBudgetExhausted = "AWAITING_FOLLOWUP: transient request budget exhausted";

// One plain request and its whole reply: a send failure, a time-out, or a status with the
// body read as text.
struct Exchange {
  enum Kind { Sent, SendFailed, TimedOut } kind = SendFailed;
  int status = 0;
  std::optional<std::string> body;  // none when reading it failed
  std::string error;                // the client's description
};

// Waits on the current task's token, so a cancelled mission abandons the request.
Exchange exchange(const LlmClient& client, const platform::HttpRequest& req) {
  const auto& token = platform::current_token();
  auto t = client.http->start(req);
  auto head = t->wait_headers(std::nullopt, token);
  if (!head) {
    // A cancel has no kind of its own here: it comes back as SendFailed before the headers, or as
    // Sent without a body after them. The ways tell it apart with their own cancel tests.
    auto kind = head.error().kind == platform::HttpErrorKind::Timeout ? Exchange::TimedOut : Exchange::SendFailed;
    return {kind, 0, std::nullopt, head.error().message};
  }
  // Has to come before read_all, so that a refused reply is cut at this length while it is read.
  if (!head->success()) t->end_body_after(kRefusedBodyBytes);
  auto bytes = t->read_all(std::nullopt, token);
  if (!bytes) {
    if (bytes.error().kind == platform::HttpErrorKind::Timeout)
      return {Exchange::TimedOut, head->status, {}, bytes.error().message};
    return {Exchange::Sent, head->status, std::nullopt, bytes.error().message};
  }
  return {Exchange::Sent, head->status, body_text(*bytes), {}};
}

// The hosted proxy's plain reply: one request, no retry, `limit` bounding it when given.
struct HostedOutcome {
  // Set only when the proxy answered with a good status and a body that parsed; otherwise error
  // says what went wrong.
  std::optional<json> reply;
  std::string error;
  bool timed_out = false;
};
HostedOutcome hosted_within(const LlmClient& client, std::string_view tier, std::string body,
                            std::optional<milliseconds> limit) {
  // Read afresh for each request. Signed out, the function ends here and nothing is sent.
  auto token = hosted_login_token(client.keys);
  if (!token) return {std::nullopt, "VR Cloud not logged in", false};
  std::string url = hosted_url(hosted_api_base(*client.settings), normalize_tier(tier));
  auto req = post_text(url, hosted_headers(*token), std::move(body));
  // None leaves the request without a limit of its own.
  req.timeout = limit;
  auto x = exchange(client, req);
  if (x.kind == Exchange::TimedOut) return {std::nullopt, "VR Free LLM request failed: " + x.error, true};
  if (x.kind == Exchange::SendFailed) return {std::nullopt, "VR Free LLM request failed: " + x.error, false};
  // A body that could not be read goes on as empty text, so a refusal is still reported with its
  // status.
  std::string text = x.body.value_or(std::string());
  if (x.status >= 200 && x.status < 300) {
    // A parse failure is turned into an error text here, so that the caller can go on to the next
    // route instead of being unwound.
    try {
      return {parse_json(text), "", false};
    } catch (const json::exception& e) {
      return {std::nullopt, std::string("VR Free LLM decode: ") + e.what(), false};
    }
  }
  return {std::nullopt,
          fmt::format("VR Free LLM {} via VR Default POST {}: {}", platform::status_line(x.status), url,
                      first_chars(text, kErrorBodyChars)),
          false};
}

std::string request_failed(std::string_view label, std::string_view model, std::string_view url,
                           std::string_view error) {
  return fmt::format("LLM request failed via {} model={} POST {}: {}", label, model, url, error);
}

std::string api_error(int status, std::string_view label, std::string_view model, std::string_view url,
                      std::string_view body) {
  // The quoted body is cut to kErrorBodyChars, which keeps a long error page out of the message.
  return fmt::format("LLM API error {} via {} model={} POST {}: {}", status, label, model, url,
                     first_chars(body, kErrorBodyChars));
}

// One attempt's end: the call's own end (a reply, or a failure no other route mends), a
// cancel, or a failure after which the next route is tried.
struct Tried {
  // Whatever it holds, a failure included, is returned by attempts at once, and no further route
  // is tried.
  std::optional<Outcome<protocol::LlmReply>> done;
  bool cancelled = false;
  std::string error;
  FailureKind kind = FailureKind::Failed;

  static Tried end(Outcome<protocol::LlmReply> o) {
    Tried t;
    t.done = std::move(o);
    return t;
  }
  static Tried cancel() {
    Tried t;
    t.cancelled = true;
    return t;
  }
  // The error and its kind are remembered by the loop and become the call's answer if no later
  // route replies.
  static Tried next(std::string error, FailureKind kind = FailureKind::Failed) {
    Tried t;
    t.error = std::move(error);
    t.kind = kind;
    return t;
  }
};

// What every way of sending shares: the request body of the conversation.
struct Request {
  // The members are references and pointers into ask_model's frame and arguments, so a Request
  // must not outlive that call.
  const LlmClient& client;
  protocol::Conversation& conversation;
  const ToolsText* tools;
  const ModelCall& call;
  // Built anew for each attempt, since the model and the right to see images change from key to
  // key.
  std::string body(bool vision, const std::optional<std::string>& model, bool stream) const {
    return chat_request_text(conversation, vision, tools, model, stream, call.forced_tool);
  }
  // The two hosted ids. For them a hosted failure is final, and no stored key steps in.
  bool pinned() const { return call.preferred == -1 || call.preferred == -2; }
};

// The loop: the hosted route when the call may take it, then each candidate key, three
// requests at most; the last failure's text when none answered.
template <class Way>
Outcome<protocol::LlmReply> attempts(const Request& r, Way& way) {
  if (way.cancelled()) return fail_cancelled();
  // The hosted try counts too. When it has failed, two keys can be asked, and a third candidate
  // meets a budget of 0 and ends in kBudgetExhausted. Without a hosted try three keys can be
  // asked; if there are just three and all fail, the loop runs out first and the last key's own
  // error is returned.
  int budget = 3;
  std::optional<std::string> last_error;
  FailureKind last_kind = FailureKind::Failed;
  if (auto tier = way.tier()) {
    // Finding the tier can involve a read of the store, so the cancel is asked again before a
    // request goes out.
    if (way.cancelled()) return fail_cancelled();
    --budget;
    Tried t = way.hosted(*tier);
    if (t.done) return std::move(*t.done);
    if (t.cancelled) return fail_cancelled();
    if (r.pinned()) return fail_as(t.kind, t.error);
    // Must stay above the next line, which moves the error text that fell_back logs.
    way.fell_back(*tier, t);
    last_error = std::move(t.error);
    last_kind = t.kind;
  }
  auto candidates = way.candidates();
  // With no key to try, a hosted failure is the more useful answer. Only when there was no hosted
  // try is the text about missing keys looked up.
  if (candidates.empty())
    return fail_as(last_kind, last_error ? *last_error : no_key_error_text(r.client.keys, r.call.preferred));
  const std::size_t n = candidates.size();
  for (std::size_t i = 0; i < n; ++i) {
    if (way.cancelled()) return fail_cancelled();
    if (budget == 0) return fail(std::string(kBudgetExhausted));
    --budget;
    Tried t = way.key(candidates[i], i, n);
    if (t.done) return std::move(*t.done);
    if (t.cancelled) return fail_cancelled();
    last_error = std::move(t.error);
    last_kind = t.kind;
  }
  // An error is surely there: the list was not empty, and each pass that does not return stores
  // one.
  return fail_as(last_kind, *last_error);
}

bool task_cancelled(const ModelCall& call) {
  // Either one is enough: the call's own token, or the task it runs in, so a call given no token
  // still stops with its task.
  return (call.cancel && call.cancel->cancelled()) || current_task_cancelled();
}

// A plain request, its reply read whole: a loop's tool step.
struct PlainWay {
  const Request& r;
  bool cancelled() const { return task_cancelled(r.call); }
  std::optional<std::string> tier() const {
    // Only whether a token exists matters here; hosted_within reads it again for the request
    // itself.
    return hosted_tier_for_call(r.call.preferred, r.call.tier, hosted_login_token(r.client.keys).has_value());
  }
  Tried hosted(const std::string& tier) const {
    // The proxy's body keeps the images and names no model; the tier goes into the address
    // instead.
    auto o = hosted_within(r.client, tier, r.body(true, std::nullopt, false), std::nullopt);
    if (o.reply) {
      log::error("[VR-LLM] Using VR hosted proxy ({})", tier);
      return Tried::end(plain_reply(std::move(*o.reply)));
    }
    // A stopped request also comes back as an error, so this is asked first. Otherwise a cancelled
    // call would be reported as a hosted failure and go on to the stored keys.
    if (is_cancel_error(o.error) || cancelled()) return Tried::cancel();
    return Tried::next(o.error, o.timed_out ? FailureKind::TimedOut : FailureKind::Failed);
  }
  void fell_back(const std::string& tier, const Tried& t) const {
    log::error("[VR-LLM] Auto hosted {} failed: {} — falling back to Key Pool", tier, t.error);
  }
  std::vector<KeyCandidate> candidates() const { return select_chat_keys_for_call(r.client.keys, r.call.preferred); }
  // Checks the outcome in layers: the send, the status, the body, then the JSON. A failure in one
  // of them hands over to the next candidate, and only a reply that parsed ends the call.
  Tried key(const KeyCandidate& c, std::size_t i, std::size_t n) const {
    log::error("[VR-LLM] Sending request to {} model={} messages={} has_tools={} ({} {}/{})",
               url_without_userinfo(c.base_url), c.model, r.conversation.size(), r.tools ? "true" : "false", c.label,
               i + 1, n);
    std::string url = chat_completions_url(c.base_url);
    // Vision is looked up for this key alone, so the same conversation can go out with images to
    // one key and without them to the next.
    auto x = exchange(r.client, post_text(url, key_headers(c.api_key),
                                          r.body(key_capability(r.client.keys, c.key_id), c.model, false)));
    if (x.kind != Exchange::Sent) {
      std::string e = request_failed(c.label, c.model, url, x.error);
      log::error("[VR-LLM] ❌ Request FAILED: {} — trying next", e);
      if (cancelled()) return Tried::cancel();
      return Tried::next(std::move(e), x.kind == Exchange::TimedOut ? FailureKind::TimedOut : FailureKind::Failed);
    }
    log::error("[VR-LLM] Response status={}", platform::status_line(x.status));
    if (x.status < 200 || x.status >= 300) {
      // The status is enough to refuse: a body that could not be read is quoted as empty.
      std::string e = api_error(x.status, c.label, c.model, url, x.body.value_or(""));
      log::error("[VR-LLM] {} failed ({}) — trying next ({}/{})", c.label, platform::status_line(x.status), i + 1, n);
      if (cancelled()) return Tried::cancel();
      return Tried::next(std::move(e));
    }
    if (!x.body) return Tried::next("error decoding response body: " + x.error);
    if (x.body->empty()) return Tried::next("error decoding response body: empty response");
    json doc;
    try {
      doc = parse_json(*x.body);
    } catch (const json::exception& e) {
      log::error("[VR-LLM] ❌ JSON parse failed. Body preview: {}", first_chars(*x.body, 500));
      return Tried::next(fmt::format("error decoding response body: {} (body_len={})", e.what(), x.body->size()));
    }
    // The usage has to be recorded before the next line moves doc away.
    record_llm_usage(r.client.keys, r.client.round, c.key_id, doc);
    return Tried::end(plain_reply(std::move(doc)));
  }
};

// A side request (a summary, a single prompt): a plain request under a time limit, whose
// failures say so.
struct LimitedWay {
  const Request& r;
  std::uint64_t secs;
  // Worked out from secs, so whoever makes a LimitedWay gives only the request and the seconds;
  // secs must stay declared above it, as members are set in that order. 30 gives 30000 ms, and 0
  // is raised to 1000 ms so the request has some time.
  std::chrono::milliseconds limit = std::chrono::milliseconds(std::max<std::uint64_t>(secs, 1) * 1000);
  bool cancelled() const { return task_cancelled(r.call); }
  std::optional<std::string> tier() const { return PlainWay{r}.tier(); }
  Tried hosted(const std::string& tier) const {
    auto o = hosted_within(r.client, tier, r.body(true, std::nullopt, false), limit);
    if (o.reply) return Tried::end(plain_reply(std::move(*o.reply)));
    if (o.timed_out)
      return Tried::next(fmt::format("VR hosted LLM timed out after {} seconds", secs), FailureKind::TimedOut);
    if (is_cancel_error(o.error) || cancelled()) return Tried::cancel();
    return Tried::next(o.error);
  }
  void fell_back(const std::string& tier, const Tried& t) const {
    if (t.kind == FailureKind::TimedOut)
      log::error("[VR-LLM] Auto hosted {} timed out — falling back to Key Pool", tier);
    else
      log::error("[VR-LLM] Auto hosted {} failed: {} — falling back to Key Pool", tier, t.error);
  }
  std::vector<KeyCandidate> candidates() const { return PlainWay{r}.candidates(); }
  // Whether a key may see the images: asked only of a conversation that has some.
  bool vision(const KeyCandidate& c) const {
    // One message with parts is enough to need the lookup. Without such a message the store is not
    // read, and true has nothing to leave out.
    for (const auto& m : r.conversation)
      if (m.has_parts()) return key_capability(r.client.keys, c.key_id);
    return true;
  }
  Tried key(const KeyCandidate& c, std::size_t, std::size_t) const {
    std::string url = strip_trailing_slashes(c.base_url) + "/chat/completions";
    auto req = post_text(url, key_headers(c.api_key), r.body(vision(c), c.model, false));
    req.timeout = limit;
    auto x = exchange(r.client, req);
    if (x.kind == Exchange::TimedOut) {
      std::string e =
          fmt::format("LLM request timed out after {} seconds via {} model={} POST {}.", secs, c.label, c.model, url);
      if (cancelled()) return Tried::cancel();
      return Tried::next(std::move(e), FailureKind::TimedOut);
    }
    // A failure that may really be a cancel ends here. Both signs are asked, the token or task and
    // the error's own text, so a stopped call does not move on to another key.
    auto refused = [&](std::string e) {
      if (cancelled() || is_cancel_error(e)) return Tried::cancel();
      return Tried::next(std::move(e));
    };
    if (x.kind == Exchange::SendFailed) return refused(request_failed(c.label, c.model, url, x.error));
    // Asked before the status, unlike in PlainWay: a reply whose body broke off is reported as a
    // decoding error whatever its status was.
    if (!x.body) return refused("error decoding response body: " + x.error);
    if (x.status < 200 || x.status >= 300) return refused(api_error(x.status, c.label, c.model, url, *x.body));
    if (x.body->empty()) return Tried::next("error decoding response body: empty response");
    json doc;
    try {
      doc = parse_json(*x.body);
    } catch (const json::exception& e) {
      return Tried::next(fmt::format("error decoding response body: {} (body_len={})", e.what(), x.body->size()));
    }
    record_llm_usage(r.client.keys, r.client.round, c.key_id, doc);
    // A reply cut off at the length limit is still returned as a success, and only the log tells.
    // This too reads doc, so it stays above the move.
    if (const json* ch = first_choice(doc);
        ch && ch->is_object() && ch->contains("finish_reason") && (*ch)["finish_reason"] == "length")
      log::info("[VR-Mission] ⚠️ call_llm: response TRUNCATED (finish_reason=length)");
    return Tried::end(plain_reply(std::move(doc)));
  }
};

struct Sent {
  enum Kind { Response, ClientError, Timeout, Cancelled } kind = Cancelled;
  // Held only for a Response, whose body is still to be read through it; for the other kinds
  // send_or_cancel lets it go, so check kind before using it.
  std::unique_ptr<platform::HttpTransfer> transfer;
  platform::HttpHead head;
  std::string error;
};

// Sends and waits for the headers, the header limit or the token, whichever is first.
Sent send_or_cancel(const LlmClient& client, platform::HttpRequest req, const platform::CancelToken& token) {
  // A call that was already stopped starts no transfer. The task is asked as well as the token,
  // since the token may be one that never fires.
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
  // The cancel and the time-out keep kinds of their own because the callers treat them
  // differently: a cancel ends the call, a time-out moves on under its own failure kind.
  s.kind = head.error().kind == platform::HttpErrorKind::Cancelled ? Sent::Cancelled
           : head.error().kind == platform::HttpErrorKind::Timeout ? Sent::Timeout
                                                                   : Sent::ClientError;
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
    // Measured against one deadline for the whole body, so many small pieces cannot stretch the
    // limit. Rounding up turns a remaining 0.4 ms into a wait of 1 ms instead of 0, which would
    // end the loop early.
    auto rem = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (rem.count() <= 0) break;
    auto p = t.next(rem, token);
    // The end, a time-out, an error and a cancel all stop the reading alike, and what has arrived
    // is still returned.
    if (p.kind != platform::BodyPiece::Data) break;
    out += p.data;
  }
  return body_text(out);
}

// A streamed request: the reply's pieces go out while they arrive.
struct StreamedWay {
  const Request& r;
  const StreamTarget& to;
  const platform::CancelToken& token;
  // A mission's rounds read the same rows: kept while no write reaches the key tables.
  KeyReads fresh{};
  // The client's shared reads when it has them, otherwise fresh, which never gets a stamp and so
  // reads the tables at each question. Since it can refer to this object's own member, a
  // StreamedWay must not be copied, and fresh must stay declared above it.
  KeyReads& pool = r.client.key_reads ? *r.client.key_reads : fresh;

  bool cancelled() const { return token.cancelled(); }
  std::optional<std::string> tier() {
    // attempts asks for the tier before anything else, so the stamp is settled here ahead of the
    // login, key and vision reads of this call.
    if (r.client.key_reads) pool.begin(r.client.keys);
    return hosted_tier_for_call(r.call.preferred, r.call.tier, pool.login_token(r.client.keys).has_value());
  }
  Tried hosted(const std::string& tier) {
    const LlmClient& client = r.client;
    std::string err;
    bool timed_out = false;
    // A call pinned to a hosted id gets this far even when signed out, because its tier is given
    // without asking for a sign-in.
    if (auto login = pool.login_token(client.keys); !login) {
      err = "VR Cloud not logged in";
    } else {
      std::string url = hosted_url(hosted_api_base(*client.settings), normalize_tier(tier));
      auto s = send_or_cancel(client, post_text(url, hosted_stream_headers(*login), r.body(true, std::nullopt, true)),
                              token);
      if (s.kind == Sent::Cancelled) return Tried::cancel();
      if (s.kind == Sent::ClientError) {
        err = "VR hosted stream request failed: " + s.error;
      } else if (s.kind == Sent::Timeout) {
        err = "VR hosted stream timeout: no response in 3 minutes";
        timed_out = true;
      } else if (s.head.success()) {
        log::error("[VR-Stream] Using VR hosted proxy ({}) with SSE", tier);
        // Good headers settle the route. Pieces may already have gone out when a stream breaks, so
        // its failure ends the call instead of starting over with a key.
        return Tried::end(read_streamed_reply(*s.transfer, client, to, token, std::nullopt));
      } else {
        err = fmt::format("VR hosted stream {} via VR Default POST {}: {}", platform::status_line(s.head.status), url,
                          first_chars(refused_body(client, *s.transfer, token), kErrorBodyChars));
      }
    }
    // A refusal or client error whose text says the work was stopped counts as a cancel.
    if (is_cancel_error(err)) return Tried::cancel();
    return Tried::next(std::move(err), timed_out ? FailureKind::TimedOut : FailureKind::Failed);
  }
  void fell_back(const std::string& tier, const Tried& t) const {
    log::error("[VR-Stream] Auto hosted {} failed: {} — falling back to Key Pool", tier, t.error);
  }
  std::vector<KeyCandidate> candidates() { return pool.chat_keys(r.client.keys, r.call.preferred); }
  Tried key(const KeyCandidate& c, std::size_t i, std::size_t n) {
    const LlmClient& client = r.client;
    log::error("[VR-Stream] Sending STREAMING request to {} model={} messages={} ({} {}/{})",
               url_without_userinfo(c.base_url), c.model, r.conversation.size(), c.label, i + 1, n);
    std::string url = chat_completions_url(c.base_url);
    // Only the wait for the headers happens here; after a success the body is still unread and
    // belongs to read_streamed_reply.
    auto s = send_or_cancel(
        client,
        post_text(url, key_stream_headers(c.api_key), r.body(pool.vision(client.keys, c.key_id), c.model, true)),
        token);
    if (s.kind == Sent::Cancelled) return Tried::cancel();
    if (s.kind == Sent::Timeout) {
      std::string e =
          fmt::format("LLM request timeout: no response in 3 minutes via {} model={} POST {}.", c.label, c.model, url);
      log::error("[VR-Stream] ❌ Request TIMEOUT — trying next");
      if (token.cancelled()) return Tried::cancel();
      return Tried::next(std::move(e), FailureKind::TimedOut);
    }
    if (s.kind == Sent::ClientError) {
      std::string e = request_failed(c.label, c.model, url, s.error);
      log::error("[VR-Stream] ❌ Request FAILED: {} — trying next", e);
      if (token.cancelled() || is_cancel_error(e)) return Tried::cancel();
      return Tried::next(std::move(e));
    }
    log::error("[VR-Stream] Response status={}", platform::status_line(s.head.status));
    if (s.head.success()) {
      // The task is told of a switch only once a later key has answered with a good status. The
      // index starts at 0, so the first key leaves no note and the second does.
      if (i >= 1 && to.messages)
        to.messages->save_task_message(client.round, to.task_id, "system",
                                       fmt::format("已切换备用模型：{} ({})", c.label, c.model), std::nullopt);
      return Tried::end(read_streamed_reply(*s.transfer, client, to, token, c.key_id));
    }
    // A cancel while the refused body is being read only cuts the quote short; the test after the
    // log line then turns the attempt into a cancel.
    std::string e = api_error(s.head.status, c.label, c.model, url, refused_body(client, *s.transfer, token));
    log::error("[VR-Stream] {} failed ({}) — trying next ({}/{})", c.label, platform::status_line(s.head.status), i + 1,
               n);
    if (token.cancelled() || is_cancel_error(e)) return Tried::cancel();
    return Tried::next(std::move(e));
  }
};

// The chat turn's request: its one key, a stream read whole. The header wait races the
// turn's token under the client's header limit; the body is read to its end under the
// client's idle limit, without the token.
struct ChatWay {
  const Request& r;
  const ChatReplyPieces& sink;
  const platform::CancelToken& token;

  bool cancelled() const { return token.cancelled(); }
  // The turn's key is its own: no hosted route.
  std::optional<std::string> tier() const { return std::nullopt; }
  // Not reached while tier() gives none. It is here because attempts is a template that names
  // hosted and fell_back for each way it is built with.
  Tried hosted(const std::string&) const { return Tried::cancel(); }
  void fell_back(const std::string&, const Tried&) const {}
  std::vector<KeyCandidate> candidates() const {
    // A list of one, so the loop makes a single attempt. The last field is the label that the
    // error texts show.
    return {KeyCandidate{sink.key.key_id, sink.key.api_key, sink.key.model, sink.key.base_url, "chat"}};
  }
  // Each outcome leaves through Tried::end, so a failure reaches the caller with its own text and
  // kind instead of passing through the loop's list of routes.
  Tried key(const KeyCandidate& c, std::size_t, std::size_t) const {
    const LlmClient& client = r.client;
    // A client without settings falls back to the default limits and reply size.
    const auto& limits = client.settings ? client.settings->timeouts : default_settings().timeouts;
    const std::size_t cap = client.settings ? client.settings->max_reply_bytes : kDefaultMaxReplyBytes;
    // Used in the error texts only; the request itself goes to the base address with the path
    // appended as it stands.
    const std::string shown = chat_completions_url(c.base_url);
    auto transfer = client.http->start(
        post_text(c.base_url + "/chat/completions", key_stream_headers(c.api_key), r.body(true, c.model, true)));
    auto head = transfer->wait_headers(limits.stream_headers, token);
    if (!head) {
      // The token is asked too, because a cancel can surface as some other transport error.
      if (head.error().kind == platform::HttpErrorKind::Cancelled || token.cancelled())
        return Tried::end(fail_cancelled());
      return Tried::end(fail(request_failed(c.label, c.model, shown, head.error().message)));
    }
    const auto body_token = platform::CancelToken::never();
    if (!head->success()) {
      transfer->end_body_after(kRefusedBodyBytes);
      // Bounded twice: in length by the line above and in time by the limit for refused bodies. If
      // the read fails, the error is reported with an empty quote.
      auto refused = transfer->read_all(limits.refused_body, body_token);
      return Tried::end(
          fail(api_error(head->status, c.label, c.model, shown, refused ? body_text(*refused) : std::string())));
    }
    std::string body;
    for (;;) {
      // The idle limit starts afresh for each piece, so a long reply may take any time in total as
      // long as it keeps arriving.
      auto piece = transfer->next(limits.stream_idle, body_token);
      if (piece.kind == platform::BodyPiece::Data) {
        // Tested before the piece is added, so body never grows past cap. With a cap of 100 and 90
        // bytes held, 10 more fit and 11 are rejected, which ends the whole reply.
        if (body.size() + piece.data.size() > cap)
          return Tried::end(fail(fmt::format("LLM reply rejected: the reply body exceeds the limit of {} bytes", cap)));
        body += piece.data;
        continue;
      }
      // Only a body that came to its proper end is parsed, and the sink gets its pieces now, not
      // while the bytes arrive.
      if (piece.kind == platform::BodyPiece::End) return Tried::end(read_whole_stream(body, sink.on_piece));
      if (piece.kind == platform::BodyPiece::Timeout)
        return Tried::end(
            fail(fmt::format("LLM stream timeout: no response for {}s. The model may be overloaded.",
                             std::chrono::duration_cast<std::chrono::seconds>(limits.stream_idle).count())));
      // What is left is a broken transfer; its own message is used when it has one.
      return Tried::end(fail(piece.error.empty() ? std::string("error decoding response body") : piece.error));
    }
  }
};

}  // namespace

// The kind of sink picks the way of sending, and attempts runs it. The time limit in call is
// looked at only when the sink is neither the streamed nor the chat one; without it the plain way
// is used.
Outcome<protocol::LlmReply> ask_model(const LlmClient& client, protocol::Conversation& conversation,
                                      const ToolsText* tools, const ReplySink& sink, const ModelCall& call) {
  const Request r{client, conversation, tools, call};
  // Kept as a named local because token, and through it the way, may refer to it until the call
  // returns.
  const platform::CancelToken never = platform::CancelToken::never();
  const platform::CancelToken& token = call.cancel ? *call.cancel : never;
  if (const auto* streamed = std::get_if<StreamedReply>(&sink)) {
    StreamedWay way{r, streamed->to, token};
    auto reply = attempts(r, way);
    // A failed stream of a cancelled call is the cancel, whatever the transfer made of it.
    if (!reply && token.cancelled()) return fail_cancelled();
    return reply;
  }
  if (const auto* chat = std::get_if<ChatReplyPieces>(&sink)) {
    ChatWay way{r, *chat, token};
    return attempts(r, way);
  }
  if (call.limit_secs) {
    LimitedWay way{r, *call.limit_secs};
    return attempts(r, way);
  }
  PlainWay way{r};
  return attempts(r, way);
}

std::string reply_text(const protocol::LlmReply& reply) {
  // The stand-by text covers a reply without a message and a message without text; a text that is
  // present but empty is returned empty.
  return reply.message && reply.message->text ? *reply.message->text : std::string("No response");
}

}  // namespace varnel::llm
