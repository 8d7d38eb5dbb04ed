/*
 * Runs JSON-RPC over a child's stdin and stdout, with one reader thread and callers on other
 * threads. A request registers a slot under mu_, writes its frame under write_mu_, then sleeps on
 * cv_ until the reader files the reply, the stream ends or a limit is reached. The reader counts
 * what it reads in seq_, the measure for the `within` bound. Answers to the child go through
 * outbox_ and are written by whichever thread holds write_mu_. Where both locks are needed,
 * write_mu_ comes first, so a thread holding mu_ must not wait for write_mu_.
 */
#include "platform/rpc_peer.hpp"

#include "platform/process_stop.hpp"
#include "core/json_depth.hpp"

namespace varnel::platform {

using namespace std::chrono_literals;

std::string request_body(std::uint64_t id, std::string_view method, const json& params) {
  return json{{"id", id}, {"jsonrpc", "2.0"}, {"method", method}, {"params", params}}.dump();
}

std::string notification_body(std::string_view method, const json& params) {
  return json{{"jsonrpc", "2.0"}, {"method", method}, {"params", params}}.dump();
}

std::string result_body(const json& id, const json& result) {
  return json{{"id", id}, {"jsonrpc", "2.0"}, {"result", result}}.dump();
}

std::string error_body(const json& id, int code, std::string_view message) {
  return json{{"error", {{"code", code}, {"message", message}}}, {"id", id}, {"jsonrpc", "2.0"}}.dump();
}

RpcFraming line_framing() {
  RpcFraming f;
  // A compact dump escapes line feeds inside strings, so the one added here is the only one in the
  // frame.
  f.wrap = [](std::string_view body) {
    std::string out(body);
    out += '\n';
    return out;
  };
  f.reader = [](RpcFill fill) -> std::function<RpcRead()> {
    struct State {
      RpcFill fill;
      std::string buf;
      std::size_t pos = 0;
    };
    // Shared, so the buffer outlives this call and copies of the returned function go on from the
    // same position.
    auto s = std::make_shared<State>();
    s->fill = std::move(fill);
    s->buf.reserve(8192);
    return [s]() -> RpcRead {
      for (;;) {
        auto nl = s->buf.find('\n', s->pos);
        if (nl != std::string::npos) {
          std::string_view line(s->buf.data() + s->pos, nl - s->pos);
          if (line.ends_with('\r')) line.remove_suffix(1);
          json msg = parse_json(line, false);
          // Moved on before the check below, so a bad line is skipped and not parsed again.
          s->pos = nl + 1;
          if (msg.is_discarded()) return {RpcRead::Kind::unreadable, {}, {}};
          return {RpcRead::Kind::message, std::move(msg), {}};
        }
        // Read lines are dropped only when more input is needed. With {"id":1}, a line feed and
        // {"id in the buffer, the first call sets pos to 9; the next finds no line feed, erases 9
        // bytes and fills up the rest.
        s->buf.erase(0, s->pos);
        s->pos = 0;
        std::string error;
        if (!s->fill(s->buf, error)) return {RpcRead::Kind::end, {}, std::move(error)};
      }
    };
  };
  return f;
}

RpcPeer::RpcPeer(Child child, RpcFraming framing, RpcHandlers handlers, std::chrono::milliseconds stop_grace)
    : child_(std::move(child)),
      framing_(std::move(framing)),
      handlers_(std::move(handlers)),
      stop_grace_(stop_grace),
      reader_token_(CancelToken()) {
  // Started last, when the members that read_loop uses are built. Handlers may run before the
  // constructor has returned.
  reader_ = std::thread([this] { read_loop(); });
}

RpcPeer::~RpcPeer() { stop(); }

RpcSent RpcPeer::send(const std::string& body, std::chrono::milliseconds write_limit) {
  RpcSent out;
  {
    std::lock_guard g(write_mu_);
    // Taken before the write, to tell an input that was already closed from a write that failed on
    // an open one.
    const bool open = static_cast<bool>(child_.stdin_pipe());
    // One write for the whole frame: a reader of the child never sees half of one.
    if (auto st = child_.write_stdin(framing_.wrap(body), reader_token_, write_limit); !st)
      out = {open ? RpcSent::Kind::failed : RpcSent::Kind::no_input, st.error()};
    drain_outbox_locked();
  }
  // An answer queued after the drain's last look, but before write_mu_ was released, found the
  // lock busy in flush_outbox. Without this second look it would lie there until the next send.
  bool queued;
  {
    std::lock_guard g(mu_);
    queued = !outbox_.empty();
  }
  if (queued) flush_outbox();
  return out;
}

RpcReply RpcPeer::request(std::string_view method, const json& params, std::chrono::milliseconds limit,
                          const CancelToken& token, std::optional<std::uint64_t> within,
                          std::chrono::milliseconds write_limit) {
  const std::uint64_t id = next_id_.fetch_add(1);
  std::uint64_t start;
  {
    std::lock_guard g(mu_);
    start = seq_;
    // The slot must exist before the frame goes out, as the reader may see the reply before send
    // returns.
    pending_[id].start = start;
  }
  if (auto sent = send(request_body(id, method, params), write_limit); !sent) {
    std::lock_guard g(mu_);
    pending_.erase(id);
    return {sent.kind == RpcSent::Kind::no_input ? RpcReply::Kind::no_input : RpcReply::Kind::send_failed,
            {},
            std::move(sent.error)};
  }
  std::unique_lock lk(mu_);
  const bool done = token.wait_for(lk, cv_, limit, [&] {
    // Looked up by id, since mu_ is released during the wait. With a start of 5 and a bound of 3,
    // the wait ends once message 8 is read.
    auto it = pending_.find(id);
    return (it != pending_.end() && it->second.reply) || ended_ || (within && seq_ - start >= *within);
  });
  auto it = pending_.find(id);
  std::optional<json> reply;
  // The reader may have run ahead of this wait: a reply past the bound counts as not found.
  if (it != pending_.end() && it->second.reply && (!within || it->second.at - start <= *within))
    reply = std::move(it->second.reply);
  pending_.erase(id);
  if (reply) return {RpcReply::Kind::reply, std::move(*reply), {}};
  if (!done) return {token.cancelled() ? RpcReply::Kind::cancelled : RpcReply::Kind::timed_out, {}, {}};
  if (ended_) return {RpcReply::Kind::ended, {}, end_error_};
  return {RpcReply::Kind::unanswered, {}, {}};
}

RpcSent RpcPeer::notify(std::string_view method, const json& params, std::chrono::milliseconds write_limit) {
  return send(notification_body(method, params), write_limit);
}

void RpcPeer::read_loop() {
  const int fd = child_.stdout_pipe().get();
  auto next = framing_.reader([this, fd](std::string& buf, std::string& error) {
    for (;;) {
      auto r = read_some(fd, buf, std::chrono::hours(24), reader_token_);
      if (r == ReadOutcome::data) return true;
      // A silent child is no error; the wait simply starts again. Outcomes other than data, a
      // timeout or a failure end the stream with an empty error.
      if (r == ReadOutcome::timed_out) continue;
      if (r == ReadOutcome::failed) error = "Read failed";
      return false;
    }
  });
  for (;;) {
    auto r = next();
    if (r.kind == RpcRead::Kind::message) {
      handle(std::move(r.message));
      continue;
    }
    std::lock_guard g(mu_);
    if (r.kind == RpcRead::Kind::unreadable) {
      // One bad message; a dead stream ends the reader.
      ++seq_;
      cv_.notify_all();
      continue;
    }
    ended_ = true;
    end_error_ = std::move(r.error);
    cv_.notify_all();
    return;
  }
}

void RpcPeer::handle(json msg) {
  const bool has_method = msg.is_object() && msg.contains("method");
  const bool has_id = msg.is_object() && msg.contains("id");
  if (has_method && has_id) {
    // Every request of the child is answered, so none of them waits on us.
    auto result = handlers_.answer ? handlers_.answer(msg) : std::nullopt;
    queue_answer(
        framing_.wrap(result ? result_body(msg["id"], *result) : error_body(msg["id"], -32601, "Method not found")));
  }
  std::lock_guard g(mu_);
  // Raised before the message is filed, so the first message has place 1.
  ++seq_;
  // Our own ids are positive integers, so a string id never matches a slot. A second reply to the
  // same id is ignored.
  if (has_id && !has_method && msg["id"].is_number_integer()) {
    auto id = msg["id"].get<std::int64_t>();
    if (id >= 0) {
      auto it = pending_.find(static_cast<std::uint64_t>(id));
      if (it != pending_.end() && !it->second.reply) {
        it->second.reply = std::move(msg);
        it->second.at = seq_;
      }
    }
  } else if (has_method && !has_id && handlers_.notification) {
    // mu_ is held here and is not recursive: a handler that calls request, notify or lock() would
    // deadlock.
    handlers_.notification(msg, seq_);
  }
  cv_.notify_all();
}

// Answers are written from the reader thread, which must never wait behind a request
// write that is itself waiting for the child to read: a busy writer sends them for it.
void RpcPeer::queue_answer(std::string framed) {
  {
    std::lock_guard g(mu_);
    outbox_.push_back(std::move(framed));
  }
  flush_outbox();
}

void RpcPeer::flush_outbox() {
  // If the lock is busy, a send that holds it picks the answer up, in its drain or in the check
  // after it.
  std::unique_lock w(write_mu_, std::try_to_lock);
  if (w) drain_outbox_locked();
}

void RpcPeer::drain_outbox_locked() {
  for (;;) {
    std::vector<std::string> out;
    {
      std::lock_guard g(mu_);
      // Taken out under mu_ but written without it, so the reader and the waiters are not held up
      // by a slow pipe. The loop looks again for answers queued during the writes.
      out.swap(outbox_);
    }
    // Once the input is closed, the batch just taken is dropped.
    if (out.empty() || !child_.stdin_pipe()) return;
    for (const auto& f : out) (void)child_.write_stdin(f, reader_token_, 5s);
  }
}

void RpcPeer::close_input() {
  std::lock_guard w(write_mu_);
  child_.close_stdin();
  // Only the first close sets the time. With a grace of 2 s, a stop() 1.5 s after the close leaves
  // the child 0.5 s.
  if (!input_closed_) input_closed_ = std::chrono::steady_clock::now();
}

void RpcPeer::stop() {
  std::chrono::steady_clock::time_point from;
  {
    std::lock_guard w(write_mu_);
    from = input_closed_.value_or(std::chrono::steady_clock::now());
  }
  stop(from + stop_grace_);
}

void RpcPeer::stop(std::chrono::steady_clock::time_point deadline) {
  {
    std::lock_guard g(mu_);
    // Only the first call does the work; a later one returns at once, even while the first is
    // still waiting, and its deadline is ignored.
    if (stopped_) return;
    stopped_ = true;
  }
  // Called without mu_, which the reader needs to record the end of the stream before it can
  // finish.
  stop_served_child(child_, write_mu_, deadline, reader_token_, reader_);
}

}  // namespace varnel::platform
