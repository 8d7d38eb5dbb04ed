/*
 * Sends one HTTP request and hands back its response as soon as the head has arrived, leaving the
 * body to be read on demand. WebClient copies its limits into each request, and WebResponse then
 * owns the transfer from which text, bytes, json_body and next_piece read. Client failures become
 * plain message strings.
 */
#include "web/web_client.hpp"
#include "core/json_depth.hpp"

namespace varnel::web {

namespace {

std::shared_ptr<platform::HttpClient> shared_http() {
  // Built once, on first use, and shared by every WebClient, so a WebClient made for a single call
  // is cheap.
  static auto client = std::make_shared<platform::HttpClient>();
  return client;
}

}  // namespace

WebResponse::WebResponse(platform::HttpHead head, std::unique_ptr<platform::HttpTransfer> t)
    : head_(std::move(head)), transfer_(std::move(t)) {}
WebResponse::WebResponse(WebResponse&&) noexcept = default;
WebResponse::~WebResponse() = default;

Result<std::string> WebResponse::text() {
  auto body = bytes();
  if (!body) return body;
  auto ct = head_.header("content-type");
  return platform::decode_body_text(*body, ct ? std::optional<std::string_view>(*ct) : std::nullopt);
}

Result<std::string> WebResponse::bytes() {
  // No separate wait limit is given here; the request already carries the total time-out and the
  // body cap.
  auto body = transfer_->read_all(std::nullopt, platform::current_token());
  if (!body) return fail(body.error().message);
  return std::move(*body);
}

platform::BodyPiece WebResponse::next_piece(std::chrono::milliseconds limit) {
  return transfer_->next(limit, platform::current_token());
}

Result<json> WebResponse::json_body() {
  // Goes through text rather than bytes, so the charset is decoded before the parser sees the
  // body.
  auto body = text();
  if (!body) return fail(body.error());
  try {
    return parse_json(*body);
  } catch (const std::exception& e) {
    return fail(std::string("error decoding response body: ") + e.what());
  }
}

WebClient::WebClient(std::chrono::milliseconds total, long max_redirects, std::size_t max_body_bytes)
    : total_(total), redirects_(max_redirects), cap_(max_body_bytes), http_(shared_http()) {}

Result<WebResponse> WebClient::send(const std::string& method, const std::string& url, platform::HttpHeaders headers,
                                    std::string body) {
  platform::HttpRequest req;
  req.method = method;
  req.url = url;
  req.headers = std::move(headers);
  req.body = std::move(body);
  req.timeout = total_;
  req.max_redirects = redirects_;
  req.max_body_bytes = cap_;
  auto t = http_->start(req);
  auto head = t->wait_headers(std::nullopt, platform::current_token());
  // Only a missing head is a failure here: a 404 or 500 still yields a WebResponse, and the caller
  // must check success.
  if (!head) return fail(head.error().message);
  return WebResponse(std::move(*head), std::move(t));
}

}  // namespace varnel::web
