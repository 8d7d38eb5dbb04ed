#include "platform/events.hpp"

#include <exception>

#include "core/log.hpp"

namespace varnel::platform {

namespace {

struct Entry {
  std::recursive_mutex mu;  // held during a call; recursive so a listener can unsubscribe itself
  bool live = true;
  EventBus::Listener fn;
};

struct Pending {
  std::string name;
  ojson payload;
};

}  // namespace

struct EventBus::Shared {
  std::mutex mu;
  std::vector<std::pair<std::uint64_t, std::shared_ptr<Entry>>> slots;
  std::uint64_t next = 1;
  std::mutex emit_mu;            // keeps emission order across threads
  std::deque<Pending> pending;   // events emitted by listeners; touched only under emit_mu
};

namespace {

thread_local const EventBus::Shared* tl_emitting = nullptr;

void deliver(EventBus::Shared& sh, const std::string& name, const ojson& payload) {
  std::vector<std::shared_ptr<Entry>> entries;
  {
    std::lock_guard lk(sh.mu);
    for (auto& [id, e] : sh.slots) entries.push_back(e);
  }
  for (auto& e : entries) {
    std::lock_guard lk(e->mu);
    if (!e->live) continue;
    try {
      e->fn(name, payload);
    } catch (const std::exception& ex) {
      log::error("[VR-Events] listener failed on {}: {}", name, ex.what());
    } catch (...) {
      log::error("[VR-Events] listener failed on {}", name);
    }
  }
}

}  // namespace

EventBus::EventBus() : shared_(std::make_shared<Shared>()) {}
EventBus::~EventBus() = default;

std::shared_ptr<void> EventBus::subscribe(Listener l) {
  auto entry = std::make_shared<Entry>();
  entry->fn = std::move(l);
  std::uint64_t id;
  {
    std::lock_guard lk(shared_->mu);
    id = shared_->next++;
    shared_->slots.emplace_back(id, entry);
  }
  std::weak_ptr<Shared> weak = shared_;
  return std::shared_ptr<void>(nullptr, [weak, id, entry](void*) {
    {
      std::lock_guard lk(entry->mu);
      entry->live = false;
    }
    if (auto sh = weak.lock()) {
      std::lock_guard lk(sh->mu);
      std::erase_if(sh->slots, [id](const auto& s) { return s.first == id; });
    }
  });
}

void EventBus::emit(std::string_view name, const ojson& payload) {
  Shared& sh = *shared_;
  if (tl_emitting == &sh) {  // from inside a listener: after the event being delivered
    sh.pending.push_back({std::string(name), payload});
    return;
  }
  std::lock_guard order(sh.emit_mu);
  const Shared* outer = tl_emitting;  // a listener of another bus may be emitting here
  tl_emitting = &sh;
  deliver(sh, std::string(name), payload);
  while (!sh.pending.empty()) {
    Pending p = std::move(sh.pending.front());
    sh.pending.pop_front();
    deliver(sh, p.name, p.payload);
  }
  tl_emitting = outer;
}

}  // namespace varnel::platform
