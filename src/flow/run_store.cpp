/*
 * Builds ids from the wall clock in milliseconds and settles clashes by asking the caller's
 * `taken`, so an id is unique only among those the callback knows.
 */
#include "flow/run_store.hpp"

#include <chrono>
#include <functional>

namespace varnel::flow {

std::string unique_time_id(std::string_view prefix, const std::function<bool(const std::string&)>& taken) {
  using namespace std::chrono;
  auto ms = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  std::string base = std::string(prefix) + std::to_string(ms < 0 ? 0 : ms);
  std::string id = base;
  for (int n = 2; taken(id); ++n) id = base + "_" + std::to_string(n);
  return id;
}

}  // namespace varnel::flow
