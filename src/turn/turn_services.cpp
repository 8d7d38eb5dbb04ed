/*
 * Assembles a turn's services and holds its end announcements: announce_end hands a send to
 * EndNews, where it waits until settle releases or drops it.
 */
#include "turn/turn_services.hpp"

namespace varnel::turn {

TurnServices new_turn_services(std::shared_ptr<platform::EventBus> app, store::DbState db,
                               std::shared_ptr<const llm::LlmSettings> settings) {
  auto model = llm::new_llm_client(db, std::move(settings));
  return TurnServices{.model = std::move(model), .app = std::move(app), .db = std::move(db)};
}

void EndNews::add(std::function<void()> send) {
  {
    std::lock_guard lk(mu_);
    if (!stored_) {
      held_.push_back(std::move(send));
      return;
    }
    if (!*stored_) return;
  }
  // Run outside the lock, so a send may itself call add without deadlocking.
  send();
}

void EndNews::settle(bool stored) {
  std::vector<std::function<void()>> send;
  {
    std::lock_guard lk(mu_);
    // The first settle decides; a later one changes nothing and sends nothing twice.
    if (stored_) return;
    stored_ = stored;
    send.swap(held_);
  }
  if (stored)
    for (auto& s : send) s();
}

void announce_end(const TurnServices& t, std::function<void()> send) {
  if (t.end_news)
    t.end_news->add(std::move(send));
  else
    send();
}

}  // namespace varnel::turn
