// HttpClient: one HTTP(S) client over libcurl shared by every caller (TLS through OpenSSL
// with the system CA bundle, HTTP/2 where offered, pooled connections). A request runs
// as an HttpTransfer driven on the caller's thread: wait for the headers, then pull the
// body piece by piece; every wait watches a CancelToken and wakes at once on cancel.
// The client is thread-safe; one transfer belongs to one thread at a time.
#pragma once
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/failure.hpp"
#include "platform/runtime.hpp"

namespace varnel::platform {

using std::chrono::milliseconds;

struct HttpHeader {
  std::string name;
  std::string value;
};
using HttpHeaders = std::vector<HttpHeader>;

struct MultipartPart {
  std::string name;
  std::string data;
  std::string filename;      // empty: a plain form field
  std::string content_type;  // empty: curl's default
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HttpHeaders headers;  // sent in this order
  std::string body;
  std::vector<MultipartPart> multipart;         // when not empty, sent instead of `body`
  std::optional<milliseconds> timeout;          // whole request; none = the client's
  std::optional<milliseconds> connect_timeout;  // none = the client's
  std::optional<long> max_redirects;            // none = 10; 0 = follow none
  std::optional<std::size_t> max_body_bytes;    // a longer body fails the transfer
  bool https_only = false;                      // plain http refused, redirects included
  bool verify_peer = true;                      // the server's certificate chain
  bool verify_host = true;                      // the certificate names the host
  // A transport failure's text is the library's fixed wording for its kind, without the
  // details (host, port, elapsed time) it adds otherwise.
  bool plain_error_text = false;
};

struct HttpClientOptions {
  std::optional<milliseconds> connect_timeout;
  std::optional<milliseconds> timeout;  // default for every request; none = unlimited
  std::chrono::seconds pool_idle{60};
  std::optional<std::chrono::seconds> tcp_keepalive;
};

// The shared failure kinds (Failed, Timeout, Cancelled) with the client's text.
using HttpErrorKind = FailureKind;
using HttpError = Failure;
template <class T>
using HttpResult = std::expected<T, HttpError>;

struct HttpHead {
  int status = 0;
  HttpHeaders headers;
  std::optional<std::string> header(std::string_view name) const;  // case-insensitive
  bool success() const { return status >= 200 && status < 300; }
};

struct HttpResponse {
  HttpHead head;
  std::string body;
};

// The standard reason phrase ("Not Found"); empty for a code without one.
std::string_view reason_phrase(int status);
// "404 Not Found" (code alone when it has no phrase).
std::string status_line(int status);

// The body as UTF-8 text, decoded by the charset that `content_type` names (UTF-8 when
// it names none or one this system cannot convert); malformed sequences are replaced.
std::string decode_body_text(std::string_view body, std::optional<std::string_view> content_type);

// One piece of a response body as a pull stream sees it.
struct BodyPiece {
  enum Kind { Data, End, Error, Timeout, Cancelled } kind = End;
  std::string data;   // Data
  std::string error;  // Error: the client's description
};

// A body read piece by piece (a transfer, or a recorded stream in tests and benches).
class BodyStream {
 public:
  virtual ~BodyStream() = default;
  // Waits at most `limit` for the next piece. After an Error the stream ends.
  virtual BodyPiece next(milliseconds limit, const CancelToken& token) = 0;
};

class HttpTransfer final : public BodyStream {
 public:
  ~HttpTransfer() override;
  // Waits for the final response head. `limit` bounds this wait only.
  HttpResult<HttpHead> wait_headers(std::optional<milliseconds> limit, const CancelToken& token);
  BodyPiece next(milliseconds limit, const CancelToken& token) override;
  // The rest of the body, as bytes; `limit` bounds this read only.
  HttpResult<std::string> read_all(std::optional<milliseconds> limit, const CancelToken& token);
  // The body ends for the reader after its first `bytes` bytes, those read already counted
  // (a refused reply's, whose first bytes are all its message needs): the rest is not read,
  // and the connection closes with the transfer.
  void end_body_after(std::size_t bytes);
  // Once the body is read: where a redirect that was not followed (max_redirects 0)
  // points, resolved against the request's URL; nullopt when the reply is no redirect.
  std::optional<std::string> redirect_url() const;

  struct Impl;

 private:
  friend class HttpClient;
  explicit HttpTransfer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

class HttpClient {
 public:
  explicit HttpClient(HttpClientOptions options = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;

  // Starts a request; errors of setting it up (bad URL scheme) show at the first wait.
  std::unique_ptr<HttpTransfer> start(const HttpRequest& req);
  // The same, taking the request's body over instead of copying it.
  std::unique_ptr<HttpTransfer> start(HttpRequest&& req);
  // Headers and whole body.
  HttpResult<HttpResponse> send(const HttpRequest& req, const CancelToken& token = current_token());
  // Headers, then `on_chunk` for every piece of the body as it arrives.
  HttpResult<HttpHead> stream(const HttpRequest& req, const std::function<void(std::string_view)>& on_chunk,
                              const CancelToken& token = current_token());

  const HttpClientOptions& options() const { return options_; }
  struct Shared;

 private:
  std::unique_ptr<HttpTransfer> start_with_body(const HttpRequest& req, std::string body);
  HttpClientOptions options_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace varnel::platform
