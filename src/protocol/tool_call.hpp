// One tool call of an assistant reply, as the round carries it: the id the answer must
// name, the tool's name, the argument text the model sent and, once parsed, the
// arguments. A plain value; owned by whoever holds the reply, moved rather than copied
// (an argument may be megabytes long).
#pragma once
#include <string>

#include "core/json.hpp"

namespace varnel::protocol {

struct ToolCall {
  std::string id;
  std::string name;
  std::string arguments;  // the model's text, "{}" when it sent none
  json args;              // the parsed arguments; null until parsed
  std::string type = "function";  // the wire's call type, sent back as the model gave it
};

}  // namespace varnel::protocol
