/*
 * Binds IPC command names to the functions that answer them, taking the key store from the call's
 * state. The readiness check is registered as sync, the key test and the model server detection as
 * async.
 */
#include "llm/commands.hpp"

#include "ipc/dispatcher.hpp"
#include "ipc/params.hpp"
#include "llm/model_settings.hpp"
#include "store/db_state.hpp"

namespace varnel::llm {

void register_key_commands(ipc::Dispatcher& d);

namespace {

using KeyParams = ipc::common::One<"keyId", std::int64_t>;

const LlmSettings& settings_of(const ipc::Call& c) {
  // Without registered settings the defaults apply; they are a static object, so that reference
  // stays valid after the call.
  if (const auto* s = c.registry().find<LlmSettings>()) return *s;
  return default_settings();
}

}  // namespace

void register_commands(ipc::Dispatcher& d) {
  register_key_commands(d);
  d.sync("is_chat_model_ready",
         [](ipc::Call& c) -> Result<ojson> { return ipc::reply(is_chat_model_ready(c.state<store::DbState>())); });
  d.async("test_api_key", [](ipc::Call& c) -> Result<ojson> {
    auto id = c.params<KeyParams>().value;
    return ipc::reply(test_api_key(c.state<store::DbState>(), id, settings_of(c)));
  });
  d.async("detect_and_add_ollama", [](ipc::Call& c) -> Result<ojson> {
    return ipc::reply(detect_and_add_ollama(c.state<store::DbState>(), settings_of(c)));
  });
}

}  // namespace varnel::llm
