// LlmSettings: the endpoints and time limits of the LLM client, with the system's
// values as defaults so tests can point them at a loopback server and shorten them.
// An immutable value shared by clients and commands; register one in the state
// registry to override the defaults for commands.
#pragma once
#include <chrono>
#include <cstddef>
#include <string>

namespace varnel::llm {

using std::chrono::milliseconds;
using namespace std::chrono_literals;

struct Timeouts {
  milliseconds connect = 10s;             // every model request's connection attempt
  milliseconds stream_headers = 180s;     // a streamed request until its response headers
  milliseconds stream_idle = 120s;        // between two pieces of a streamed body
  milliseconds stream_wall_clock = 300s;  // a streamed body, from its headers
  milliseconds refused_body = 30s;        // reading the body of a refused streamed reply
  milliseconds key_test = 15s;            // each key-test probe, whole request
  milliseconds local_probe = 3s;          // the local model server's model list
};

// Generous bounds on one streamed reply, far above what a model writes, so a faulty
// server cannot exhaust memory.
inline constexpr std::size_t kDefaultMaxStreamLineBytes = 64u << 20;
inline constexpr std::size_t kDefaultMaxReplyBytes = 64u << 20;
// Of a refused reply's body no more is read: the error text shows its first characters,
// and a server's long error page must not cost its length.
inline constexpr std::size_t kRefusedBodyBytes = 64u << 10;

struct LlmSettings {
  // The account service's base; VR_CLOUD_API_URL, when set, takes precedence.
  std::string hosted_base = "https://cloud.varnel.app/api";
  // The local model server, without a trailing "/".
  std::string local_server = "http://localhost:11434";
  // Where a key test goes when the key has no base URL at all.
  std::string key_test_origin = "https://api.openai.com";
  Timeouts timeouts;
  std::size_t max_stream_line_bytes = kDefaultMaxStreamLineBytes;
  std::size_t max_reply_bytes = kDefaultMaxReplyBytes;
};

// The defaults, shared.
const LlmSettings& default_settings();

}  // namespace varnel::llm
