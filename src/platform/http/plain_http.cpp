/*
 * Answers eligible plain http requests to loopback hosts over its own non-blocking sockets,
 * speaking HTTP/1.x directly. `start` turns down a request it cannot carry with null, or builds a
 * `State` that `step` moves through connect, send, head and body as far as it can go without
 * waiting. The waiting is done by `pump`, which the caller's `wait_headers` and `next` run on
 * their own thread, polling the socket together with an eventfd that a cancel rings. A reply that
 * ends cleanly gives its connection to a process-wide, mutex-guarded pool for later requests. A
 * redirect that leads outside what this code accepts goes to the `Forward` callback, and from then
 * on the calls are passed to the transfer it returned.
 */
#include "platform/http/plain_http.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "core/text.hpp"
#include "platform/url_parts.hpp"

namespace varnel::platform::plain_http {

namespace {

using Clock = std::chrono::steady_clock;

// The most header bytes a response may send before its body, as the library allows.
constexpr std::size_t kMaxHeadBytes = 100 * 1024;
// The most one recv adds to `in`. The buffer of this size lies on the caller's stack.
constexpr std::size_t kReadSize = 64 * 1024;
constexpr long kDefaultRedirects = 10;

// Owns one descriptor. `reset` closes the old one before taking the new; code that passes the
// descriptor on must set `fd` to -1 itself, as `finish` does, or it would be closed under its new
// owner.
struct Socket {
  int fd = -1;
  Socket() = default;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() { reset(); }
  void reset(int to = -1) {
    if (fd >= 0) ::close(fd);
    fd = to;
  }
};

// Wakes the transfer's poll when its token is cancelled; shared with the cancel callback.
struct Wake {
  // Non-blocking, so that `drain` returns at once even when nobody rang.
  int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  Wake() = default;
  Wake(const Wake&) = delete;
  Wake& operator=(const Wake&) = delete;
  ~Wake() {
    if (fd >= 0) ::close(fd);
  }
  void ring() const {
    std::uint64_t one = 1;
    (void)!::write(fd, &one, sizeof one);
  }
  // One read sets the counter back to zero however often it was rung. Left undrained, the
  // descriptor would stay readable and each later poll would return at once.
  void drain() const {
    std::uint64_t n = 0;
    (void)!::read(fd, &n, sizeof n);
  }
};

// Connections a finished reply left open, per host and port, as the library keeps them:
// the next request to the same server goes out on one instead of connecting again. Any
// thread.
class IdleConnections {
 public:
  ~IdleConnections() {
    for (auto& [key, list] : idle_)
      for (auto& c : list) ::close(c.fd);
  }
  // An open connection to `key` idle no longer than `max_idle` whose server has not
  // closed it; -1 when there is none.
  int take(const std::string& key, std::chrono::seconds max_idle) {
    std::lock_guard lk(mu_);
    auto& list = idle_[key];
    while (!list.empty()) {
      // Newest first. The entry leaves the list before it is checked, so a descriptor is either
      // handed to one caller or closed, and never stays in the pool as well.
      const auto c = list.back();
      list.pop_back();
      pollfd p{c.fd, POLLIN, 0};
      // Readable while idle: closed by the server, or bytes nobody asked for.
      if (Clock::now() - c.since <= max_idle && ::poll(&p, 1, 0) == 0) return c.fd;
      ::close(c.fd);
    }
    return -1;
  }
  // Takes ownership of `fd`. Closed connections are dropped before the count below, so a dead one
  // does not cost a live one its place.
  void give(const std::string& key, int fd) {
    std::lock_guard lk(mu_);
    drop_closed();
    auto& list = idle_[key];
    // The front is the oldest, since entries are appended as they come: a fifth connection to one
    // server closes the first.
    if (list.size() >= kIdlePerServer) {
      ::close(list.front().fd);
      list.erase(list.begin());
    }
    list.push_back({fd, Clock::now()});
  }

 private:
  // Connections their servers closed since (a server gone, one restarted on another port)
  // are let go, so none are kept for servers that will not be asked again.
  void drop_closed() {
    // Runs with `mu_` held by `give`. One poll with no wait covers the connections of all servers.
    std::vector<pollfd> fds;
    for (const auto& [key, list] : idle_)
      for (const auto& c : list) fds.push_back({c.fd, POLLIN, 0});
    if (fds.empty() || ::poll(fds.data(), fds.size(), 0) <= 0) return;
    std::set<int> closed;
    for (const auto& p : fds)
      if (p.revents) closed.insert(p.fd);
    // A server whose list ends up empty loses its map entry too, which keeps the map from growing
    // with each port ever used.
    for (auto it = idle_.begin(); it != idle_.end();) {
      std::erase_if(it->second, [&](const Idle& c) {
        if (!closed.contains(c.fd)) return false;
        ::close(c.fd);
        return true;
      });
      it = it->second.empty() ? idle_.erase(it) : std::next(it);
    }
  }

  static constexpr std::size_t kIdlePerServer = 4;
  struct Idle {
    int fd;
    Clock::time_point since;
  };
  std::mutex mu_;
  std::map<std::string, std::vector<Idle>> idle_;
};

IdleConnections& idle_connections() {
  static IdleConnections pool;
  return pool;
}

// A variable that is set but empty counts as no proxy.
bool proxy_in_environment() {
  // The names the library reads for a plain http:// request (it ignores HTTP_PROXY).
  for (const char* name : {"http_proxy", "all_proxy", "ALL_PROXY"})
    if (const char* v = std::getenv(name); v && *v) return true;
  return false;
}

// True when the header can be written out unchanged. A line break or NUL in it would break the
// head apart, and the three names refused here concern the host line and the body framing, which
// `begin_hop` writes itself.
bool header_as_it_stands(const HttpHeader& h) {
  // The length is given because the NUL would otherwise end the view after two characters.
  constexpr std::string_view kBreaks("\r\n\0", 3);
  if (h.name.empty() || h.name.find_first_of(kBreaks) != std::string::npos ||
      h.value.find_first_of(kBreaks) != std::string::npos)
    return false;
  return !ascii_iequals(h.name, "host") && !ascii_iequals(h.name, "content-length") &&
         !ascii_iequals(h.name, "transfer-encoding");
}

bool eligible(const HttpRequest& req, std::string_view body, const UrlParts& url) {
  if (!req.url.starts_with("http://") || url.scheme != "http" || !is_loopback_host(url.host)) return false;
  if (!req.multipart.empty() || req.https_only) return false;
  // Other methods are left out because the code below knows only these two: a reply to HEAD, for
  // one, may name a Content-Length with no body behind it, and `take_body` would wait for those
  // bytes.
  if (!(req.method == "POST" || (req.method == "GET" && body.empty()))) return false;
  for (const auto& h : req.headers)
    if (!header_as_it_stands(h)) return false;
  return !proxy_in_environment();
}

// Builds the addresses without any name lookup. A host that is neither localhost nor a numeric
// address gives an empty list, which `step` reports as a failed connect.
std::vector<sockaddr_storage> addresses_of(const UrlParts& url) {
  std::vector<sockaddr_storage> out;
  const auto port = static_cast<std::uint16_t>(std::strtoul(url.port.c_str(), nullptr, 10));
  // A numeric address of either family.
  auto numeric = [&](int family, const char* text) {
    sockaddr_storage ss{};
    auto* in4 = reinterpret_cast<sockaddr_in*>(&ss);
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
    const bool six = family == AF_INET6;
    ss.ss_family = static_cast<sa_family_t>(family);
    (six ? in6->sin6_port : in4->sin_port) = htons(port);
    void* addr = six ? static_cast<void*>(&in6->sin6_addr) : static_cast<void*>(&in4->sin_addr);
    if (::inet_pton(family, text, addr) == 1) out.push_back(ss);
  };
  // Both families are listed, IPv4 first, so a server listening only on ::1 is reached on the
  // second try.
  if (ascii_iequals(url.host, "localhost")) {
    numeric(AF_INET, "127.0.0.1");
    numeric(AF_INET6, "::1");
  } else {
    numeric(url.host.find(':') != std::string::npos ? AF_INET6 : AF_INET, url.host.c_str());
  }
  return out;
}

// `loc` against `base` as a browser resolves a Location: absolute, scheme-relative,
// host-relative or relative to the base's folder, dot segments removed.
std::string resolve(const std::string& base, std::string_view loc) {
  auto colon = loc.find(':');
  auto first_break = loc.find_first_of("/?#");
  if (colon != std::string_view::npos && colon > 0 && (first_break == std::string_view::npos || colon < first_break))
    return std::string(loc);
  const auto scheme_end = base.find("://");
  // With no path in the base this is npos, and `origin` becomes the whole base.
  const auto path_at = base.find_first_of("/?#", scheme_end + 3);
  const std::string origin = base.substr(0, path_at);
  if (loc.starts_with("//")) return base.substr(0, scheme_end + 1) + std::string(loc);
  std::string path;
  if (loc.starts_with("/")) {
    path = std::string(loc);
  } else {
    std::string dir = path_at == std::string::npos ? "/" : base.substr(path_at);
    // The base's query is cut before its last slash is looked for, as a query may hold slashes:
    // "/a/b?x=/y" with "c" gives "/a/c".
    dir = dir.substr(0, dir.find_first_of("?#"));
    if (dir.empty() || dir.front() != '/') dir = "/" + dir;
    path = dir.substr(0, dir.rfind('/') + 1) + std::string(loc);
  }
  // The query and fragment are set aside so that dots and slashes in them are not taken for path
  // segments.
  const auto query = path.find_first_of("?#");
  std::string tail = query == std::string::npos ? "" : path.substr(query);
  std::vector<std::string> kept;
  std::string_view rest = std::string_view(path).substr(0, query);
  bool trailing = false;
  // Starts behind the leading slash. The bound includes the end of the path so that "/a/" yields
  // "a" and an empty last segment, which keeps its closing slash. "/a/b/../c" keeps a and c and
  // gives "/a/c"; a ".." at the root is dropped.
  for (std::size_t pos = 1; pos <= rest.size();) {
    auto end = rest.find('/', pos);
    if (end == std::string_view::npos) end = rest.size();
    auto seg = rest.substr(pos, end - pos);
    trailing = seg == "." || seg == "..";
    if (seg == "..") {
      if (!kept.empty()) kept.pop_back();
    } else if (seg != ".") {
      kept.emplace_back(seg);
    }
    pos = end + 1;
  }
  std::string out = origin;
  for (const auto& seg : kept) out += "/" + seg;
  // A path that ends in a dot segment names a folder: "/a/b/.." becomes "/a/".
  if (kept.empty() || trailing) out += "/";
  return out + tail;
}

}  // namespace

// Everything one transfer knows, across the redirects handled here. `phase` reaches Done in three
// ways: the reply is whole, `error` is set, or `forwarded` has taken over. Readers tell them apart
// by those two fields.
struct Transfer::State {
  HttpRequest req;  // the current hop's, its body included
  UrlParts url;
  Forward forward;
  std::optional<milliseconds> connect_limit;
  long max_redirects = kDefaultRedirects;
  // Counted over all hops. `begin_hop` leaves it alone, as it does `started` and `deadline`, which
  // belong to the whole request.
  long redirects = 0;
  // False when the request allows no redirects: the 3xx reply is then handed to the caller as the
  // final one, with `location` filled in.
  bool follows = true;
  Clock::time_point started = Clock::now();
  std::optional<Clock::time_point> deadline;  // of the whole request
  std::shared_ptr<Wake> wake = std::make_shared<Wake>();

  enum class Phase { Connect, Send, Head, Body, Done } phase = Phase::Connect;
  Socket sock;
  std::string server;  // host and port: the idle connections' key
  std::chrono::seconds pool_idle{60};
  bool reused = false;   // the connection served an earlier request
  bool retried = false;  // a fresh connection after a reused one died unanswered
  // True while a non-blocking connect is pending. It tells `step` to ask for the outcome instead
  // of opening another socket, and the connect limit counts only while it is set.
  bool connecting = false;
  Clock::time_point connect_started;
  std::vector<sockaddr_storage> addrs;
  std::size_t next_addr = 0;
  std::string head_out;
  // One counter for both parts: with a head of 100 bytes, 130 means that 30 bytes of the body are
  // out.
  std::size_t sent = 0;  // of head_out, then of the body
  // Received but not yet used. Bytes that arrive together with the head stay here as the start of
  // the body.
  std::string in;

  HttpHead head;
  // Set for the final head only, not for interim answers or followed redirects. It stays set when
  // the body fails later, so `wait_headers` still returns the head.
  bool head_done = false;
  bool head_version_1_1 = true;
  std::optional<std::string> location;  // a redirect not followed, resolved
  enum class Framing { None, Length, Chunked, Close } framing = Framing::None;
  std::uint64_t left = 0;  // of the body (Length) or of the chunk (Chunked)
  enum class Chunk { Size, Data, DataEnd, Trailer } chunk = Chunk::Size;
  // The announced length, kept for the timeout text.
  std::optional<std::uint64_t> total;
  std::uint64_t received = 0;
  std::deque<std::string> pieces;
  std::optional<HttpError> error;
  // Lets `next` report the error once and then End.
  bool error_reported = false;
  std::unique_ptr<HttpTransfer> forwarded;

  void begin_hop() {
    phase = Phase::Connect;
    sock.reset();
    connecting = false;
    addrs = addresses_of(url);
    next_addr = 0;
    server = ascii_lower(url.host) + ":" + url.port;
    reused = retried = false;
    framing = Framing::None;
    head_version_1_1 = true;
    in.clear();
    sent = 0;
    head = {};
    location.reset();
    // An IPv6 host needs brackets so that its colons are not read as the port's: "::1" on port
    // 8080 is sent as "[::1]:8080".
    std::string host = url.host.find(':') != std::string::npos ? "[" + url.host + "]" : url.host;
    if (url.port != "80") host += ":" + url.port;
    head_out = req.method + " " + url.target + " HTTP/1.1\r\nHost: " + host + "\r\n";
    for (const auto& h : req.headers) head_out += h.value.empty() ? h.name + ":\r\n" : h.name + ": " + h.value + "\r\n";
    // Sent for an empty POST too, as zero, so the server knows that no body follows. A GET here
    // has no body, which `eligible` made sure of.
    if (req.method == "POST") head_out += "Content-Length: " + std::to_string(req.body.size()) + "\r\n";
    head_out += "\r\n";
  }

  // The library's detailed text, or its fixed wording for the kind when the request asks.
  void fail_with(HttpErrorKind kind, std::string detailed, std::string_view plain) {
    error = HttpError{kind, req.plain_error_text ? std::string(plain) : std::move(detailed)};
    phase = Phase::Done;
    // Closed, not pooled: the rest of a half-read reply could still arrive on it and be taken for
    // the answer to the next request.
    sock.reset();
  }
  long long elapsed_ms(Clock::time_point since) const {
    return std::chrono::duration_cast<milliseconds>(Clock::now() - since).count();
  }
  void fail_timed_out() {
    const auto ms = elapsed_ms(started);
    std::string detail = total ? fmt::format("Operation timed out after {} milliseconds with {} out of {} bytes received",
                                             ms, received, *total)
                               : fmt::format("Operation timed out after {} milliseconds with {} bytes received", ms, received);
    fail_with(HttpErrorKind::Timeout, std::move(detail), "Timeout was reached");
  }

  // Opens the next address; false when none is left.
  bool open_next() {
    // A family the system has no socket for, or an address that refuses at once, just leads on to
    // the next address.
    while (next_addr < addrs.size()) {
      const auto& a = addrs[next_addr++];
      sock.reset(::socket(a.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
      if (sock.fd < 0) continue;
      int one = 1;
      (void)::setsockopt(sock.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      const socklen_t len = a.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
      if (::connect(sock.fd, reinterpret_cast<const sockaddr*>(&a), len) == 0) {
        phase = Phase::Send;
        return true;
      }
      // The outcome comes later: the socket turns writable and `step` reads the result.
      if (errno == EINPROGRESS) {
        connecting = true;
        return true;
      }
    }
    sock.reset();
    return false;
  }

  void refused() {
    // The time in the text covers all addresses tried, since `connect_started` is set once before
    // the first.
    fail_with(HttpErrorKind::Failed,
              fmt::format("Failed to connect to {} port {} after {} ms: Couldn't connect to server", url.host, url.port,
                          elapsed_ms(connect_started)),
              "Couldn't connect to server");
  }

  // Moves the transfer on as far as it goes without waiting; the poll events it waits for next.
  short step() {
    // Each `continue` means that something changed and the new phase is tried at once; a return
    // means that only the socket can bring the next change.
    for (;;) {
      switch (phase) {
        case Phase::Done: return 0;
        case Phase::Connect: {
          // A retry skips the pool, because another idle connection might be just as dead as the
          // one that failed.
          if (!connecting && !retried) {
            if (int fd = idle_connections().take(server, pool_idle); fd >= 0) {
              sock.reset(fd);
              reused = true;
              phase = Phase::Send;
              continue;
            }
          }
          if (!connecting) {
            connect_started = Clock::now();
            if (!open_next()) {
              refused();
              continue;
            }
            // A connect that finished at once has already moved on to Send.
            if (phase != Phase::Connect) continue;
          }
          pollfd p{sock.fd, POLLOUT, 0};
          if (::poll(&p, 1, 0) <= 0) return POLLOUT;
          int err = 0;
          socklen_t len = sizeof err;
          // Writable alone does not mean connected, as a refused connect wakes the poll too;
          // SO_ERROR tells which it was.
          if (::getsockopt(sock.fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
          if (err == 0) {
            connecting = false;
            phase = Phase::Send;
            continue;
          }
          if (!open_next()) refused();
          continue;
        }
        case Phase::Send: {
          const bool in_head = sent < head_out.size();
          const char* data = in_head ? head_out.data() + sent : req.body.data() + (sent - head_out.size());
          const std::size_t n = in_head ? head_out.size() - sent : req.body.size() - (sent - head_out.size());
          // Zero only when head and body are both out: as long as part of the head is left, `n`
          // counts that part.
          if (n == 0) {
            phase = Phase::Head;
            continue;
          }
          // Without the flag, a peer that has closed would raise SIGPIPE and by default end the
          // process; with it the call fails with an error instead.
          ssize_t w = ::send(sock.fd, data, n, MSG_NOSIGNAL);
          if (w < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return POLLOUT;
            if (retry_fresh()) continue;
            fail_with(HttpErrorKind::Failed, fmt::format("Send failure: {}", std::strerror(errno)),
                      "Failed sending data to the peer");
            continue;
          }
          sent += static_cast<std::size_t>(w);
          continue;
        }
        case Phase::Head:
        case Phase::Body: {
          if (phase == Phase::Head ? parse_head() : take_body()) continue;
          if (phase == Phase::Done) continue;
          // One piece at a time: a fast server's long body waits in the socket, not here.
          if (!pieces.empty()) return POLLIN;
          char buf[kReadSize];
          ssize_t r = ::recv(sock.fd, buf, sizeof buf, 0);
          if (r < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return POLLIN;
            // Once part of a reply has arrived the server has seen the request, so it is not sent
            // again.
            if (phase == Phase::Head && in.empty() && retry_fresh()) continue;
            fail_with(HttpErrorKind::Failed, fmt::format("Recv failure: {}", std::strerror(errno)),
                      "Failure when receiving data from the peer");
            continue;
          }
          if (r == 0) {
            ended();
            continue;
          }
          in.append(buf, static_cast<std::size_t>(r));
          continue;
        }
      }
    }
  }

  // The peer closed the connection.
  void ended() {
    // Whether a close is an error depends on the framing. With a length of 100 and 60 bytes
    // received it fails with 40 remaining, and a chunked body must have ended with its zero chunk;
    // a body without either ends properly here.
    if (phase == Phase::Head && in.empty() && retry_fresh()) return;
    if (phase == Phase::Head) {
      if (in.empty()) fail_with(HttpErrorKind::Failed, "Empty reply from server", "Server returned nothing (no headers, no data)");
      else fail_with(HttpErrorKind::Failed, "transfer closed with outstanding read data remaining", "Transferred a partial file");
    } else if (framing == Framing::Length && left > 0) {
      fail_with(HttpErrorKind::Failed, fmt::format("transfer closed with {} bytes remaining to read", left),
                "Transferred a partial file");
    } else if (framing == Framing::Chunked) {
      fail_with(HttpErrorKind::Failed, "transfer closed with outstanding read data remaining", "Transferred a partial file");
    } else {
      finish();
    }
  }

  // A connection the server closed unanswered after it served an earlier request was
  // closed while idle: the request goes again on a fresh one, once, as the library does.
  bool retry_fresh() {
    if (!reused || retried) return false;
    retried = true;
    reused = false;
    sock.reset();
    connecting = false;
    next_addr = 0;
    // Head and body go out again from the first byte, which is why both are kept after sending.
    sent = 0;
    in.clear();
    phase = Phase::Connect;
    return true;
  }

  // The reply is whole: its connection stays open for the next request where the reply
  // allows, as HTTP/1.1 does unless the server says otherwise.
  void finish() {
    phase = Phase::Done;
    const auto connection = ascii_lower(head.header("connection").value_or(""));
    // With Close framing the connection has already ended, and bytes left in `in` would be lost to
    // the next reply on it. The callers therefore remove what they used from `in` before they call
    // this.
    const bool open = framing != Framing::Close && in.empty() && head_version_1_1 &&
                      connection.find("close") == std::string::npos;
    if (open && sock.fd >= 0) {
      idle_connections().give(server, sock.fd);
      // The pool owns the descriptor now; without this the reset below would close it there.
      sock.fd = -1;
    }
    sock.reset();
  }

  // True when it made progress with what has arrived.
  bool parse_head() {
    // Looks for the blank line that ends the head, with bare line feeds accepted when there is no
    // CRLF form.
    auto end = in.find("\r\n\r\n");
    std::size_t skip = 4;
    if (end == std::string::npos) {
      end = in.find("\n\n");
      skip = 2;
    }
    // The head is incomplete. "HT" may still grow into "HTTP/" and waits for more, while "SSH-"
    // cannot and fails now instead of waiting for a blank line that may never come.
    if (end == std::string::npos) {
      if (in.size() > kMaxHeadBytes)
        fail_with(HttpErrorKind::Failed, "Too large response headers", "Failure when receiving data from the peer");
      else if (!in.empty() && !std::string_view("HTTP/").starts_with(std::string_view(in).substr(0, 5)))
        weird();
      return phase == Phase::Done;
    }
    std::string_view text = std::string_view(in).substr(0, end);
    if (!text.starts_with("HTTP/1.")) {
      weird();
      return true;
    }
    head_version_1_1 = !text.starts_with("HTTP/1.0");
    HttpHead h;
    std::size_t pos = 0;
    bool first = true;
    while (pos <= text.size()) {
      auto nl = text.find('\n', pos);
      std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
      pos = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
      while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
      if (first) {
        first = false;
        auto sp = line.find(' ');
        int status = 0;
        // Three characters must follow the space: "HTTP/1.1 204" gives 204, while "HTTP/1.1 20"
        // leaves the status at 0 and is refused below.
        if (sp != std::string_view::npos && line.size() >= sp + 4)
          std::from_chars(line.data() + sp + 1, line.data() + sp + 4, status);
        if (status < 100 || status > 999) {
          weird();
          return true;
        }
        h.status = status;
        continue;
      }
      auto colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      auto value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      auto name = line.substr(0, colon);
      while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
      h.headers.push_back({std::string(name), std::string(value)});
    }
    // Only now, since `text` and the lines cut from it point into `in`; the headers above hold
    // their own copies.
    in.erase(0, end + skip);
    // The phase is still Head, so the caller comes straight back to parse what follows, such as
    // the 200 after a 100.
    if (h.status < 200 && h.status != 101) return true;  // an interim answer; the final one follows
    head = std::move(h);
    const auto moved_to = head.header("location");
    if (head.status >= 300 && head.status < 400 && moved_to) {
      if (follows) {
        follow(resolve(req.url, *moved_to));
        return true;
      }
      location = resolve(req.url, *moved_to);
    }
    head_done = true;
    phase = Phase::Body;
    const auto te = head.header("transfer-encoding");
    const auto cl = head.header("content-length");
    // These two have no body whatever their headers say, so nothing more is waited for.
    if (head.status == 204 || head.status == 304) {
      finish();
    } else if (te && ascii_lower(*te).find("chunked") != std::string::npos) {
      framing = Framing::Chunked;
      chunk = Chunk::Size;
    } else if (cl) {
      std::uint64_t n = 0;
      auto [p, ec] = std::from_chars(cl->data(), cl->data() + cl->size(), n);
      // The whole value must be one number that fits: "12abc" and "5, 5" are both refused. The
      // head is already accepted by then, so the caller gets it and meets the error when reading
      // the body.
      if (ec != std::errc() || p != cl->data() + cl->size()) {
        fail_with(HttpErrorKind::Failed, "Invalid Content-Length: value", "Weird server reply");
        return true;
      }
      framing = Framing::Length;
      left = n;
      total = n;
      // Must end here: `take_body` does nothing without input, and no input will come for an empty
      // body.
      if (n == 0) finish();
    } else {
      framing = Framing::Close;
    }
    return true;
  }

  void bad_chunk(std::string_view why) {
    fail_with(HttpErrorKind::Failed, fmt::format("{} in chunked-encoding", why), "Failure when receiving data from the peer");
  }

  void weird() { fail_with(HttpErrorKind::Failed, "Received HTTP/0.9 when not allowed", "Weird server reply"); }

  bool deliver(std::string_view data) {
    received += data.size();
    // A body of exactly the limit passes. The data that goes over it is dropped, while pieces
    // queued earlier can still be read.
    if (req.max_body_bytes && received > *req.max_body_bytes) {
      error = HttpError{HttpErrorKind::Failed, "response body exceeds " + std::to_string(*req.max_body_bytes) + " bytes"};
      phase = Phase::Done;
      sock.reset();
      return false;
    }
    if (!data.empty()) pieces.emplace_back(data);
    return true;
  }

  // True when it made progress with what has arrived.
  bool take_body() {
    if (in.empty()) return false;
    switch (framing) {
      case Framing::None: return false;
      case Framing::Close: {
        std::string data = std::move(in);
        // A moved-from string may hold anything, so it is emptied explicitly.
        in.clear();
        deliver(data);
        return true;
      }
      case Framing::Length: {
        // Bytes beyond the announced length stay in `in`, where they keep `finish` from pooling
        // the connection.
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, in.size()));
        if (deliver(std::string_view(in).substr(0, n))) {
          left -= n;
          in.erase(0, n);
          if (left == 0) finish();
        }
        return true;
      }
      case Framing::Chunked: return take_chunk();
    }
    return false;
  }

  // Works through one line or one run of data per call. For "5\r\nhello\r\n0\r\n\r\n" it reads
  // size 5, delivers hello, takes the empty line after the data, reads size 0 and ends at the
  // empty trailer line. Data is delivered as it arrives, without waiting for the whole chunk.
  bool take_chunk() {
    if (chunk == Chunk::Data) {
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, in.size()));
      if (!deliver(std::string_view(in).substr(0, n))) return true;
      left -= n;
      in.erase(0, n);
      if (left == 0) chunk = Chunk::DataEnd;
      return true;
    }
    const auto nl = in.find('\n');
    if (nl == std::string::npos) {
      // Bounds a size or trailer line that never ends.
      if (in.size() > kMaxHeadBytes) bad_chunk("Illegal or missing hexadecimal sequence");
      return phase == Phase::Done;
    }
    std::string_view line = std::string_view(in).substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (chunk == Chunk::DataEnd) {
      if (!line.empty()) {
        bad_chunk("Malformed encoding found");
        return true;
      }
      chunk = Chunk::Size;
    } else if (chunk == Chunk::Size) {
      std::uint64_t n = 0;
      // Hexadecimal, and parsing stops at the first other character, so an extension is ignored:
      // "1a;x=y" is 26. A size too large for 64 bits is an error.
      auto [p, ec] = std::from_chars(line.data(), line.data() + line.size(), n, 16);
      if (ec != std::errc() || p == line.data()) {
        bad_chunk("Illegal or missing hexadecimal sequence");
        return true;
      }
      if (n == 0) {
        chunk = Chunk::Trailer;
      } else {
        left = n;
        chunk = Chunk::Data;
      }
    } else if (line.empty()) {
      in.erase(0, nl + 1);
      finish();
      return true;
    }
    // Trailer fields come through here as well and are dropped.
    in.erase(0, nl + 1);
    return true;
  }

  // A followed redirect: 301, 302 and 303 go on as GET without the body, 307 and 308 as
  // they were; no credential goes to another origin.
  void follow(std::string to) {
    // With a limit of 10, ten redirects are followed and the eleventh fails.
    if (redirects >= max_redirects) {
      fail_with(HttpErrorKind::Failed, fmt::format("Maximum ({}) redirects followed", max_redirects),
                "Number of redirects hit maximum amount");
      return;
    }
    ++redirects;
    HttpRequest next = std::move(req);
    if ((head.status == 301 || head.status == 302 || head.status == 303) && next.method == "POST") {
      next.method = "GET";
      // `eligible` accepts a GET only without a body, so a body left here would send the hop to
      // `forward`.
      next.body.clear();
    }
    // Compared while `next.url` still holds the old address; it is replaced just below.
    if (!same_origin(next.url, to))
      std::erase_if(next.headers, [](const HttpHeader& h) {
        return ascii_iequals(h.name, "authorization") || ascii_iequals(h.name, "cookie");
      });
    next.url = std::move(to);
    // The redirect's own body has not been read, so this connection cannot be used again.
    sock.reset();
    if (auto parts = split_url(next.url); parts && eligible(next, next.body, *parts)) {
      req = std::move(next);
      url = std::move(*parts);
      begin_hop();
      return;
    }
    // Hops already taken count against the limit: after 3 of 10 the new transfer may follow 7.
    next.max_redirects = max_redirects - redirects;
    forwarded = forward(std::move(next));
    phase = Phase::Done;
  }

  // Timeout here is only the caller's `limit` running out, and the transfer can be waited on
  // again. The request's own deadline and the connect limit set `error` and come back as Ready.
  enum class Wait { Ready, Timeout, Cancelled };

  // Runs `step` and sleeps between its rounds until `ready` holds. `ready` must be true in phase
  // Done, since nothing changes after that and the loop would not end.
  template <class Pred>
  Wait pump(std::optional<milliseconds> limit, const CancelToken& token, Pred ready) {
    std::optional<Clock::time_point> until;
    if (limit) until = Clock::now() + *limit;
    // The callback holds only a weak reference, so one that runs after the transfer is gone finds
    // nothing to ring.
    std::weak_ptr<Wake> weak = wake;
    auto reg = token.on_cancel([weak] {
      if (auto w = weak.lock()) w->ring();
    });
    for (;;) {
      if (token.cancelled()) return Wait::Cancelled;
      const short events = step();
      // Asked before the time limits, so a result that is already there wins over a limit that has
      // just passed.
      if (ready()) return Wait::Ready;
      const auto now = Clock::now();
      if (deadline && now >= *deadline) {
        fail_timed_out();
        continue;
      }
      if (connecting && connect_limit && now - connect_started >= *connect_limit) {
        fail_with(HttpErrorKind::Timeout,
                  fmt::format("Connection timed out after {} milliseconds", elapsed_ms(connect_started)),
                  "Timeout was reached");
        continue;
      }
      if (until && now >= *until) return Wait::Timeout;
      auto wait = milliseconds(1000);
      // Rounded up: with 0.4 ms left, rounding down would make the wait 0 and the loop would spin
      // until the limit.
      auto bound = [&](Clock::time_point t) { wait = std::min(wait, std::chrono::ceil<milliseconds>(t - now)); };
      if (until) bound(*until);
      if (deadline) bound(*deadline);
      if (connecting && connect_limit) bound(connect_started + *connect_limit);
      pollfd fds[2] = {{sock.fd, events, 0}, {wake->fd, POLLIN, 0}};
      if (::poll(fds, 2, static_cast<int>(std::max<long long>(wait.count(), 0))) > 0 && (fds[1].revents & POLLIN))
        wake->drain();
    }
  }
};

Transfer::Transfer(std::unique_ptr<State> state) : s_(std::move(state)) {}
// Defined here, where `State` is complete, as the owning pointer needs to delete it.
Transfer::~Transfer() = default;

HttpResult<HttpHead> Transfer::wait_headers(std::optional<milliseconds> limit, const CancelToken& token) {
  auto& s = *s_;
  if (!s.forwarded) {
    auto w = s.pump(limit, token, [&] { return s.head_done || s.phase == State::Phase::Done; });
    if (w == State::Wait::Cancelled) return fail_cancelled();
    if (w == State::Wait::Timeout)
      return std::unexpected(HttpError{HttpErrorKind::Timeout, "timed out waiting for response headers"});
    // Checked again because a redirect met during the wait may have set it.
    if (!s.forwarded) {
      // Done without a head and without a forwarded transfer is reached only through a failure, so
      // `error` is set.
      if (!s.head_done) return std::unexpected(*s.error);
      return s.head;
    }
  }
  return s.forwarded->wait_headers(limit, token);
}

BodyPiece Transfer::next(milliseconds limit, const CancelToken& token) {
  auto& s = *s_;
  if (!s.forwarded) {
    auto w = s.pump(limit, token, [&] { return !s.pieces.empty() || s.phase == State::Phase::Done; });
    if (w == State::Wait::Cancelled) return {BodyPiece::Cancelled, {}, {}};
    if (w == State::Wait::Timeout) return {BodyPiece::Timeout, {}, {}};
    if (!s.forwarded) {
      // Queued data goes out before an error or the end, as the phase may be Done while pieces
      // still wait.
      if (!s.pieces.empty()) {
        BodyPiece p{BodyPiece::Data, std::move(s.pieces.front()), {}};
        s.pieces.pop_front();
        return p;
      }
      if (s.error && !s.error_reported) {
        s.error_reported = true;
        return {BodyPiece::Error, {}, s.error->message};
      }
      return {BodyPiece::End, {}, {}};
    }
  }
  return s.forwarded->next(limit, token);
}

// An Error piece carries only text, so this tells a passed deadline from other failures.
HttpErrorKind Transfer::error_kind() const {
  return s_->error ? s_->error->kind : HttpErrorKind::Failed;
}

std::optional<std::string> Transfer::redirect_url() const {
  if (s_->forwarded) return s_->forwarded->redirect_url();
  return s_->location;
}

// On null, `body` is untouched and still the caller's to send another way; on success it has been
// moved out.
std::unique_ptr<Transfer> start(const HttpRequest& req, std::string& body, const HttpClientOptions& options,
                                Transfer::Forward forward) {
  auto url = split_url(req.url);
  if (!url || !eligible(req, body, *url)) return nullptr;
  auto s = std::make_unique<Transfer::State>();
  // Every field but the body, which the caller hands over.
  s->req.method = req.method;
  // `multipart` and `https_only` keep their defaults, as `eligible` turns down a request that sets
  // either.
  s->req.url = req.url;
  s->req.headers = req.headers;
  s->req.timeout = req.timeout;
  s->req.connect_timeout = req.connect_timeout;
  s->req.max_redirects = req.max_redirects;
  s->req.max_body_bytes = req.max_body_bytes;
  s->req.verify_peer = req.verify_peer;
  s->req.verify_host = req.verify_host;
  s->req.plain_error_text = req.plain_error_text;
  s->req.body = std::move(body);
  s->url = std::move(*url);
  s->forward = std::move(forward);
  s->connect_limit = req.connect_timeout ? req.connect_timeout : options.connect_timeout;
  // A timeout of zero is raised to 1 ms, so it still sets a deadline; only a missing one means no
  // limit.
  if (auto t = req.timeout ? req.timeout : options.timeout) s->deadline = s->started + std::max(*t, milliseconds(1));
  s->pool_idle = options.pool_idle;
  s->max_redirects = req.max_redirects.value_or(kDefaultRedirects);
  // An unset optional compares unequal to 0, so a request that says nothing follows redirects.
  s->follows = req.max_redirects != 0;
  // Comes last, as it builds the addresses and the head from the `req` and `url` set above.
  s->begin_hop();
  return std::make_unique<Transfer>(std::move(s));
}

}  // namespace varnel::platform::plain_http
