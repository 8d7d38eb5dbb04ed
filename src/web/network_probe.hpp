// check_network_routing: whether the servers a project talks to answer from here. All
// targets are probed at once, each bounded by two seconds, so the call never waits longer.
#pragma once
#include <chrono>
#include <optional>
#include <string>

namespace varnel::web {

struct NetworkProbeLimits {
  std::chrono::milliseconds per_target{2000};
  std::chrono::milliseconds connect{1500};
  std::chrono::milliseconds request{1500};
};

std::string check_network_routing_tool(const std::optional<std::string>& host,
                                       const std::optional<std::string>& workspace_dir,
                                       const NetworkProbeLimits& limits = {});

}  // namespace varnel::web
