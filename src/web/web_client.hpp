// One HTTP client per web-tool call: a total time-out per request, a redirect limit, a
// body cap, and the two failure phases the tools report apart (no response at all, or
// a body that could not be read to its end).
#pragma once
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "core/json.hpp"
#include "core/result.hpp"
#include "platform/http.hpp"

namespace varnel::web {

class WebResponse {
 public:
  WebResponse(platform::HttpHead head, std::unique_ptr<platform::HttpTransfer> t);
  WebResponse(WebResponse&&) noexcept;
  ~WebResponse();
  int status() const { return head_.status; }
  const platform::HttpHead& head() const { return head_; }
  bool success() const { return head_.success(); }
  std::optional<std::string> header(std::string_view name) const { return head_.header(name); }
  // The whole body, decoded by its charset; the error is the client's text.
  Result<std::string> text();
  // The whole body as raw bytes.
  Result<std::string> bytes();
  // The whole body as JSON; the error is the client's text (or the parser's).
  Result<json> json_body();
  // The next piece of the body, for a reader that keeps no more of it than it needs.
  platform::BodyPiece next_piece(std::chrono::milliseconds limit);

 private:
  platform::HttpHead head_;
  std::unique_ptr<platform::HttpTransfer> transfer_;
};

class WebClient {
 public:
  WebClient(std::chrono::milliseconds total, long max_redirects, std::size_t max_body_bytes);
  // Waits for the response head; the error is the client's text.
  Result<WebResponse> send(const std::string& method, const std::string& url, platform::HttpHeaders headers,
                           std::string body = {});
  Result<WebResponse> get(const std::string& url, platform::HttpHeaders headers) {
    return send("GET", url, std::move(headers));
  }

 private:
  std::chrono::milliseconds total_;
  long redirects_;
  std::size_t cap_;
  std::shared_ptr<platform::HttpClient> http_;
};

}  // namespace varnel::web
