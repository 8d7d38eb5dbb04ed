// The relay as one object. src/app makes it with the services it works with (RelayApp)
// and hands it to the commands and, at start-up, to the link and the forwarders; every
// phone routine takes it.
// It owns the outbound queue (the one road to the phone), the timing limits, the pending
// bind request and the forwarders' coalescing and subscriptions.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "relay/outbound.hpp"
#include "relay/relay_app.hpp"
#include "relay/timeouts.hpp"

namespace varnel::relay {

class RelayService;
using PhoneFrameHandler = std::function<void(RelayService&, const json&)>;

// A bind request the account check let through, waiting for its bind_confirm.
struct PendingBind {
  std::string device_id, relay_token, device_name, username, user_id;
};

// Made with std::make_shared: the tasks it starts hold it until they end.
class RelayService : public std::enable_shared_from_this<RelayService> {
 public:
  explicit RelayService(RelayApp app, Timeouts limits = {});

  const RelayApp& app() const { return app_; }
  const Timeouts& limits() const { return limits_; }
  RelayQueue& queue() const { return *queue_; }

  // From here on frames are queued for the link; before it (no link will ever read them)
  // they are dropped. False when it was already open.
  bool open_queue();
  // Both never block.
  void send(json frame) const;
  void request_reconnect() const;

  // Opens the queue, subscribes the forwarders and starts the link as a background task;
  // once per service.
  void start(PhoneFrameHandler handler);

  void set_pending_bind(PendingBind p);
  std::optional<PendingBind> take_pending_bind();
  // Empties it (a window opened, ended or unbound).
  void clear_pending_bind();

  // What the open window's expiry waits on. Taking the next one ends the wait of the
  // window before; a window that ends otherwise (a bind confirmed, an unbind) ends it
  // with end_bind_expiry(), so no expiry outlives its window holding the service.
  platform::CancelToken next_bind_expiry();
  void end_bind_expiry();

  // The coalescing of snapshot requests: true when the caller is to start the one wait.
  bool mark_sync_wanted();
  // At the end of that wait: whether a request came in, which it consumes.
  bool end_sync_wait();
  // Keeps a bus subscription for the service's life.
  void keep(std::shared_ptr<void> subscription);

  // "relay-{kind}-{n}", n counting the service's workers.
  std::string worker_name(std::string_view kind);

 private:
  RelayApp app_;
  Timeouts limits_;
  std::shared_ptr<RelayQueue> queue_ = std::make_shared<RelayQueue>();
  std::atomic<bool> open_{false};
  std::mutex pending_mu_;
  std::optional<PendingBind> pending_;
  std::mutex expiry_mu_;
  platform::CancelToken expiry_ = platform::CancelToken::never();
  // The two flags of the coalescing, each behind its own lock; never both held.
  std::mutex dirty_mu_, scheduled_mu_;
  bool dirty_ = false, scheduled_ = false;
  std::mutex kept_mu_;
  std::vector<std::shared_ptr<void>> kept_;
  std::atomic<std::uint64_t> worker_seq_{0};
};

void send_bind_rejected(const RelayService& s, const std::string& reason);
void send_file_content(const RelayService& s, const std::string& task_id, const std::string& path,
                       const std::string& kind, const std::string& content, const std::string& note);

}  // namespace varnel::relay
