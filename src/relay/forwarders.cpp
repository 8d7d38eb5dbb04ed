#include "relay/forwarders.hpp"

#include <mutex>
#include <vector>

#include "platform/event_catalogue.hpp"
#include "platform/events.hpp"
#include "platform/runtime.hpp"
#include "relay/app_access.hpp"
#include "relay/binding_state.hpp"
#include "relay/outbound.hpp"
#include "relay/snapshot.hpp"

namespace varnel::relay {

namespace {

// The two flags of the coalescing, each behind its own lock; never both held.
struct Flags {
  std::mutex dirty_mu, scheduled_mu;
  bool dirty = false, scheduled = false;
};
Flags& flags() {
  static auto* f = new Flags();
  return *f;
}

bool bound(const RelayApp& app) {
  const auto* db = relay_db(app);
  return db && is_phone_bound(*db);
}

}  // namespace

void spawn_relay_worker(const RelayApp& app, const Timeouts& t) {
  auto& f = flags();
  {
    std::lock_guard lk(f.dirty_mu);
    f.dirty = true;
  }
  {
    std::lock_guard lk(f.scheduled_mu);
    if (f.scheduled) return;
    f.scheduled = true;
  }
  // In the background group, so shutdown cuts its sleep and joins it.
  platform::background_tasks().spawn("relay-sync", [app, wait = t.coalesce](const platform::CancelToken& tok) {
    auto& f = flags();
    const bool slept = platform::sleep_for(wait, tok);
    bool dirty;
    {
      std::lock_guard lk(f.dirty_mu);
      dirty = f.dirty;
      f.dirty = false;
    }
    {
      std::lock_guard lk(f.scheduled_mu);
      f.scheduled = false;
    }
    if (!slept || !dirty || !bound(app)) return;
    if (auto frame = relay_handle_request(app)) relay_send(std::move(*frame));
  });
}

void relay_forward_chat_stream(const RelayApp& app, const json& payload) {
  if (!bound(app)) return;
  relay_send(json{{"type", "chat-stream"}, {"data", payload}});
}

void register_phone_forwarders(const RelayApp& app, const Timeouts& t) {
  auto* bus = relay_events(app);
  if (!bus) return;
  static auto* kept = new std::vector<std::shared_ptr<void>>();
  namespace ev = platform::events;
  kept->push_back(bus->subscribe([app, t](const std::string& name, const ojson& payload) {
    if (name == ev::kTaskUpdate || name == ev::kLearningReference || name == "decision-point" ||
        name == ev::kDecisionResolved) {
      spawn_relay_worker(app, t);
    } else if (name == ev::kChatStream) {
      // The payload as text and back: the phone's frames keep their keys in order.
      relay_forward_chat_stream(app, json::parse(payload.dump()));
    }
  }));
}

}  // namespace varnel::relay
