#include "platform/events.hpp"

namespace varnel::platform {

std::shared_ptr<void> EventBus::subscribe(Listener l) {
  std::lock_guard lk(mu_);
  std::uint64_t id = next_++;
  slots_.push_back({id, std::make_shared<Listener>(std::move(l))});
  // The handle removes the slot when dropped; it must not outlive the bus.
  return std::shared_ptr<void>(nullptr, [this, id](void*) {
    std::lock_guard lk2(mu_);
    std::erase_if(slots_, [id](const Slot& s) { return s.id == id; });
  });
}

void EventBus::emit(std::string_view name, const ojson& payload) {
  std::lock_guard order(emit_mu_);
  std::vector<std::shared_ptr<Listener>> fns;
  {
    std::lock_guard lk(mu_);
    for (auto& s : slots_) fns.push_back(s.fn);
  }
  std::string n(name);
  for (auto& f : fns) (*f)(n, payload);
}

}  // namespace varnel::platform
