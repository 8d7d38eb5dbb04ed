#include "relay/forwarders.hpp"

#include "platform/event_catalogue.hpp"
#include "platform/events.hpp"
#include "platform/runtime.hpp"
#include "relay/app_access.hpp"
#include "relay/binding_state.hpp"
#include "relay/phone_replies.hpp"
#include "relay/service.hpp"
#include "relay/snapshot.hpp"

namespace varnel::relay {

namespace {

bool bound(const RelayService& s) {
  const auto* db = relay_db(s.app());
  return db && is_phone_bound(*db);
}

}  // namespace

void spawn_relay_worker(RelayService& s, const Timeouts& t) {
  if (!s.mark_sync_wanted()) return;
  // In the background group, so shutdown cuts its sleep and joins it.
  platform::background_tasks().spawn(
      "relay-sync", [self = s.shared_from_this(), wait = t.coalesce](const platform::CancelToken& tok) {
        const bool slept = platform::sleep_for(wait, tok);
        const bool dirty = self->end_sync_wait();
        if (!slept || !dirty || !bound(*self)) return;
        if (auto frame = relay_handle_request(*self)) self->send(std::move(*frame));
      });
}

void relay_forward_chat_stream(const RelayService& s, const json& payload) {
  if (!bound(s)) return;
  s.send(frame_json(ChatStreamFrame{.data = payload}));
}

void register_phone_forwarders(RelayService& s, const Timeouts& t) {
  auto* bus = relay_events(s.app());
  if (!bus) return;
  namespace ev = platform::events;
  // Weak: the service keeps the subscription, not the other way round.
  s.keep(bus->subscribe([weak = s.weak_from_this(), t](const std::string& name, const ojson& payload) {
    auto self = weak.lock();
    if (!self) return;
    if (name == ev::kTaskUpdate || name == ev::kLearningReference || name == "decision-point" ||
        name == ev::kDecisionResolved) {
      spawn_relay_worker(*self, t);
    } else if (name == ev::kChatStream) {
      // The payload as text and back: the phone's frames keep their keys in order.
      relay_forward_chat_stream(*self, json::parse(payload.dump()));
    }
  }));
}

}  // namespace varnel::relay
