/*
 * Builds the model connection that calls share, and tells a cancel from other failures by the
 * current task's token or by the wording of an error.
 */
#include "llm/client.hpp"

#include "llm/key_pool.hpp"

#include "core/text.hpp"
#include "core/utf8.hpp"

namespace varnel::llm {

const LlmSettings& default_settings() {
  static const LlmSettings s;
  return s;
}

LlmClient new_llm_client(store::DbState keys, std::shared_ptr<const LlmSettings> settings) {
  if (!settings) settings = std::make_shared<LlmSettings>();
  platform::HttpClientOptions opts;
  // Copied into the HTTP options at build time, and it has to be read before `settings` is moved
  // into the client below.
  opts.connect_timeout = settings->timeouts.connect;
  opts.pool_idle = std::chrono::seconds(60);
  opts.tcp_keepalive = std::chrono::seconds(30);
  LlmClient c{
      .keys = std::move(keys),
      .http = std::make_shared<platform::HttpClient>(opts),
      .settings = std::move(settings),
      .key_reads = std::make_shared<KeyReads>(),
  };
  return c;
}

bool current_task_cancelled() { return platform::current_token().cancelled(); }

// Trimmed and lowercased first, so " Stopped. " matches. The word "stopped" must be the whole
// text: "server stopped early" is not a cancel.
bool is_cancel_error(std::string_view text) {
  const std::string t = ascii_lower(utf8::trim(text));
  return t == "stopped" || t == "stopped." || t.starts_with("cancelled") ||
         t.find("task cancelled") != std::string::npos || t.find("stopped by user") != std::string::npos;
}

Failure failure_of_error(Failure failure) {
  if (is_cancel_error(failure.message)) failure.kind = FailureKind::Cancelled;
  return failure;
}

}  // namespace varnel::llm
