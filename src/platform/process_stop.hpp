// How a server child (a language server, an MCP server) is stopped: the pipes it is
// served over, the process and the thread reading its output end together. Called once,
// by the child's owner, from any thread but the reader's.
#pragma once
#include <chrono>
#include <mutex>
#include <thread>

#include "platform/process.hpp"
#include "platform/runtime.hpp"

namespace varnel::platform {

// Closes the child's stdin under `write_mu` (no write is cut in half), gives it until
// `deadline` to leave, then terminates and kills its group; once it is reaped, cancels
// `reader_token` and joins `reader`.
void stop_served_child(Child& child, std::mutex& write_mu, std::chrono::steady_clock::time_point deadline,
                       const CancelToken& reader_token, std::thread& reader);

}  // namespace varnel::platform
