/*
 * Sends one request and reads its whole reply under the current task's token, sorting the end into
 * a time-out, a failed send, or a status with or without its body.
 */
#include "llm/exchange.hpp"

#include "llm/client.hpp"
#include "llm/wire.hpp"

namespace varnel::llm {

Exchange exchange(const LlmClient& client, const platform::HttpRequest& req) {
  const auto& token = platform::current_token();
  auto t = client.http->start(req);
  auto head = t->wait_headers(std::nullopt, token);
  if (!head) {
    auto kind = head.error().kind == platform::HttpErrorKind::Timeout ? Exchange::TimedOut : Exchange::SendFailed;
    return {kind, 0, std::nullopt, head.error().message};
  }
  if (!head->success()) t->end_body_after(kRefusedBodyBytes);
  auto bytes = t->read_all(std::nullopt, token);
  if (!bytes) {
    if (bytes.error().kind == platform::HttpErrorKind::Timeout)
      return {Exchange::TimedOut, head->status, {}, bytes.error().message};
    // The status did arrive, so a body that broke off still counts as Sent, with the body left
    // empty.
    return {Exchange::Sent, head->status, std::nullopt, bytes.error().message};
  }
  return {Exchange::Sent, head->status, body_text(*bytes), {}};
}

}  // namespace varnel::llm
