#include "support/companion/fake_companion.hpp"

#include <httplib.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "core/text.hpp"

namespace varnel::testing::companion_fake {

namespace cnet = boost::asio;
namespace cbeast = boost::beast;
namespace cws = cbeast::websocket;

CompanionReply json_reply(const json& body, int status) { return {status, body.dump(), "application/json", {}, {}, {}}; }
CompanionReply text_reply(std::string body, int status, std::string content_type) {
  return {status, std::move(body), std::move(content_type), {}, {}, {}};
}
CompanionReply empty_reply(int status) { return {status, "", "", {}, {}, {}}; }
CompanionReply bytes_reply(std::string bytes, std::string content_type) {
  return {200, std::move(bytes), std::move(content_type), {}, {}, {}};
}

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (ascii_iequals(k, name)) return v;
  return std::nullopt;
}

json RecordedRequest::json_body() const {
  auto j = json::parse(body, nullptr, false);
  return j.is_discarded() ? json() : j;
}

namespace {

std::string full_path(const std::string& path) { return path.starts_with("//") ? path.substr(1) : "/api/v1" + path; }

struct WsConn;

}  // namespace

struct FakeCompanion::Impl {
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  httplib::Server http;
  int port = 0;
  std::thread http_thread;
  std::map<std::string, std::pair<CompanionReply, HeaderRule>> routes;  // "METHOD /full/path"
  std::vector<RecordedRequest> seen;
  std::vector<std::string> faults;
  std::string api_key, device_id, session_token, grant_token;

  // WebSocket side: one io thread drives every connection.
  cnet::io_context io;
  cnet::ip::tcp::acceptor acceptor{io};
  std::thread ws_thread;
  bool welcome = true, refuse = false;
  std::vector<std::shared_ptr<WsConn>> open;
  std::size_t accepted = 0, ping_count = 0;
  std::vector<std::string> queries;

  void handle(const httplib::Request& q, httplib::Response& r, const httplib::ContentReader* reader);
  void check_rule(const RecordedRequest& rec, HeaderRule rule);
  void accept();
  void notify() { cv.notify_all(); }
};

namespace {

struct WsConn : std::enable_shared_from_this<WsConn> {
  explicit WsConn(FakeCompanion::Impl& o, cnet::ip::tcp::socket s) : owner(o), ws(std::move(s)) {}
  FakeCompanion::Impl& owner;
  cws::stream<cbeast::tcp_stream, false> ws;  // no permessage-deflate: its code stays out
  cbeast::flat_buffer buffer;
  cbeast::http::request<cbeast::http::string_body> upgrade;
  std::deque<std::pair<bool, std::string>> out;  // (text?, data); a null-data close is {true, "\x01close"}
  bool writing = false, closed = false;

  void start() {
    auto self = shared_from_this();
    cbeast::http::async_read(cbeast::get_lowest_layer(ws), buffer, upgrade, [self](cbeast::error_code ec, std::size_t) {
      if (ec) return;
      self->on_upgrade();
    });
  }
  void on_upgrade() {
    auto self = shared_from_this();
    std::string target(upgrade.target());
    bool refuse;
    {
      std::lock_guard lk(owner.mu);
      refuse = owner.refuse;
    }
    if (refuse || !cws::is_upgrade(upgrade)) {
      auto res = std::make_shared<cbeast::http::response<cbeast::http::string_body>>(cbeast::http::status::unauthorized, 11);
      res->body() = "unauthorized";
      res->prepare_payload();
      cbeast::http::async_write(cbeast::get_lowest_layer(ws), *res, [self, res](cbeast::error_code, std::size_t) {
        cbeast::error_code ignored;
        cbeast::get_lowest_layer(self->ws).socket().shutdown(cnet::ip::tcp::socket::shutdown_both, ignored);
      });
      return;
    }
    ws.control_callback([this](cws::frame_type kind, cbeast::string_view) {
      if (kind != cws::frame_type::ping) return;
      std::lock_guard lk(owner.mu);
      ++owner.ping_count;
      owner.notify();
    });
    ws.async_accept(upgrade, [self, target](cbeast::error_code ec) {
      if (ec) return;
      bool welcome;
      {
        std::lock_guard lk(self->owner.mu);
        auto q = target.find('?');
        self->owner.queries.push_back(q == std::string::npos ? "" : target.substr(q + 1));
        ++self->owner.accepted;
        self->owner.open.push_back(self);
        welcome = self->owner.welcome;
        self->owner.notify();
      }
      if (welcome) self->send(true, json{{"type", "welcome"}, {"client_id", "client-1"}, {"device_id", "dev-1"}}.dump());
      self->buffer.consume(self->buffer.size());
      self->read();
    });
  }
  void read() {
    auto self = shared_from_this();
    ws.async_read(buffer, [self](cbeast::error_code ec, std::size_t) {
      self->buffer.consume(self->buffer.size());
      if (ec) {
        self->drop();
        return;
      }
      self->read();
    });
  }
  void drop() {
    std::lock_guard lk(owner.mu);
    closed = true;
    std::erase(owner.open, shared_from_this());
    owner.notify();
  }
  void send(bool text, std::string data) {
    out.emplace_back(text, std::move(data));
    if (!writing) write_next();
  }
  void write_next() {
    if (out.empty() || closed) {
      writing = false;
      return;
    }
    writing = true;
    auto self = shared_from_this();
    auto& [text, data] = out.front();
    if (text && data == "\x01close") {
      ws.async_close(cws::close_code::normal, [self](cbeast::error_code) {
        self->out.clear();
        self->writing = false;
      });
      return;
    }
    ws.text(text);
    ws.async_write(cnet::buffer(data), [self](cbeast::error_code ec, std::size_t) {
      self->out.pop_front();
      if (ec) {
        self->writing = false;
        return;
      }
      self->write_next();
    });
  }
};

}  // namespace

void FakeCompanion::Impl::check_rule(const RecordedRequest& rec, HeaderRule rule) {
  auto auth = rec.header("Authorization");
  auto dev = rec.header("X-Device-ID");
  auto fault = [&](const std::string& what) { faults.push_back(rec.method + " " + rec.path + ": " + what); };
  auto bearer = [&](const std::string& want, const char* what) {
    if (auth != "Bearer " + want) fault(std::string("Authorization is not the ") + what);
  };
  switch (rule) {
    case HeaderRule::Device:
      bearer(api_key, "device key");
      if (!dev) fault("no X-Device-ID");
      else if (*dev != device_id) fault("X-Device-ID is not the device id");
      break;
    case HeaderRule::AuthOnly:
      bearer(api_key, "device key");
      if (dev) fault("X-Device-ID sent");
      break;
    case HeaderRule::Enrolment:
      if (auth) fault("Authorization sent");
      if (dev) fault("X-Device-ID sent");
      if (rec.header("Content-Type") != "application/json") fault("not the JSON content type");
      break;
    case HeaderRule::Checkout:
      bearer(session_token, "session token");
      if (dev) fault("X-Device-ID sent");
      break;
    case HeaderRule::Plain:
      if (auth) fault("Authorization sent");
      if (dev) fault("X-Device-ID sent");
      break;
    case HeaderRule::Grant:
      bearer(grant_token, "grant token");
      if (dev) fault("X-Device-ID sent");
      break;
    case HeaderRule::Any:
      break;
  }
}

void FakeCompanion::Impl::handle(const httplib::Request& q, httplib::Response& r, const httplib::ContentReader* reader) {
  RecordedRequest rec;
  rec.method = q.method;
  rec.path = q.path;
  auto at = q.target.find('?');
  rec.query = at == std::string::npos ? "" : q.target.substr(at + 1);
  rec.raw_path = q.target.substr(0, at);
  for (const auto& [k, v] : q.headers)
    if (k != "REMOTE_ADDR" && k != "REMOTE_PORT" && k != "LOCAL_ADDR" && k != "LOCAL_PORT") rec.headers.emplace_back(k, v);
  if (reader) {
    if (q.is_multipart_form_data()) {
      (*reader)(
          [&](const httplib::MultipartFormData& f) {
            rec.parts.push_back({f.name, f.filename, f.content_type, ""});
            return true;
          },
          [&](const char* d, std::size_t n) {
            rec.parts.back().content.append(d, n);
            return true;
          });
    } else {
      (*reader)([&](const char* d, std::size_t n) {
        rec.body.append(d, n);
        return true;
      });
    }
  } else {
    rec.body = q.body;
  }
  CompanionReply reply{404, "not found", "text/plain", {}, {}, {}};
  {
    std::lock_guard lk(mu);
    // The most precise route first: the path as sent with its query, the path as sent,
    // then the decoded path.
    auto it = routes.end();
    for (const auto& key : {rec.raw_path + "?" + rec.query, rec.raw_path, rec.path}) {
      it = routes.find(rec.method + " " + key);
      if (it != routes.end()) break;
    }
    if (it != routes.end()) {
      reply = it->second.first;
      check_rule(rec, it->second.second);
    }
    seen.push_back(rec);
    notify();
  }
  if (reply.delay.count() > 0) std::this_thread::sleep_for(reply.delay);
  r.status = reply.status;
  if (reply.location) r.set_header("Location", *reply.location);
  if (reply.cut_after) {
    auto body = std::make_shared<std::string>(reply.body);
    const std::size_t cut = std::min(*reply.cut_after, body->size());
    r.set_content_provider(body->size(), reply.content_type, [body, cut](std::size_t offset, std::size_t, httplib::DataSink& sink) {
      if (offset >= cut) return false;  // drops the connection
      return sink.write(body->data() + offset, cut - offset);
    });
    return;
  }
  if (!reply.body.empty() || !reply.content_type.empty()) r.set_content(reply.body, reply.content_type.c_str());
}

void FakeCompanion::Impl::accept() {
  acceptor.async_accept([this](cbeast::error_code ec, cnet::ip::tcp::socket s) {
    if (ec) return;
    std::make_shared<WsConn>(*this, std::move(s))->start();
    accept();
  });
}

FakeCompanion::FakeCompanion() : impl_(std::make_unique<Impl>()) {
  auto& i = *impl_;
  auto plain = [&i](const httplib::Request& q, httplib::Response& r) { i.handle(q, r, nullptr); };
  auto with_body = [&i](const httplib::Request& q, httplib::Response& r, const httplib::ContentReader& c) {
    i.handle(q, r, &c);
  };
  i.http.Get(".*", plain);
  i.http.Delete(".*", plain);
  i.http.Post(".*", with_body);
  i.http.Put(".*", with_body);
  i.http.Patch(".*", with_body);
  i.port = i.http.bind_to_any_port("127.0.0.1");
  i.http_thread = std::thread([&i] { i.http.listen_after_bind(); });
  // A stop before the listener runs is lost, and its join would wait for ever.
  while (!i.http.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  cnet::ip::tcp::endpoint ep(cnet::ip::make_address_v4("127.0.0.1"), 0);
  i.acceptor.open(ep.protocol());
  i.acceptor.set_option(cnet::socket_base::reuse_address(true));
  i.acceptor.bind(ep);
  i.acceptor.listen();
  i.accept();
  i.ws_thread = std::thread([&i] { i.io.run(); });
}

FakeCompanion::~FakeCompanion() {
  auto& i = *impl_;
  i.http.stop();
  i.http_thread.join();
  cnet::post(i.io, [&i] {
    cbeast::error_code ec;
    i.acceptor.close(ec);
    std::vector<std::shared_ptr<WsConn>> conns;
    {
      std::lock_guard lk(i.mu);
      conns = i.open;
      i.open.clear();
    }
    for (auto& c : conns) cbeast::get_lowest_layer(c->ws).close();
  });
  i.io.stop();
  i.ws_thread.join();
}

std::string FakeCompanion::origin() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }
std::string FakeCompanion::api_base() const { return origin() + "/api/v1"; }
std::uint16_t FakeCompanion::http_port() const { return static_cast<std::uint16_t>(impl_->port); }
std::string FakeCompanion::ws_url() const {
  return "ws://127.0.0.1:" + std::to_string(impl_->acceptor.local_endpoint().port()) + "/ws";
}

void FakeCompanion::route(const std::string& method, const std::string& path, CompanionReply reply, HeaderRule rule) {
  std::lock_guard lk(impl_->mu);
  impl_->routes[method + " " + full_path(path)] = {std::move(reply), rule};
}

void FakeCompanion::expect_device(std::string api_key, std::string device_id) {
  std::lock_guard lk(impl_->mu);
  impl_->api_key = std::move(api_key);
  impl_->device_id = std::move(device_id);
}
void FakeCompanion::expect_session(std::string token) {
  std::lock_guard lk(impl_->mu);
  impl_->session_token = std::move(token);
}
void FakeCompanion::expect_grant_token(std::string token) {
  std::lock_guard lk(impl_->mu);
  impl_->grant_token = std::move(token);
}

std::vector<RecordedRequest> FakeCompanion::requests() const {
  std::lock_guard lk(impl_->mu);
  return impl_->seen;
}

std::vector<RecordedRequest> FakeCompanion::requests_to(const std::string& path) const {
  std::lock_guard lk(impl_->mu);
  std::vector<RecordedRequest> out;
  for (const auto& r : impl_->seen)
    if (r.path == full_path(path)) out.push_back(r);
  return out;
}

bool FakeCompanion::wait_requests(const std::string& path, std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lk(impl_->mu);
  return impl_->cv.wait_for(lk, limit, [&] {
    return static_cast<std::size_t>(std::count_if(impl_->seen.begin(), impl_->seen.end(),
                                                  [&](const auto& r) { return r.path == full_path(path); })) >= n;
  });
}

std::vector<std::string> FakeCompanion::header_faults() const {
  std::lock_guard lk(impl_->mu);
  return impl_->faults;
}

void FakeCompanion::set_welcome(bool send) {
  std::lock_guard lk(impl_->mu);
  impl_->welcome = send;
}
void FakeCompanion::set_refuse_upgrade(bool refuse) {
  std::lock_guard lk(impl_->mu);
  impl_->refuse = refuse;
}

namespace {
void post_to_all(FakeCompanion::Impl& i, bool text, std::string data) {
  cnet::post(i.io, [&i, text, data = std::move(data)] {
    std::vector<std::shared_ptr<WsConn>> conns;
    {
      std::lock_guard lk(i.mu);
      conns = i.open;
    }
    for (auto& c : conns) c->send(text, data);
  });
}
}  // namespace

void FakeCompanion::push(const json& frame) { post_to_all(*impl_, true, frame.dump()); }
void FakeCompanion::push_text(const std::string& text) { post_to_all(*impl_, true, text); }
void FakeCompanion::push_binary(const std::string& bytes) { post_to_all(*impl_, false, bytes); }
void FakeCompanion::close_connections() { post_to_all(*impl_, true, "\x01close"); }

std::size_t FakeCompanion::connections() const {
  std::lock_guard lk(impl_->mu);
  return impl_->accepted;
}
std::size_t FakeCompanion::open_connections() const {
  std::lock_guard lk(impl_->mu);
  return impl_->open.size();
}
std::vector<std::string> FakeCompanion::ws_queries() const {
  std::lock_guard lk(impl_->mu);
  return impl_->queries;
}
std::size_t FakeCompanion::pings() const {
  std::lock_guard lk(impl_->mu);
  return impl_->ping_count;
}
bool FakeCompanion::wait_connections(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lk(impl_->mu);
  return impl_->cv.wait_for(lk, limit, [&] { return impl_->accepted >= n; });
}
bool FakeCompanion::wait_open(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lk(impl_->mu);
  return impl_->cv.wait_for(lk, limit, [&] { return impl_->open.size() == n; });
}
bool FakeCompanion::wait_pings(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lk(impl_->mu);
  return impl_->cv.wait_for(lk, limit, [&] { return impl_->ping_count >= n; });
}

}  // namespace varnel::testing::companion_fake
