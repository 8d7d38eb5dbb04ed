#include "turn/turn_services.hpp"

namespace varnel::turn {

TurnServices new_turn_services(std::shared_ptr<platform::EventBus> app, store::DbState db,
                               std::shared_ptr<const llm::LlmSettings> settings) {
  auto model = llm::new_llm_client(db, std::move(settings));
  return TurnServices{.model = std::move(model), .app = std::move(app), .db = std::move(db)};
}

}  // namespace varnel::turn
