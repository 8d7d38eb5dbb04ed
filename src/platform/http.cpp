/*
 * Runs HTTP transfers on libcurl without a thread of its own. HttpClient prepares an easy handle
 * and puts it in a multi handle, but bytes move only while a reader sits in wait_headers or next,
 * which drive the transfer through pump. The curl callbacks run inside that loop, on the reader's
 * thread, and leave the head and body pieces in Impl for the reader to pick up. A request that
 * cannot be set up still yields a transfer, whose first read reports the reason. Transfers of one
 * client share DNS entries, connections and TLS sessions, and keep that pool alive after the
 * client is gone.
 */
#include "platform/http.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "core/failure.hpp"
#include "core/utf8.hpp"
#include "core/text.hpp"
#include "platform/http/curl_library.hpp"

namespace varnel::platform {

namespace {

using Clock = std::chrono::steady_clock;

// curl sends this much of a body with the request's headers, the rest through its
// upload buffer, which it lets grow to 2 MiB.
constexpr std::size_t kInitialPostBytes = 64 * 1024;
constexpr std::size_t kMaxUploadBuffer = 2 * 1024 * 1024;

// Spaces and tabs go from both ends, CR and LF from the back only: " text/html \r\n" becomes
// "text/html".
std::string_view trim_crlf(std::string_view s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n' || s.back() == ' ' || s.back() == '\t'))
    s.remove_suffix(1);
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return s;
}

// The multi handle outlives a cancel callback that is waking it on another thread.
struct Multi {
  // This calls into the library, so a Multi may be made only once the library has loaded. The
  // handle is null when curl could not make one.
  CURLM* h = curl().multi_init();
  ~Multi() {
    if (h) curl().multi_cleanup(h);
  }
};

// A header name as an error text can show it: CR, LF and NUL written out.
std::string printable_header_name(std::string_view name) {
  std::string out;
  for (char c : name) out += c == '\r' ? "\\r" : c == '\n' ? "\\n" : c == '\0' ? "\\0" : std::string(1, c);
  return out;
}

}  // namespace

// ---- shared connection pool ---------------------------------------------------

struct HttpClient::Shared {
  // One mutex for each kind of shared data, indexed by curl's own enum. The share does no locking
  // by itself, so the callbacks below are what lets transfers on several threads use it.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
  // Made at the first transfer, so a client that never sends loads nothing.
  CURLSH* share() {
    std::call_once(made_, [this] {
      const auto& c = curl();
      share_ = c.share_init();
      c.share_setopt(
          share_, CURLSHOPT_LOCKFUNC,
          +[](CURL*, curl_lock_data d, curl_lock_access, void* p) { static_cast<Shared*>(p)->locks[d].lock(); });
      c.share_setopt(
          share_, CURLSHOPT_UNLOCKFUNC,
          +[](CURL*, curl_lock_data d, void* p) { static_cast<Shared*>(p)->locks[d].unlock(); });
      c.share_setopt(share_, CURLSHOPT_USERDATA, this);
      c.share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
      c.share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
      c.share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    });
    return share_;
  }
  // Each transfer holds a reference to this object, so none is left here; the idle multi handles
  // go before the share is cleaned up.
  ~Shared() {
    idle_multis_.clear();
    if (share_) curl().share_cleanup(share_);
  }

  // A multi handle costs a wake-up pair of descriptors to make, so one that finished a
  // transfer serves the next (connections themselves are kept by the share).
  std::shared_ptr<Multi> take_multi() {
    {
      std::lock_guard lk(idle_mu_);
      if (!idle_multis_.empty()) {
        auto m = std::move(idle_multis_.back());
        idle_multis_.pop_back();
        return m;
      }
    }
    return std::make_shared<Multi>();
  }
  void give_back(std::shared_ptr<Multi> m) {
    if (!m || !m->h || m.use_count() != 1) return;  // a cancel callback may still wake it
    std::lock_guard lk(idle_mu_);
    // When four are already idle, the handle stays with `m` and is cleaned up when that goes.
    if (idle_multis_.size() < kIdleMultis) idle_multis_.push_back(std::move(m));
  }

 private:
  static constexpr std::size_t kIdleMultis = 4;
  std::mutex idle_mu_;
  std::vector<std::shared_ptr<Multi>> idle_multis_;  // under idle_mu_
  std::once_flag made_;
  CURLSH* share_ = nullptr;
};

// ---- one transfer -------------------------------------------------------------

struct HttpTransfer::Impl {
  // Keeps the pool alive for a transfer that outlives its client, and is needed again when the
  // multi handle is given back.
  std::shared_ptr<HttpClient::Shared> shared;
  std::shared_ptr<Multi> multi;
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  curl_mime* mime = nullptr;
  // curl writes here through a raw pointer, and its callbacks get the address of this Impl as
  // well, so an Impl must not move while its easy handle exists.
  char errbuf[CURL_ERROR_SIZE] = {};
  std::string setup_error;
  bool follows = true;
  // Going past this limit is an error, while reaching kept_cap is a normal end of the body.
  std::optional<std::size_t> body_cap;
  std::size_t body_bytes = 0;
  bool over_cap = false;
  bool plain_error_text = false;
  std::string request_body;             // sent from here: the transfer keeps the only copy
  std::string bad_header;               // why the reply's head was refused
  std::optional<std::size_t> kept_cap;  // the reader's body ends there (end_body_after)
  std::size_t queued = 0;               // body bytes ever put in `pieces`
  bool cut = false;                     // the body was ended at kept_cap

  HttpHead head;
  bool saw_location = false;
  // True once the head of the final response is complete; interim replies and redirects being
  // followed leave it false.
  bool head_done = false;
  std::deque<std::string> pieces;
  bool done = false;
  // next() reports a failed transfer once; the calls after that see the end of the body.
  bool error_reported = false;
  CURLcode result = CURLE_OK;

  // The easy handle leaves the multi handle first, so the multi can serve another transfer. The
  // header list and the form are freed last because the easy handle refers to them until its
  // cleanup.
  ~Impl() {
    if (easy) {
      curl().multi_remove_handle(multi->h, easy);
      curl().easy_cleanup(easy);
      shared->give_back(std::move(multi));
    }
    if (header_list) curl().slist_free_all(header_list);
    if (mime) curl().mime_free(mime);
  }

  // Called with one header line at a time, for the head of each response in the exchange. A status
  // line starts a head, a blank line ends it, and the rest are fields.
  static size_t on_header(char* p, size_t sz, size_t n, void* ud) {
    auto* self = static_cast<Impl*>(ud);
    std::string_view line(p, sz * n);
    // A CR that ends no line is a line end to some readers and not to others (the library
    // cuts a Location there and follows the rest of the value nowhere): the reply is refused.
    std::string_view body_of_line = line.ends_with("\r\n") ? line.substr(0, line.size() - 2) : line;
    if (body_of_line.find('\r') != std::string_view::npos) {
      auto colon = body_of_line.find(':');
      self->bad_header = "invalid response header '" +
                         printable_header_name(trim_crlf(body_of_line.substr(0, std::min(colon, std::size_t{64})))) +
                         "': a CR not followed by LF";
      return 0;  // aborts the transfer
    }
    if (line.starts_with("HTTP/")) {
      // One transfer can bring several heads, such as a 100 or a followed 302 before the final
      // 200. Starting over here keeps only the last one's fields.
      self->head.headers.clear();
      self->saw_location = false;
      auto sp = line.find(' ');
      self->head.status = sp == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
    } else if (trim_crlf(line).empty()) {
      // A 100 fails the first test, and a 302 with a Location is passed over while redirects are
      // followed. A 304 without a Location is final, as is a 302 when they are not followed.
      int st = self->head.status;
      bool redirect = self->follows && st >= 300 && st < 400 && self->saw_location;
      if (st >= 200 && !redirect) self->head_done = true;
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
      HttpHeader h{std::string(trim_crlf(line.substr(0, colon))), std::string(trim_crlf(line.substr(colon + 1)))};
      if (ascii_iequals(h.name, "location")) self->saw_location = true;
      self->head.headers.push_back(std::move(h));
    }
    return sz * n;
  }

  static size_t on_write(char* p, size_t sz, size_t n, void* ud) {
    auto* self = static_cast<Impl*>(ud);
    self->head_done = true;
    self->body_bytes += sz * n;
    // The count includes the piece just received: with a cap of 10, pieces of 6 and 4 pass, while
    // 6 and 5 make 11 and abort before the second is queued.
    if (self->body_cap && self->body_bytes > *self->body_cap) {
      self->over_cap = true;
      return 0;  // aborts the transfer
    }
    std::size_t take = sz * n;
    // With kept_cap 100, 90 bytes queued and 30 arriving, 10 are kept and the transfer is cut. The
    // inner min stops the subtraction from wrapping when more than the cap was already queued.
    if (self->kept_cap) take = std::min(take, *self->kept_cap - std::min(self->queued, *self->kept_cap));
    if (take > 0) self->pieces.emplace_back(p, take);
    self->queued += take;
    if (take < sz * n) {
      self->cut = true;
      return 0;  // aborts the transfer: the rest is not read
    }
    return sz * n;
  }

  // The reasons found here come before curl's, because an abort by a callback would otherwise read
  // as a mere write failure. The error buffer can be empty, and then the general text for the
  // result code is used.
  HttpError error() const {
    if (!setup_error.empty()) return {HttpErrorKind::Failed, setup_error};
    if (!bad_header.empty()) return {HttpErrorKind::Failed, bad_header};
    if (over_cap && body_cap)
      return {HttpErrorKind::Failed, "response body exceeds " + std::to_string(*body_cap) + " bytes"};
    std::string msg = errbuf[0] && !plain_error_text ? std::string(errbuf) : std::string(curl().easy_strerror(result));
    auto kind = result == CURLE_OPERATION_TIMEDOUT ? HttpErrorKind::Timeout : HttpErrorKind::Failed;
    return {kind, std::move(msg)};
  }

  enum class Wait { Ready, Timeout, Cancelled };

  // Drives the transfer on this thread until `ready()` holds, the limit passes or the
  // token is cancelled; a cancel wakes the poll at once.
  template <class Pred>
  Wait pump(std::optional<milliseconds> limit, const CancelToken& token, Pred ready) {
    // What is already queued is handed over without touching the network, even if the token is
    // cancelled or the limit is zero.
    if (ready()) return Wait::Ready;
    std::optional<Clock::time_point> deadline;
    if (limit) deadline = Clock::now() + *limit;
    // The callback may run on another thread, so it holds the multi handle weakly and locks it
    // only for the wake-up.
    std::weak_ptr<Multi> weak = multi;
    auto reg = token.on_cancel([weak] {
      if (auto m = weak.lock()) curl().multi_wakeup(m->h);
    });
    for (;;) {
      // Checked after the callback is registered, so a cancel that came before the registration is
      // seen here, and a later one wakes the poll.
      if (token.cancelled()) return Wait::Cancelled;
      int running = 0;
      curl().multi_perform(multi->h, &running);
      int left = 0;
      // Only one easy handle is ever in the multi during a transfer, so a finished message is
      // about this one.
      while (CURLMsg* m = curl().multi_info_read(multi->h, &left)) {
        if (m->msg == CURLMSG_DONE) {
          done = true;
          result = m->data.result;
        }
      }
      // Tested before the deadline, so data that arrives in the last turn wins over a timeout.
      if (ready()) return Wait::Ready;
      int wait_ms = 1000;
      if (deadline) {
        auto now = Clock::now();
        if (now >= *deadline) return Wait::Timeout;
        // Rounding up makes a remainder under a millisecond wait 1 ms instead of spinning on a
        // zero wait. With 2500 ms left, the polls last at most 1000, 1000 and about 500.
        auto rem = std::chrono::ceil<milliseconds>(*deadline - now).count();
        wait_ms = static_cast<int>(std::min<long long>(rem, 1000));
      }
      curl().multi_poll(multi->h, nullptr, 0, wait_ms, nullptr);
    }
  }
};

HttpTransfer::HttpTransfer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpTransfer::~HttpTransfer() = default;

// A timeout here does not end the transfer: nothing is torn down, and a later call carries on from
// the same state.
HttpResult<HttpHead> HttpTransfer::wait_headers(std::optional<milliseconds> limit, const CancelToken& token) {
  auto& s = *impl_;
  if (!s.setup_error.empty()) return std::unexpected(s.error());
  auto w = s.pump(limit, token, [&] { return s.head_done || s.done; });
  if (w == Impl::Wait::Cancelled) return fail_cancelled();
  if (w == Impl::Wait::Timeout)
    return std::unexpected(HttpError{HttpErrorKind::Timeout, "timed out waiting for response headers"});
  // The transfer ended before a final head, for instance on a failed connection or too many
  // redirects.
  if (!s.head_done) return std::unexpected(s.error());
  // A failure after a real head is not reported here: the caller gets the status first, and next()
  // brings the error after the pieces already received.
  if (s.done && s.result != CURLE_OK && s.pieces.empty() && s.head.status == 0) return std::unexpected(s.error());
  return s.head;
}

BodyPiece HttpTransfer::next(milliseconds limit, const CancelToken& token) {
  auto& s = *impl_;
  if (!s.setup_error.empty() && !s.error_reported) {
    s.error_reported = true;
    return {BodyPiece::Error, {}, s.setup_error};
  }
  // After a cut, the transfer need not run again; the pieces left are handed out and then the body
  // ends.
  if (s.cut && s.pieces.empty()) return {BodyPiece::End, {}, {}};
  auto w = s.pump(limit, token, [&] { return !s.pieces.empty() || s.done || s.cut; });
  if (w == Impl::Wait::Cancelled) return {BodyPiece::Cancelled, {}, {}};
  if (w == Impl::Wait::Timeout) return {BodyPiece::Timeout, {}, {}};
  // Queued data goes out before a failure is looked at, so bytes received ahead of a broken
  // connection are not lost.
  if (!s.pieces.empty()) {
    BodyPiece p{BodyPiece::Data, std::move(s.pieces.front()), {}};
    s.pieces.pop_front();
    return p;
  }
  // A cut makes curl finish with an error of its own, which is expected and reads as a normal end.
  if (s.result != CURLE_OK && !s.cut && !s.error_reported) {
    s.error_reported = true;
    return {BodyPiece::Error, {}, s.error().message};
  }
  return {BodyPiece::End, {}, {}};
}

HttpResult<std::string> HttpTransfer::read_all(std::optional<milliseconds> limit, const CancelToken& token) {
  auto& s = *impl_;
  std::optional<Clock::time_point> deadline;
  // The limit covers the whole body, not each piece: with 5 s allowed and a piece after 3 s, the
  // next wait gets 2 s. Without a limit the waits are a day long and repeat.
  if (limit) deadline = Clock::now() + *limit;
  std::string out;
  for (;;) {
    milliseconds rem = milliseconds(24L * 3600 * 1000);
    if (deadline) rem = std::max(milliseconds(0), std::chrono::ceil<milliseconds>(*deadline - Clock::now()));
    auto p = next(rem, token);
    switch (p.kind) {
      case BodyPiece::Data:
        out += p.data;
        break;
      case BodyPiece::End:
        return out;
      case BodyPiece::Error:
        // next() passes on only the text, so the kind is asked for again, which keeps a curl
        // timeout apart from other failures.
        return std::unexpected(HttpError{s.error().kind, p.error});
      case BodyPiece::Cancelled:
        return fail_cancelled();
      case BodyPiece::Timeout:
        if (deadline && Clock::now() >= *deadline)
          return std::unexpected(HttpError{HttpErrorKind::Timeout, "timed out reading the response body"});
        break;
    }
  }
}

// Counts from the start of the body, including bytes the reader has already taken. Pieces that
// wait beyond the limit are dropped here, and on_write applies the limit to what arrives later.
void HttpTransfer::end_body_after(std::size_t bytes) {
  auto& s = *impl_;
  s.kept_cap = bytes;
  std::size_t waiting = 0;
  for (const auto& p : s.pieces) waiting += p.size();
  const std::size_t taken = s.queued - waiting;
  // With 150 bytes queued, of which 120 wait in three pieces of 40, 30 were taken. A limit of 100
  // leaves room for 70: the first piece stays, the second shrinks to 30 and the third goes.
  const std::size_t room = taken >= bytes ? 0 : bytes - taken;
  if (waiting > room) {
    std::size_t left = room;
    for (auto it = s.pieces.begin(); it != s.pieces.end(); ++it) {
      if (it->size() <= left) {
        left -= it->size();
        continue;
      }
      it->resize(left);
      // With no room left, this piece goes too, so that no empty piece reaches the reader as data.
      s.pieces.erase(left == 0 ? it : std::next(it), s.pieces.end());
      break;
    }
  }
  // If the waiting bytes just fill the room, the transfer is not cut yet; on_write does that when
  // another byte comes, and otherwise the body ends by itself.
  if (waiting > room || taken >= bytes) s.cut = true;
  s.queued = taken + std::min(waiting, room);
}

std::optional<std::string> HttpTransfer::redirect_url() const {
  const auto& s = *impl_;
  char* url = nullptr;
  // Gives nothing until the transfer is done, so the body has to be read to its end first. curl
  // owns the string, which is why it is copied out.
  if (!s.easy || !s.done || curl().easy_getinfo(s.easy, CURLINFO_REDIRECT_URL, &url) != CURLE_OK || !url)
    return std::nullopt;
  return std::string(url);
}

// ---- the client ---------------------------------------------------------------

HttpClient::HttpClient(HttpClientOptions options) : options_(options), shared_(std::make_shared<Shared>()) {}
HttpClient::~HttpClient() = default;

std::unique_ptr<HttpTransfer> HttpClient::start(const HttpRequest& req) { return start_with_body(req, req.body); }

std::unique_ptr<HttpTransfer> HttpClient::start(HttpRequest&& req) {
  // Takes the body without a copy. start_with_body must therefore use its `body` argument and not
  // req.body, which is now moved from.
  std::string body = std::move(req.body);
  return start_with_body(req, std::move(body));
}

// Only prepares the transfer; the first pump() sends it. Problems go into setup_error, so callers
// get a transfer back and need no separate failure path.
std::unique_ptr<HttpTransfer> HttpClient::start_with_body(const HttpRequest& req, std::string body) {
  auto impl = std::make_unique<HttpTransfer::Impl>();
  auto& s = *impl;
  s.shared = shared_;
  s.request_body = std::move(body);
  if (!curl_library()) {
    s.setup_error = curl_load_error();
    // There is no multi handle in this case. Marking the transfer done makes pump() return before
    // it would use one.
    s.done = true;
    return std::unique_ptr<HttpTransfer>(new HttpTransfer(std::move(impl)));
  }
  s.multi = shared_->take_multi();
  s.easy = curl().easy_init();
  if (!s.easy || !s.multi->h) {
    s.setup_error = "could not create a transfer";
    return std::unique_ptr<HttpTransfer>(new HttpTransfer(std::move(impl)));
  }
  CURL* e = s.easy;
  curl().easy_setopt(e, CURLOPT_SHARE, shared_->share());
  curl().easy_setopt(e, CURLOPT_ERRORBUFFER, s.errbuf);
  // Keeps curl from using signals for its timeouts, which is not safe in a program with several
  // threads.
  curl().easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  const char* protocols = req.https_only ? "https" : "http,https";
  // The same list binds redirects, so an https_only request cannot be led to plain http.
  curl().easy_setopt(e, CURLOPT_PROTOCOLS_STR, protocols);
  curl().easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  if (!req.verify_peer) curl().easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 0L);
  if (!req.verify_host) curl().easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 0L);
  s.plain_error_text = req.plain_error_text;
  curl().easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  curl().easy_setopt(e, CURLOPT_MAXREDIRS, req.max_redirects.value_or(10L));
  // An unset limit does not equal 0 and keeps the ten redirects set above. With 0, `follows` tells
  // on_header to take a 3xx head as the final one.
  if (req.max_redirects == 0) {
    curl().easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    s.follows = false;
  }
  s.body_cap = req.max_body_bytes;
  // Asks for HTTP/2 over TLS only; a plain http request stays with HTTP/1.1.
  curl().easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl().easy_setopt(e, CURLOPT_MAXAGE_CONN, static_cast<long>(options_.pool_idle.count()));
  if (options_.tcp_keepalive) {
    curl().easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
    curl().easy_setopt(e, CURLOPT_TCP_KEEPIDLE, static_cast<long>(options_.tcp_keepalive->count()));
    curl().easy_setopt(e, CURLOPT_TCP_KEEPINTVL, static_cast<long>(options_.tcp_keepalive->count()));
  }
  // The request's own value wins over the client's, here and for the total below. Values are
  // raised to at least 1 ms because curl reads 0 as its default connect limit, or as no total
  // limit.
  if (auto ct = req.connect_timeout ? req.connect_timeout : options_.connect_timeout)
    curl().easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::max<long long>(1, ct->count())));
  if (auto t = req.timeout ? req.timeout : options_.timeout)
    curl().easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<long long>(1, t->count())));
  if (curl().easy_setopt(e, CURLOPT_URL, req.url.c_str()) != CURLE_OK) s.setup_error = "invalid URL: " + req.url;

  bool has_content_type = false, has_accept = false;
  for (const auto& h : req.headers) {
    // A line break would end this header and start another one of the sender's choosing.
    if (h.name.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos ||
        h.value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      if (s.setup_error.empty())
        s.setup_error = "invalid header '" + printable_header_name(h.name) +
                        "': header names and values may not hold CR, LF or NUL characters";
      continue;
    }
    if (ascii_iequals(h.name, "content-type")) has_content_type = true;
    if (ascii_iequals(h.name, "accept")) has_accept = true;
    // curl takes "Name;" as a header to send with an empty value, while "Name:" with nothing after
    // it would remove the header.
    std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
    s.header_list = curl().slist_append(s.header_list, line.c_str());
  }
  // Never wait for a "100 Continue" before sending the body.
  s.header_list = curl().slist_append(s.header_list, "Expect:");
  // Only the caller's headers: no default Accept or form content type.
  if (!has_accept) s.header_list = curl().slist_append(s.header_list, "Accept:");
  // For a form, curl writes this header itself, with the boundary that separates the parts, so it
  // must not be suppressed.
  if (!has_content_type && req.multipart.empty()) s.header_list = curl().slist_append(s.header_list, "Content-Type:");
  curl().easy_setopt(e, CURLOPT_HTTPHEADER, s.header_list);

  if (!req.multipart.empty()) {
    s.mime = curl().mime_init(e);
    for (const auto& p : req.multipart) {
      curl_mimepart* part = curl().mime_addpart(s.mime);
      curl().mime_name(part, p.name.c_str());
      // curl copies the part's bytes, so the request need not outlive this call.
      curl().mime_data(part, p.data.data(), p.data.size());
      if (!p.filename.empty()) curl().mime_filename(part, p.filename.c_str());
      if (!p.content_type.empty()) curl().mime_type(part, p.content_type.c_str());
    }
    curl().easy_setopt(e, CURLOPT_MIMEPOST, s.mime);
    // A form makes the request a POST; this changes just the verb, for example to PUT, and the
    // body is sent as before.
    if (req.method != "POST") curl().easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  } else if (req.method == "GET" && s.request_body.empty()) {
    curl().easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "HEAD") {
    curl().easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else {
    // Reached by POST and PUT, by a GET that has a body, and by a DELETE even without one. The
    // explicit size lets the body hold NUL bytes.
    curl().easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(s.request_body.size()));
    // curl keeps this pointer and does not copy the bytes, so request_body must stay unchanged
    // until the easy handle is cleaned up.
    curl().easy_setopt(e, CURLOPT_POSTFIELDS, s.request_body.data());
    // A body past the first 64 KiB goes out in upload-buffer pieces, each a turn of the
    // transfer loop: one piece for the whole body keeps a long conversation's request
    // from costing more turns as it grows.
    if (s.request_body.size() > kInitialPostBytes)
      curl().easy_setopt(e, CURLOPT_UPLOAD_BUFFERSIZE,
                         static_cast<long>(std::min(s.request_body.size(), kMaxUploadBuffer)));
    if (req.method != "POST") curl().easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  curl().easy_setopt(e, CURLOPT_HEADERFUNCTION, &HttpTransfer::Impl::on_header);
  // `s` lives on the heap, so its address stays valid when the unique_ptr moves into the
  // HttpTransfer.
  curl().easy_setopt(e, CURLOPT_HEADERDATA, &s);
  curl().easy_setopt(e, CURLOPT_WRITEFUNCTION, &HttpTransfer::Impl::on_write);
  curl().easy_setopt(e, CURLOPT_WRITEDATA, &s);
  // After a setup error the handle is not added, so a request with a bad URL or header is not sent
  // in part.
  if (s.setup_error.empty()) curl().multi_add_handle(s.multi->h, e);
  return std::unique_ptr<HttpTransfer>(new HttpTransfer(std::move(impl)));
}

// A status such as 404 is a normal response here; an error means that the exchange itself failed
// or was cancelled.
HttpResult<HttpResponse> HttpClient::send(const HttpRequest& req, const CancelToken& token) {
  auto t = start(req);
  auto head = t->wait_headers(std::nullopt, token);
  if (!head) return std::unexpected(std::move(head.error()));
  auto body = t->read_all(std::nullopt, token);
  if (!body) return std::unexpected(std::move(body.error()));
  return HttpResponse{std::move(*head), std::move(*body)};
}

HttpResult<HttpHead> HttpClient::stream(const HttpRequest& req, const std::function<void(std::string_view)>& on_chunk,
                                        const CancelToken& token) {
  auto t = start(req);
  auto head = t->wait_headers(std::nullopt, token);
  if (!head) return head;
  for (;;) {
    auto p = t->next(milliseconds(24L * 3600 * 1000), token);
    switch (p.kind) {
      case BodyPiece::Data:
        // Runs on the caller's thread between turns of the transfer, so no more of the body is
        // read until it returns. It is called whatever the status, and the caller learns the head
        // only at the end.
        on_chunk(p.data);
        break;
      case BodyPiece::End:
        return head;
      case BodyPiece::Error:
        return std::unexpected(HttpError{HttpErrorKind::Failed, p.error});
      case BodyPiece::Cancelled:
        return fail_cancelled();
      case BodyPiece::Timeout:
        // Only the day-long wait has run out, not a limit of the request, so the loop goes on
        // waiting.
        break;
    }
  }
}

}  // namespace varnel::platform
