#include "dispatch/control_services.hpp"

#include <mutex>

namespace varnel::dispatch {
namespace {
std::mutex g_mu;
ControlServices& slot() {
  static ControlServices s;
  return s;
}
}  // namespace

void set_default_control_services(ControlServices services) {
  std::lock_guard lk(g_mu);
  slot() = std::move(services);
}

ControlServices default_control_services() {
  std::lock_guard lk(g_mu);
  return slot();
}

}  // namespace varnel::dispatch
