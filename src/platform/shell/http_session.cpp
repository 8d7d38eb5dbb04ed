// One HTTP connection of the bridge: reads a request's header, refuses it (Host, Origin,
// token) before its body is taken, then routes /ipc/<command>, /window/<label>/close
// and the /events upgrade. Requests on one connection are answered in order.
#include <fmt/format.h>
#include <malloc.h>

#include "core/json_depth.hpp"

#include "core/json_text.hpp"
#include "core/text.hpp"
#include "platform/shell/bridge_core.hpp"
#include "platform/shell/event_client.hpp"

namespace varnel::platform::shell {
namespace {

std::string error_body(std::string_view text) {
  ojson j = ojson::object();
  j["error"] = text;
  return j.dump(-1, ' ', false, ojson::error_handler_t::replace);
}

// A small declared body of a refused request is read and dropped, so closing the
// socket does not reset the connection before the refusal arrives.
constexpr std::uint64_t kDrainLimit = 1u << 20;

}  // namespace

ReplyBody reply_parts(Result<ojson> r) {
  if (!r) return {error_body(r.error())};
  if (auto bytes = json_text::take_raw(*r)) return {"{\"ok\":", std::move(*bytes), "}"};
  ojson j = ojson::object();
  j["ok"] = std::move(*r);
  try {
    return {j.dump()};
  } catch (const std::exception& e) {
    return {error_body(e.what())};
  }
}

std::string reply_body(Result<ojson> r) {
  auto parts = reply_parts(std::move(r));
  if (parts.bytes.empty() && parts.tail.empty()) return std::move(parts.head);
  std::string body;
  body.reserve(parts.size());
  body.append(parts.head)
      .append(reinterpret_cast<const char*>(parts.bytes.data()), parts.bytes.size())
      .append(parts.tail);
  return body;
}

namespace {

// After a body this large, the memory its parse took is handed back to the system once
// the command is done with it; the allocator would otherwise keep it for the process.
constexpr std::size_t kTrimAfter = 8u << 20;

// How long a large reply's pages wait for the next large reply (the front end's next
// poll of a long listing) before they go back to the system.
constexpr auto kSpareIdle = std::chrono::seconds(1);

struct TrimWhenDone {
  net::any_io_executor ex;
  ~TrimWhenDone() {
    net::post(ex, [] { ::malloc_trim(0); });
  }
};

// A response body sent from its pieces as they stand.
struct PartsBody {
  using value_type = ReplyBody;
  static std::uint64_t size(const value_type& v) { return v.size(); }

  // Beast's body interface names its writer so.
  class writer {  // NOLINT(readability-identifier-naming)
   public:
    using const_buffers_type = std::array<net::const_buffer, 3>;
    template <bool isRequest, class Fields>
    writer(const http::header<isRequest, Fields>&, const value_type& v) : v_(v) {}
    void init(beast::error_code& ec) { ec = {}; }
    boost::optional<std::pair<const_buffers_type, bool>> get(beast::error_code& ec) {
      ec = {};
      return {
          {const_buffers_type{net::buffer(v_.head), net::buffer(v_.bytes), net::buffer(v_.tail.data(), v_.tail.size())},
           false}};
    }

   private:
    const value_type& v_;
  };
};
using Response = http::response<PartsBody>;

}  // namespace

class HttpSession : public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(Bridge::Core& core, tcp::socket s, ConnectionLease lease)
      : core_(core), stream_(std::move(s)), lease_(std::move(lease)) {}
  ~HttpSession() { (void)core_.stop_waiting(*this); }

  void run() {
    // Waiting from admission on, not from when its loop first reads: connections
    // accepted faster than their loops start them must still be there to make room.
    core_.start_waiting(shared_from_this());
    net::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->read_header(); });
  }
  void answer(Result<ojson> r) { send(http::status::ok, reply_parts(std::move(r)), !keep_alive_); }

 private:
  void read_header() {
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(core_.opt.header_limit));
    parser_->body_limit(core_.opt.body_limit);
    // A header trickled in, or never finished, must not hold the connection for good.
    stream_.expires_after(core_.opt.header_timeout);
    core_.start_waiting(shared_from_this());
    http::async_read_header(stream_, buf_, *parser_,
                            [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_header(ec); });
  }

  void on_header(beast::error_code ec) {
    if (!core_.stop_waiting(*this)) return close();  // picked to make room, header or not
    if (ec == http::error::header_limit)
      return send(http::status::request_header_fields_too_large, error_body("Request header too large"), true);
    if (ec == http::error::body_limit)
      return send(http::status::payload_too_large, error_body("Request body too large"), true);
    if (ec) return close();
    stream_.expires_never();
    auto& req = parser().get();
    keep_alive_ = req.keep_alive();
    Refusal r = core_.check(req);
    if (r != Refusal::None) {
      auto status = r == Refusal::BadRequest  ? http::status::bad_request
                    : r == Refusal::Forbidden ? http::status::forbidden
                                              : http::status::unauthorized;
      auto text = r == Refusal::BadRequest ? "Bad Request" : r == Refusal::Forbidden ? "Forbidden" : "Unauthorized";
      auto len = parser().content_length();
      if (parser().is_done() || !len || *len > kDrainLimit) return send(status, error_body(text), true);
      return http::async_read(stream_, buf_, parser(),
                              [self = shared_from_this(), status, text](beast::error_code, std::size_t) {
                                self->send(status, error_body(text), true);
                              });
    }
    if (auto e = req.find(http::field::expect); e != req.end() && beast::iequals(e->value(), "100-continue")) {
      auto cont = std::make_shared<http::response<http::empty_body>>(http::status::continue_, req.version());
      return http::async_write(stream_, *cont, [self = shared_from_this(), cont](beast::error_code ec, std::size_t) {
        if (ec) return self->close();
        self->read_body();
      });
    }
    read_body();
  }

  void read_body() {
    // The body of a small request comes with its header: parsed from the buffer here, it
    // is routed at once rather than after one more turn of the loop.
    parser().eager(true);
    while (!parser().is_done() && buf_.size() > 0) {
      beast::error_code ec;
      auto used = parser().put(buf_.data(), ec);
      buf_.consume(used);
      if (ec == http::error::need_more) break;
      if (ec == http::error::body_limit)
        return send(http::status::payload_too_large, error_body("Request body too large"), true);
      if (ec) return close();
      if (used == 0) break;
    }
    if (parser().is_done()) return route();
    http::async_read(stream_, buf_, parser(), [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec == http::error::body_limit)
        return self->send(http::status::payload_too_large, error_body("Request body too large"), true);
      if (ec) return self->close();
      self->route();
    });
  }

  void route() {
    auto& req = parser().get();
    std::string_view target = sv(req.target());
    target = target.substr(0, target.find('?'));
    if (target == "/events") {
      if (!websocket::is_upgrade(req))
        return send(http::status::upgrade_required, error_body("Expected a WebSocket upgrade"), true);
      auto client = std::make_shared<EventClient>(core_, stream_.release_socket());
      client->lease = std::move(lease_);
      client->start(parser().release());
      return;
    }
    if (target.starts_with("/ipc/")) {
      if (req.method() != http::verb::post)
        return send(http::status::method_not_allowed, error_body("Method not allowed"), !keep_alive_);
      return call(percent_decode(target.substr(5)), std::move(req.body()));
    }
    constexpr std::string_view kWin = "/window/", kClose = "/close";
    if (target.starts_with(kWin) && target.ends_with(kClose) && target.size() > kWin.size() + kClose.size()) {
      if (req.method() != http::verb::post)
        return send(http::status::method_not_allowed, error_body("Method not allowed"), !keep_alive_);
      return close_window(percent_decode(target.substr(kWin.size(), target.size() - kWin.size() - kClose.size())));
    }
    if (core_.opt.routes) {
      RouteRequest rr{std::string(sv(req.method_string())), percent_decode(target), std::move(req.body())};
      std::optional<RouteAnswer> a;
      try {
        a = core_.opt.routes(rr);
      } catch (const std::exception& e) {
        a = RouteAnswer{500, "application/json", {}, error_body(e.what())};
      }
      if (a) return send_answer(std::move(*a));
    }
    send(http::status::not_found, error_body("Not found"), !keep_alive_);
  }

  void send_answer(RouteAnswer a) {
    std::string type = std::move(a.content_type);
    auto headers = std::move(a.headers);
    before_write_ = [type = std::move(type), headers = std::move(headers)](Response& res) {
      res.set(http::field::content_type, type);
      for (const auto& [k, v] : headers) res.set(k, v);
    };
    send(static_cast<http::status>(a.status), std::move(a.body), !keep_alive_);
  }

  void call(std::string name, std::string body) {
    BridgeCall c;
    c.command = name;
    std::shared_ptr<TrimWhenDone> trim;
    if (body.size() >= kTrimAfter) trim = std::make_shared<TrimWhenDone>(TrimWhenDone{stream_.get_executor()});
    if (!body.empty()) {
      if (json_too_deep(body, core_.opt.json_depth_limit))
        return send(http::status::bad_request,
                    error_body(fmt::format("Request body is nested deeper than {} levels", core_.opt.json_depth_limit)),
                    !keep_alive_);
      // Only an object carries arguments: any other body is bytes, and is not parsed
      // (a byte-order mark may come before the object).
      const auto first = body.find_first_not_of(" \t\r\n");
      if (first != std::string::npos && body[first] != '{' && body[first] != '\xEF') {
        c.raw_bytes = true;
      } else {
        auto j = parse_call_args(body, c.repeated_keys);
        if (j.is_object())
          c.args = std::move(j);
        else
          c.raw_bytes = true;
      }
    }
    body = {};
    auto slot = core_.hold(shared_from_this());
    BridgeReply reply = [slot, core = &core_, trim](Result<ojson> r) {
      // The slot's lock keeps teardown from finishing while this answer is handed over.
      std::lock_guard lk(slot->mu);
      if (!slot->session) return;
      auto ex = slot->session->stream_.get_executor();
      net::dispatch(ex, [s = std::move(slot->session), r = std::move(r)]() mutable { s->answer(std::move(r)); });
      core->release(slot.get());
    };
    bool handled = false;
    try {
      handled = core_.handler(std::move(c), reply);
    } catch (const std::exception& e) {
      return reply(fail(e.what()));
    }
    if (!handled) reply(fail(fmt::format("Command {} not found", name)));
  }

  void close_window(std::string label) {
    if (!core_.windows.get(label))
      return send(http::status::not_found, error_body(fmt::format("Window {} not found", label)), !keep_alive_);
    // The answer goes out before the close rules run: closing "main" ends the process.
    after_write_ = [&core = core_, label] { core.windows.request_close(label); };
    send(http::status::ok, R"({"ok":null})", !keep_alive_);
  }

  void send(http::status status, std::string body, bool close_after) {
    send(status, ReplyBody{std::move(body)}, close_after);
  }
  void send(http::status status, ReplyBody body, bool close_after) {
    res_ = {};
    res_.result(status);
    res_.version(11);
    res_.set(http::field::content_type, "application/json");
    if (status == http::status::unauthorized) res_.set(http::field::www_authenticate, "Bearer");
    if (auto before = std::move(before_write_)) {
      before_write_ = nullptr;
      before(res_);
    }
    res_.body() = std::move(body);
    res_.keep_alive(!close_after);
    res_.prepare_payload();
    http::async_write(stream_, res_, [self = shared_from_this(), close_after](beast::error_code ec, std::size_t) {
      // A large reply goes now, not with the next request; its pages serve the next one
      // that comes soon, and go back to the system when none does.
      if (auto mark = json_text::keep_spare(std::move(self->res_.body().bytes))) {
        auto idle = std::make_shared<net::steady_timer>(self->stream_.get_executor(), kSpareIdle);
        idle->async_wait([idle, mark](beast::error_code) { json_text::drop_spare(mark); });
      }
      self->res_.body() = {};
      if (auto after = std::move(self->after_write_)) {
        self->after_write_ = nullptr;
        after();
      }
      if (ec || close_after) return self->close();
      self->read_header();
    });
  }

  void close() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream_.socket().close(ec);
  }

  friend struct Bridge::Core;
  Bridge::Core& core_;
  // Its place in core_.waiting, and whether admit() picked it to close; both guarded
  // by core_.waiting_mu.
  std::optional<std::list<std::weak_ptr<HttpSession>>::iterator> waiting_at_;
  bool picked_ = false;
  beast::tcp_stream stream_;
  ConnectionLease lease_;
  beast::flat_buffer buf_;
  std::optional<http::request_parser<http::string_body>> parser_;
  // NOLINTNEXTLINE(bugprone-unchecked-optional-access): read_header makes it before any handler runs
  http::request_parser<http::string_body>& parser() { return *parser_; }
  Response res_;
  std::function<void()> after_write_;
  std::function<void(Response&)> before_write_;
  bool keep_alive_ = true;
};

void Bridge::Core::start_waiting(const std::shared_ptr<HttpSession>& s) {
  std::lock_guard lk(waiting_mu);
  // One picked to close stays out: its close is already on the way.
  if (!s->waiting_at_ && !s->picked_) s->waiting_at_ = waiting.insert(waiting.end(), s);
}

bool Bridge::Core::stop_waiting(HttpSession& s) {
  std::lock_guard lk(waiting_mu);
  if (s.waiting_at_) {
    waiting.erase(*s.waiting_at_);
    s.waiting_at_.reset();
  }
  return !s.picked_;
}

bool Bridge::Core::close_longest_waiting() {
  std::shared_ptr<HttpSession> s;
  {
    std::lock_guard lk(waiting_mu);
    // An entry whose session is on its way out is left to that session's destructor.
    for (auto it = waiting.begin(); it != waiting.end(); ++it) {
      s = it->lock();
      if (!s) continue;
      waiting.erase(it);
      s->waiting_at_.reset();
      s->picked_ = true;
      break;
    }
  }
  if (!s) return false;
  // The socket belongs to the session's loop; the read it cancels ends the session there.
  auto ex = s->stream_.get_executor();
  net::post(ex, [s = std::move(s)] { s->close(); });
  return true;
}

void start_http_session(Bridge::Core& core, tcp::socket socket, ConnectionLease lease) {
  beast::error_code ec;
  socket.set_option(tcp::no_delay(true), ec);
  std::make_shared<HttpSession>(core, std::move(socket), std::move(lease))->run();
}

}  // namespace varnel::platform::shell
