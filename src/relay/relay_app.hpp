// The application handle the relay service holds: the process's managed state (the
// DbState, the service endpoints, the mission registry and services, the event bus).
#pragma once
#include <memory>

namespace varnel::ipc {
class StateRegistry;
}

namespace varnel::relay {

struct RelayApp {
  std::shared_ptr<ipc::StateRegistry> state;
};

}  // namespace varnel::relay
