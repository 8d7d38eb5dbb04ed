// A plain HTTP/1.1 transfer to a loopback address, for the requests that need nothing of the
// HTTP library (no TLS, no proxy, no form parts): a run that talks only to a local model
// loads neither that library nor the TLS stack behind it. It behaves as the library's
// transfer does (redirects, limits, failure texts) and is driven on the caller's thread in
// the same way; a finished reply's connection is kept for the next request to its server.
// A transfer is driven by one thread at a time.
#pragma once
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/http.hpp"

namespace varnel::platform::plain_http {

class Transfer {
 public:
  // Starts the transfer a redirect leads to where this one cannot follow it (another
  // scheme or host): the client's own start.
  using Forward = std::function<std::unique_ptr<HttpTransfer>(HttpRequest&&)>;

  ~Transfer();
  HttpResult<HttpHead> wait_headers(std::optional<milliseconds> limit, const CancelToken& token);
  BodyPiece next(milliseconds limit, const CancelToken& token);
  // The kind of the failure a BodyPiece::Error reported.
  HttpErrorKind error_kind() const;
  std::optional<std::string> redirect_url() const;

  struct State;
  explicit Transfer(std::unique_ptr<State> state);

 private:
  std::unique_ptr<State> s_;
};

// A transfer for `req` when it is one of those (http:// to a loopback host, GET without or
// POST with a body, no proxy in the environment, headers the library would send as they
// stand); null otherwise, `body` then untouched.
std::unique_ptr<Transfer> start(const HttpRequest& req, std::string& body, const HttpClientOptions& options,
                                Transfer::Forward forward);

}  // namespace varnel::platform::plain_http
