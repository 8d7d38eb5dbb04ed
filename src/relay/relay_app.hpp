// The services the relay works with, handed in by src/app when it makes the relay service:
// the relay looks nothing up by type. Any of them may be missing (a test's relay, a
// process without missions); each use says what it does without.
#pragma once
#include <memory>

namespace varnel::store {
class DbState;
}
namespace varnel::platform {
class EventBus;
struct ServiceEndpoints;
}  // namespace varnel::platform
namespace varnel::mission {
class MissionRegistry;
class MissionServices;
}  // namespace varnel::mission
namespace varnel::llm {
struct LlmSettings;
}

namespace varnel::relay {

struct RelayApp {
  std::shared_ptr<const store::DbState> db{};
  std::shared_ptr<platform::EventBus> events{};
  // The built-in relay and account endpoints (or their start-up overrides).
  std::shared_ptr<const platform::ServiceEndpoints> endpoints{};
  // The running missions, and what runs the turn of one the phone starts or continues.
  std::shared_ptr<mission::MissionRegistry> missions{};
  std::shared_ptr<const mission::MissionServices> mission_services{};
  // The model settings of a page composed around a shared photo; null for the defaults.
  std::shared_ptr<const llm::LlmSettings> llm_settings{};
};

}  // namespace varnel::relay
