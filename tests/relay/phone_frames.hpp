// Frames the tests send as the phone.
#pragma once
#include <string>

#include "core/json.hpp"

namespace varnel::relay::testing {

// {"type":"action","action":name, …members}
inline json action(const std::string& name, json members) {
  members["type"] = "action";
  members["action"] = name;
  return members;
}

}  // namespace varnel::relay::testing
