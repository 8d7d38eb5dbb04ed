// Private to platform/shell: the bridge's shared core (I/O contexts, token, checks,
// event clients, pending replies) and the session types. Sessions reach the core by
// reference; the core outlives them because teardown joins the I/O threads, releases
// every pending reply and only then destroys the contexts.
#pragma once
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/events.hpp"
#include "platform/shell/bridge.hpp"
#include "platform/shell/windows.hpp"

namespace varnel::platform::shell {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

class HttpSession;
class EventClient;

inline std::string_view sv(beast::string_view s) { return {s.data(), s.size()}; }

// Holds a session while its command runs elsewhere; teardown empties it so a reply
// that arrives late finds nothing to write to.
struct ReplySlot {
  std::mutex mu;
  std::shared_ptr<HttpSession> session;
};

enum class Refusal { None, BadRequest, Forbidden, Unauthorized };

// One open connection counted against the cap; the count drops when the last holder
// (the HTTP session, then the event socket it became) goes.
using ConnectionLease = std::shared_ptr<void>;

struct Bridge::Core {
  Core(BridgeOptions o, CommandHandler h, EventBus& e, WindowRegistry& w);

  Refusal check(const http::request_header<>& h) const;

  void add_client(const std::shared_ptr<EventClient>& c);
  void remove_client(const EventClient* c);
  void broadcast(const std::string& name, const ojson& payload);

  std::shared_ptr<ReplySlot> hold(std::shared_ptr<HttpSession> s);
  void release(ReplySlot* slot);

  void request_exit(int code);
  void teardown();

  // At the cap, makes room by closing the connection that has waited longest for a
  // request header; nothing when every open one is busy (a command, an event socket).
  ConnectionLease admit();
  // A session waiting for a header is the first to go when the cap is reached. Both on
  // the session's own loop; false from stop_waiting when it has been picked to close.
  void start_waiting(const std::shared_ptr<HttpSession>& s);
  bool stop_waiting(HttpSession& s);
  bool close_longest_waiting();

  BridgeOptions opt;
  CommandHandler handler;
  EventBus& events;
  WindowRegistry& windows;
  std::string token;
  std::uint16_t port = 0;
  std::string own_origin;
  std::vector<std::string> allowed_hosts;

  // Before the contexts: sessions destroyed with them still count down.
  std::atomic<std::size_t> connections{0};
  // Sessions waiting for a request header, longest waiting first (also before the
  // contexts: a session leaves the list when it goes).
  std::mutex waiting_mu;
  std::list<std::weak_ptr<HttpSession>> waiting;

  // One event loop per I/O thread; a connection stays on the loop it was handed at
  // accept, so its work never hops between threads. Accepting and signals run on their
  // own thread, so busy command threads never stall them. Declared in this order so the
  // accept context (whose pending accept holds a socket of an I/O loop) goes first.
  std::vector<std::unique_ptr<net::io_context>> ios;
  std::size_t next_io = 0;  // touched only on the accept thread
  net::io_context accept_io;
  std::vector<net::executor_work_guard<net::io_context::executor_type>> work;
  tcp::acceptor acceptor{accept_io};
  net::signal_set signals{accept_io};
  net::steady_timer accept_retry{accept_io};
  std::chrono::milliseconds accept_backoff{0};
  std::vector<std::thread> threads;
  std::shared_ptr<void> subscription;
  std::filesystem::path info_file;

  std::mutex clients_mu;
  std::vector<std::weak_ptr<EventClient>> clients;
  std::mutex slots_mu;
  std::unordered_map<ReplySlot*, std::weak_ptr<ReplySlot>> slots;

  std::mutex exit_mu;
  std::condition_variable exit_cv;
  std::optional<int> exit_code;
  bool stopped = false;

  void accept();
};

void start_http_session(Bridge::Core& core, tcp::socket socket, ConnectionLease lease);

}  // namespace varnel::platform::shell
