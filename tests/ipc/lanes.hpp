// Executors that run a job at once and note which lane took it.
#pragma once
#include <functional>
#include <string>
#include <vector>

#include "ipc/dispatcher.hpp"

namespace varnel::ipc::testing {

struct Lanes {
  std::vector<std::string> taken;
  Executor lane(std::string name) {
    return [this, name](std::function<void()> job) {
      taken.push_back(name);
      job();
    };
  }
};

}  // namespace varnel::ipc::testing
