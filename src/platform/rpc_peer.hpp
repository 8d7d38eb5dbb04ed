// RpcPeer: a JSON-RPC 2.0 peer over a child's pipes (a language server, an MCP server).
// It owns the child and the one reader thread that hands each reply to the request
// waiting for it, answers the child's own requests and passes on its notifications. How
// a message is carried on the pipes is the framing the owner gives. Requests may come
// from any thread; stop() ends the child and joins the reader, and the destructor calls it.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "platform/process.hpp"
#include "platform/runtime.hpp"

namespace varnel::platform {

// The JSON-RPC bodies (keys in order, compact).
std::string request_body(std::uint64_t id, std::string_view method, const json& params);
std::string notification_body(std::string_view method, const json& params);
std::string result_body(const json& id, const json& result);
std::string error_body(const json& id, int code, std::string_view message);

// One read off the child's output: a message, a message that is not JSON (skipped, but
// counted), or the end of the stream with the reason (empty at a clean end).
struct RpcRead {
  enum class Kind { message, unreadable, end };
  Kind kind = Kind::end;
  json message;
  std::string error;
};
// Appends what is available to `buf`; false at the end of the stream or on a failure
// (its text in `error`).
using RpcFill = std::function<bool(std::string& buf, std::string& error)>;
struct RpcFraming {
  std::function<std::string(std::string_view body)> wrap;  // the bytes that carry one body
  std::function<std::function<RpcRead()>(RpcFill fill)> reader;
};
// One compact JSON text per line; a carriage return before the line feed is dropped.
RpcFraming line_framing();

struct RpcHandlers {
  // The result of one of the child's requests; none: "Method not found". On the reader thread.
  std::function<std::optional<json>(const json& request)> answer;
  // One of the child's notifications with its place in the stream, under the peer's lock.
  std::function<void(const json& notification, std::uint64_t seq)> notification;
};

// How a request ended.
struct RpcReply {
  enum class Kind {
    reply,        // `message` is the whole reply
    no_input,     // the child's input was already closed; `error` is the write's text
    send_failed,  // `error` is the write's text
    ended,        // the output ended first; `error` is why
    unanswered,   // the bound of messages passed without the reply
    cancelled,
    timed_out,
  };
  Kind kind = Kind::timed_out;
  json message;
  std::string error;
};

// How a write to the child went.
struct RpcSent {
  enum class Kind { sent, no_input, failed };
  Kind kind = Kind::sent;
  std::string error;
  explicit operator bool() const { return kind == Kind::sent; }
};

class RpcPeer {
 public:
  RpcPeer(Child child, RpcFraming framing, RpcHandlers handlers, std::chrono::milliseconds stop_grace);
  ~RpcPeer();
  RpcPeer(const RpcPeer&) = delete;
  RpcPeer& operator=(const RpcPeer&) = delete;

  pid_t pid() const { return child_.pid(); }
  Child& child() { return child_; }

  static constexpr std::chrono::milliseconds kWriteLimit{30'000};

  // Sends a request (ids count from 1) and waits for its reply until `limit` passes, the
  // token is cancelled, the output ends or, with a bound, `within` more messages are read
  // (a reply later than that counts as none). The slot is gone either way, so a late
  // reply is dropped. A write still waiting on a full pipe after `write_limit` fails; the
  // frame may then be cut, so the child's input is no longer to be trusted.
  RpcReply request(std::string_view method, const json& params, std::chrono::milliseconds limit,
                   const CancelToken& token, std::optional<std::uint64_t> within = std::nullopt,
                   std::chrono::milliseconds write_limit = kWriteLimit);
  RpcSent notify(std::string_view method, const json& params, std::chrono::milliseconds write_limit = kWriteLimit);

  // The peer's lock: the notification handler runs under it, so what it shares with a
  // waiter needs no lock of its own. The accessors below take it held.
  std::unique_lock<std::mutex> lock() const { return std::unique_lock(mu_); }
  std::uint64_t messages_read(const std::unique_lock<std::mutex>&) const { return seq_; }
  bool ended(const std::unique_lock<std::mutex>&) const { return ended_; }
  const std::string& end_error(const std::unique_lock<std::mutex>&) const { return end_error_; }
  // Waits under `lk` until `pred` holds (asked again after every message) or `limit`
  // passes or the token is cancelled; returns pred().
  template <class Pred>
  bool wait(std::unique_lock<std::mutex>& lk, std::chrono::milliseconds limit, const CancelToken& token, Pred pred) {
    return token.wait_for(lk, cv_, limit, pred);
  }

  // Closes the input, waits until `deadline` for the child to go, then stops its group.
  void close_input();
  void stop(std::chrono::steady_clock::time_point deadline);
  // The deadline is the stop grace after the input's close: from close_input() when it
  // came first (so peers closed together share one grace), else from now.
  void stop();

 private:
  void read_loop();
  void handle(json msg);
  RpcSent send(const std::string& body, std::chrono::milliseconds write_limit);
  void queue_answer(std::string framed);
  void flush_outbox();
  void drain_outbox_locked();

  Child child_;
  RpcFraming framing_;
  RpcHandlers handlers_;
  std::chrono::milliseconds stop_grace_;
  std::optional<std::chrono::steady_clock::time_point> input_closed_;  // under write_mu_
  std::atomic<std::uint64_t> next_id_{1};
  std::mutex write_mu_;
  CancelToken reader_token_;

  mutable std::mutex mu_;  // guards what follows; the reader notifies cv_
  std::condition_variable cv_;
  std::uint64_t seq_ = 0;  // messages read so far
  bool ended_ = false;
  std::string end_error_;
  struct Slot {
    std::uint64_t start = 0;  // messages read when the request was sent
    std::optional<json> reply;
    std::uint64_t at = 0;  // the reply's place in the stream
  };
  std::map<std::uint64_t, Slot> pending_;
  std::vector<std::string> outbox_;  // answers to the child's requests, framed
  bool stopped_ = false;
  std::thread reader_;
};

}  // namespace varnel::platform
