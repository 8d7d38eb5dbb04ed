// One request and its whole reply as the non-streamed senders need it (internal to
// the llm folder): a send failure, a time-out, or a status with the body read as text.
#pragma once
#include <optional>
#include <string>

#include "platform/http.hpp"

namespace varnel::llm {

struct LlmClient;

struct Exchange {
  enum Kind { Sent, SendFailed, TimedOut } kind = SendFailed;
  int status = 0;
  std::optional<std::string> body;  // none when reading it failed
  std::string error;                // the client's description
};

// Waits on the current task's token, so a cancelled mission abandons the request.
Exchange exchange(const LlmClient& client, const platform::HttpRequest& req);

}  // namespace varnel::llm
