/*
 * Keeps the relay's shared state and passes outgoing frames to its queue. start opens the queue,
 * then registers the forwarders, then spawns the link; frames sent before the opening are dropped,
 * so that order matters. The pending bind, the expiry token, the sync flags and the kept
 * subscriptions each have their own locking, so work on one does not hold up another.
 */
#include "relay/service.hpp"

#include <fmt/format.h>

#include "core/log.hpp"
#include "platform/runtime.hpp"
#include "relay/forwarders.hpp"
#include "relay/link.hpp"
#include "relay/phone_replies.hpp"

namespace varnel::relay {

RelayService::RelayService(RelayApp app, Timeouts limits) : app_(std::move(app)), limits_(limits) {}

// The exchange tests and sets in one step, so of two racing callers just one gets true.
bool RelayService::open_queue() { return !open_.exchange(true, std::memory_order_acq_rel); }

void RelayService::send(json frame) const {
  if (open_.load(std::memory_order_acquire)) queue_->push(RelayCommand{std::move(frame)});
}

void RelayService::request_reconnect() const {
  if (open_.load(std::memory_order_acquire)) queue_->push(RelayCommand::reconnect());
}

void RelayService::start(PhoneFrameHandler handler) {
  if (!open_queue()) {
    log::error("[VR-Relay] \u26a0\ufe0f Relay sender already initialized!");
    return;
  }
  register_phone_forwarders(*this, limits_);
  // The captured self keeps the service alive while the link runs. shared_from_this throws if no
  // shared_ptr owns the object.
  platform::background_tasks().spawn(
      "relay-link", [self = shared_from_this(), handler = std::move(handler)](const platform::CancelToken& tok) {
        relay_link(*self, handler, self->limits_, tok);
      });
}

void RelayService::set_pending_bind(PendingBind p) {
  std::lock_guard lk(pending_mu_);
  pending_ = std::move(p);
}

std::optional<PendingBind> RelayService::take_pending_bind() {
  std::lock_guard lk(pending_mu_);
  auto p = std::move(pending_);
  // Moving out of an optional leaves it engaged, so without the reset a second take would return
  // an emptied request.
  pending_.reset();
  return p;
}

void RelayService::clear_pending_bind() {
  std::lock_guard lk(pending_mu_);
  pending_.reset();
}

platform::CancelToken RelayService::next_bind_expiry() {
  std::lock_guard lk(expiry_mu_);
  expiry_.cancel();
  // A child of the background tasks' own, so the shutdown still ends it.
  expiry_ = platform::background_tasks().token().child();
  return expiry_;
}

void RelayService::end_bind_expiry() {
  std::lock_guard lk(expiry_mu_);
  expiry_.cancel();
}

// Three calls during one wait return true, false and false; end_sync_wait then reports them once,
// as a single true.
bool RelayService::mark_sync_wanted() {
  {
    std::lock_guard lk(dirty_mu_);
    dirty_ = true;
  }
  std::lock_guard lk(scheduled_mu_);
  if (scheduled_) return false;
  scheduled_ = true;
  return true;
}

bool RelayService::end_sync_wait() {
  bool dirty;
  {
    std::lock_guard lk(dirty_mu_);
    dirty = dirty_;
    dirty_ = false;
  }
  std::lock_guard lk(scheduled_mu_);
  scheduled_ = false;
  return dirty;
}

void RelayService::keep(std::shared_ptr<void> subscription) {
  std::lock_guard lk(kept_mu_);
  kept_.push_back(std::move(subscription));
}

// The counter is shared by all kinds: "relay-a-1" may be followed by "relay-b-2".
std::string RelayService::worker_name(std::string_view kind) { return fmt::format("relay-{}-{}", kind, ++worker_seq_); }

void send_bind_rejected(const RelayService& s, const std::string& reason) {
  s.send(frame_json(BindRejectedFrame{.reason = reason}));
}

void send_file_content(const RelayService& s, const std::string& task_id, const std::string& path,
                       const std::string& kind, const std::string& content, const std::string& note) {
  s.send(
      frame_json(FileContentFrame{.task_id = task_id, .path = path, .kind = kind, .content = content, .note = note}));
}

}  // namespace varnel::relay
