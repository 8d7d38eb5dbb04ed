#include "platform/shell/bridge.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <unordered_set>

#include "core/ids.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "platform/files.hpp"
#include "platform/paths.hpp"
#include "platform/runtime.hpp"
#include "platform/shell/bridge_core.hpp"
#include "platform/shell/event_client.hpp"

namespace varnel::platform::shell {
namespace {

bool token_matches(std::string_view given, const std::string& token) {
  // Constant time over the token's length; the length itself is no secret.
  if (given.size() != token.size()) return false;
  return sodium_memcmp(given.data(), token.data(), token.size()) == 0;
}

// Removes bridge.json only while it still names this bridge (another start in the same
// HOME may have replaced it).
void remove_own_file(const std::filesystem::path& file, const std::string& token) {
  std::ifstream in(file);
  if (!in) return;
  auto j = json::parse(in, nullptr, false);
  if (j.is_object() && j.value("token", "") == token) ::unlink(file.c_str());
}

// True when `file` names a port on 127.0.0.1, other than `own`, that takes connections.
bool names_live_bridge(const std::filesystem::path& file, std::uint16_t own) {
  std::ifstream in(file);
  if (!in) return false;
  auto j = json::parse(in, nullptr, false);
  if (!j.is_object() || !j.contains("port") || !j["port"].is_number_unsigned()) return false;
  auto port = j["port"].get<std::uint64_t>();
  if (port == 0 || port > 65535 || port == own) return false;
  net::io_context io;
  tcp::socket probe(io);
  beast::error_code ec;
  probe.connect(tcp::endpoint(net::ip::make_address_v4("127.0.0.1"), static_cast<std::uint16_t>(port)), ec);
  return !ec;
}

// Runs an I/O loop until it stops. After handling anything it keeps polling briefly
// before it blocks: on a kept-alive connection the next request, or the reply of a
// command that ran elsewhere, usually comes within that time, and a thread that went
// idle would take longer to wake than the whole exchange.
void run_io_loop(net::io_context& loop) {
  while (loop.run_one() > 0) {
    while (spin_briefly(kBriefSpin, [&] { return loop.poll() > 0 || loop.stopped(); }) && !loop.stopped()) {
    }
  }
}

}  // namespace

Result<std::uint16_t> bridge_port_from_env() {
  const char* v = std::getenv("VR_BRIDGE_PORT");
  if (!v || !*v) return std::uint16_t{0};
  std::string_view s(v);
  unsigned port = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), port);
  if (ec != std::errc() || p != s.data() + s.size() || port > 65535)
    return fail(fmt::format("Invalid VR_BRIDGE_PORT: {}", s));
  return static_cast<std::uint16_t>(port);
}

Bridge::Core::Core(BridgeOptions o, CommandHandler h, EventBus& e, WindowRegistry& w)
    : opt(std::move(o)), handler(std::move(h)), events(e), windows(w), token(ids::random_hex(32)) {}

Refusal Bridge::Core::check(const http::request_header<>& h) const {
  // Only one value of each is checked, so a second one is no request of ours.
  if (h.count(http::field::host) > 1 || h.count(http::field::origin) > 1) return Refusal::BadRequest;
  auto host = h.find(http::field::host);
  if (host == h.end() || std::ranges::find(allowed_hosts, ascii_lower(sv(host->value()))) == allowed_hosts.end())
    return Refusal::Forbidden;
  if (auto origin = h.find(http::field::origin); origin != h.end() && sv(origin->value()) != own_origin)
    return Refusal::Forbidden;
  auto auth = h.find(http::field::authorization);
  if (auth == h.end()) return Refusal::Unauthorized;
  std::string_view v = sv(auth->value());
  if (v.size() < 7 || ascii_lower(v.substr(0, 7)) != "bearer ") return Refusal::Unauthorized;
  v.remove_prefix(7);
  while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
  while (!v.empty() && v.back() == ' ') v.remove_suffix(1);
  return token_matches(v, token) ? Refusal::None : Refusal::Unauthorized;
}

void Bridge::Core::add_client(const std::shared_ptr<EventClient>& c) {
  std::lock_guard lk(clients_mu);
  std::erase_if(clients, [](const auto& w) { return w.expired(); });
  clients.push_back(c);
}

void Bridge::Core::remove_client(const EventClient* c) {
  std::lock_guard lk(clients_mu);
  std::erase_if(clients, [c](const auto& w) {
    auto s = w.lock();
    return !s || s.get() == c;
  });
}

void Bridge::Core::broadcast(const std::string& name, const ojson& payload) {
  ojson msg = {{"event", name}, {"payload", payload}};
  auto text = std::make_shared<const std::string>(msg.dump(-1, ' ', false, ojson::error_handler_t::replace));
  std::lock_guard lk(clients_mu);
  for (const auto& w : clients)
    if (auto c = w.lock()) c->push(text);
}

std::shared_ptr<ReplySlot> Bridge::Core::hold(std::shared_ptr<HttpSession> s) {
  auto slot = std::make_shared<ReplySlot>();
  slot->session = std::move(s);
  std::lock_guard lk(slots_mu);
  slots.emplace(slot.get(), slot);
  return slot;
}

void Bridge::Core::release(ReplySlot* slot) {
  std::lock_guard lk(slots_mu);
  slots.erase(slot);
}

void Bridge::Core::request_exit(int code) {
  {
    std::lock_guard lk(exit_mu);
    if (!exit_code) exit_code = code;
  }
  exit_cv.notify_all();
}

ConnectionLease Bridge::Core::admit() {
  // The closed one counts until its loop has seen the close, so the count may pass the
  // cap by the closes still on their way.
  if (connections.fetch_add(1) >= opt.max_connections && !close_longest_waiting()) {
    connections.fetch_sub(1);
    return nullptr;
  }
  return ConnectionLease(this, [](Core* c) { c->connections.fetch_sub(1); });
}

void Bridge::Core::accept() {
  net::io_context& loop = *ios[next_io++ % ios.size()];  // handed out in turn
  acceptor.async_accept(loop.get_executor(), [this](beast::error_code ec, tcp::socket s) {
    if (ec == net::error::operation_aborted || !acceptor.is_open()) return;
    if (ec) {
      // Out of descriptors (or memory) the listen queue stays readable, so accepting at
      // once again would only spin; wait, longer each time, until one succeeds.
      accept_backoff = std::clamp(accept_backoff * 2, std::chrono::milliseconds(10), std::chrono::milliseconds(1000));
      if (accept_backoff == std::chrono::milliseconds(10) || accept_backoff == std::chrono::milliseconds(1000))
        log::error("[bridge] accept failed: {}; retrying in {} ms", ec.message(), accept_backoff.count());
      accept_retry.expires_after(accept_backoff);
      accept_retry.async_wait([this](beast::error_code e) {
        if (!e && acceptor.is_open()) accept();
      });
      return;
    }
    accept_backoff = std::chrono::milliseconds(0);
    if (auto lease = admit()) {
      start_http_session(*this, std::move(s), std::move(lease));
    } else {
      beast::error_code ignored;
      s.close(ignored);
    }
    accept();
  });
}

void Bridge::Core::teardown() {
  if (stopped) return;
  stopped = true;
  subscription.reset();
  if (!info_file.empty()) remove_own_file(info_file, token);
  work.clear();
  accept_io.stop();
  for (auto& loop : ios) loop->stop();
  for (auto& t : threads)
    if (t.joinable()) t.join();
  threads.clear();
  // Sessions waiting on a command go now, while their context still exists.
  std::vector<std::shared_ptr<ReplySlot>> held;
  {
    std::lock_guard lk(slots_mu);
    for (auto& [_, w] : slots)
      if (auto s = w.lock()) held.push_back(std::move(s));
    slots.clear();
  }
  for (auto& s : held) {
    std::lock_guard lk(s->mu);
    s->session.reset();
  }
  beast::error_code ec;
  signals.cancel(ec);
  accept_retry.cancel();
  acceptor.close(ec);
}

Bridge::Bridge(BridgeOptions opt, CommandHandler handler, EventBus& events, WindowRegistry& windows)
    : core_(std::make_shared<Core>(std::move(opt), std::move(handler), events, windows)) {}

Bridge::~Bridge() { core_->teardown(); }

Status Bridge::start() {
  Core& c = *core_;
  beast::error_code ec;
  tcp::endpoint ep(net::ip::make_address_v4("127.0.0.1"), c.opt.port);
  c.acceptor.open(ep.protocol(), ec);
  if (!ec) c.acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) c.acceptor.bind(ep, ec);
  if (!ec) c.acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return fail(fmt::format("Failed to listen on 127.0.0.1:{}: {}", c.opt.port, ec.message()));
  c.port = c.acceptor.local_endpoint().port();
  c.own_origin = fmt::format("http://127.0.0.1:{}", c.port);
  c.allowed_hosts = {"127.0.0.1", fmt::format("127.0.0.1:{}", c.port), "localhost",
                     fmt::format("localhost:{}", c.port)};

  c.subscription =
      c.events.subscribe([&c](const std::string& name, const ojson& payload) { c.broadcast(name, payload); });
  if (c.opt.handle_signals) {
    c.signals.add(SIGINT);
    c.signals.add(SIGTERM);
    c.signals.async_wait([&c](beast::error_code e, int) {
      if (!e) c.request_exit(0);
    });
  }
  for (unsigned i = 0; i < std::max(1u, c.opt.io_threads); ++i) {
    // A hint that each loop is run by one thread: Asio then skips its own locking.
    c.ios.push_back(std::make_unique<net::io_context>(1));
    c.work.push_back(net::make_work_guard(*c.ios.back()));
  }
  c.accept();
  c.threads.emplace_back([&c] { c.accept_io.run(); });
  for (auto& loop : c.ios) c.threads.emplace_back([l = loop.get()] { run_io_loop(*l); });

  if (!c.opt.info_dir.empty()) {
    ensure_private_dir(c.opt.info_dir);
    auto file = c.opt.info_dir / kBridgeFile;
    if (c.opt.keep_live_bridge_file && names_live_bridge(file, c.port)) {
      log::line(fmt::format("[bridge] {} names a running bridge; left in place", file.string()));
      return {};
    }
    ojson info = {{"port", c.port}, {"token", c.token}};
    if (auto w = write_transient_file(file, info.dump(),
                                      std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
        !w)
      return fail(fmt::format("Failed to write {}: {}", file.string(), w.error()));
    c.info_file = file;
  }
  return {};
}

int Bridge::wait() {
  int code;
  {
    std::unique_lock lk(core_->exit_mu);
    while (!core_->exit_code) core_->exit_cv.wait(lk);
    code = *core_->exit_code;
  }
  core_->teardown();
  return code;
}

void Bridge::request_exit(int code) { core_->request_exit(code); }
std::uint16_t Bridge::port() const { return core_->port; }
const std::string& Bridge::token() const { return core_->token; }

namespace {

// The element count of each array in `text`, in the order the arrays open, so the
// parse can give each its exact room: a long array grown by doubling holds up to twice
// its elements, and three times while it moves. Only a hint: text that is not JSON is
// refused by the parse that follows.
std::vector<std::uint32_t> array_sizes(std::string_view text) {
  std::vector<std::uint32_t> sizes;
  // Per open bracket: the index of its array in `sizes`, or kObject.
  constexpr std::uint32_t kObject = UINT32_MAX;
  std::vector<std::uint32_t> open;
  bool fresh = false;  // just after '[': the next token tells whether it is empty
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    if (fresh) {
      fresh = false;
      if (c != ']') sizes[open.back()] = 1;
    }
    switch (c) {
      case '"':
        for (++i; i < text.size() && text[i] != '"'; ++i)
          if (text[i] == '\\') ++i;
        break;
      case '[':
        open.push_back(static_cast<std::uint32_t>(sizes.size()));
        sizes.push_back(0);
        fresh = true;
        break;
      case '{':
        open.push_back(kObject);
        break;
      case ']':
      case '}':
        if (!open.empty()) open.pop_back();
        break;
      case ',':
        if (!open.empty() && open.back() != kObject && sizes[open.back()] < UINT32_MAX) ++sizes[open.back()];
        break;
      default:
        break;
    }
  }
  return sizes;
}

// Builds the value as the library's own parser does (a repeated key keeps its first
// place and its last value), each array reserved at its counted size, and notes the keys
// an argument's object repeats.
class CallArgsBuilder {
 public:
  CallArgsBuilder(std::vector<std::uint32_t> sizes, RepeatedKeys& repeated)
      : sizes_(std::move(sizes)), repeated_(repeated) {}
  json result;

  bool null() { return put(nullptr); }
  bool boolean(bool v) { return put(v); }
  bool number_integer(json::number_integer_t v) { return put(v); }
  bool number_unsigned(json::number_unsigned_t v) { return put(v); }
  bool number_float(json::number_float_t v, const std::string&) { return put(v); }
  bool string(std::string& v) { return put(std::move(v)); }
  bool binary(json::binary_t& v) { return put(json::binary(std::move(v))); }
  bool start_object(std::size_t) {
    opened('o');
    stack_.push_back(put_node(json::object()));
    return true;
  }
  bool key(std::string& k) {
    const std::size_t d = stack_.size();
    // An argument's name (depth 1), or a key of an argument's own object (depth 2).
    if (d == 1) {
      arg_ = k;
      repeated_.erase(arg_);  // a repeated argument: its last value is the one read
    } else if (d == 2 && open_.size() >= 2 && open_[0] == 'o' && open_[1] == 'o') {
      if (!seen_.insert(k).second) repeated_[arg_].push_back(k);
    }
    slot_ = &(*stack_.back())[std::move(k)];
    return true;
  }
  bool end_object() {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) {
    opened('a');
    json* a = put_node(json::array());
    if (next_array_ < sizes_.size()) a->get_ref<json::array_t&>().reserve(sizes_[next_array_]);
    ++next_array_;
    stack_.push_back(a);
    return true;
  }
  bool end_array() {
    stack_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    result = json(json::value_t::discarded);
    return false;
  }

 private:
  void opened(char kind) {
    const std::size_t d = stack_.size();
    open_.resize(d + 1);
    open_[d] = kind;
    if (d == 1) seen_.clear();
  }
  json* put_node(json v) {
    if (stack_.empty()) {
      result = std::move(v);
      return &result;
    }
    if (stack_.back()->is_array()) {
      auto& a = stack_.back()->get_ref<json::array_t&>();
      a.push_back(std::move(v));
      return &a.back();
    }
    *slot_ = std::move(v);
    return slot_;
  }
  bool put(json v) {
    put_node(std::move(v));
    return true;
  }

  std::vector<std::uint32_t> sizes_;
  std::size_t next_array_ = 0;
  RepeatedKeys& repeated_;
  std::vector<json*> stack_;
  json* slot_ = nullptr;
  // What is open at each depth ('o' object, 'a' array); an argument's own object is an
  // object at depth 1 inside the top-level object.
  std::vector<char> open_;
  std::string arg_;
  std::unordered_set<std::string> seen_;
};

}  // namespace

json parse_call_args(std::string_view body, RepeatedKeys& repeated) {
  CallArgsBuilder b(array_sizes(body), repeated);
  if (!json::sax_parse(body, &b, json::input_format_t::json, /*strict=*/true)) return json(json::value_t::discarded);
  return std::move(b.result);
}

}  // namespace varnel::platform::shell
