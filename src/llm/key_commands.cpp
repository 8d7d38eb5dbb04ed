// The key pool's and the model settings' commands: bodies over the store's api_keys and
// llm_config rows, and the task's preferred key.
#include "ipc/dispatcher.hpp"
#include "ipc/params.hpp"
#include "store/api_keys.hpp"
#include "store/db_state.hpp"
#include "store/llm_config.hpp"
#include "store/task_goals.hpp"

namespace varnel::llm {

using ipc::Call;
using std::int64_t;
using std::string;
using store::DbState;

namespace {
struct NewKeyParams {
  string provider, key_value, label, base_url, model;
  std::optional<string> capability;
};
// Ties each member to the name used in the message, such as keyValue for key_value; renaming one
// side alone breaks the match.
VARNEL_RECORD(NewKeyParams, field("provider", &T::provider), field("keyValue", &T::key_value),
              field("label", &T::label), field("baseUrl", &T::base_url), field("model", &T::model),
              field("capability", &T::capability))
struct KeyFieldParams {
  // The field's name and its new value both travel as text and reach the store as they came; this
  // layer holds no list of accepted names.
  int64_t id = 0;
  string field, value;
};
VARNEL_RECORD(KeyFieldParams, field("id", &T::id), field("field", &T::field), field("value", &T::value))
using KeyUsageParams = ipc::common::Two<"id", int64_t, "tokens", int64_t>;
using KeyIdParams = ipc::common::One<"id", int64_t>;
struct LlmConfigParams {
  string provider, api_key, model_id, provider_url;
};
VARNEL_RECORD(LlmConfigParams, field("provider", &T::provider), field("apiKey", &T::api_key),
              field("modelId", &T::model_id), field("providerUrl", &T::provider_url))
using PreferredKeyParams = ipc::common::Two<"id", string, "preferredKeyId", std::optional<int64_t>>;
}  // namespace

// Binds each command name to a body that reads its parameters, calls one store function on the
// shared DbState and wraps the result with ipc::reply. The bodies capture nothing, so the call is
// their only source of state.
void register_key_commands(ipc::Dispatcher& d) {
  d.sync_off_main("get_api_keys",
                  [](Call& c) -> Result<ojson> { return ipc::reply(store::get_api_keys(c.state<DbState>())); });
  d.sync_off_main("add_api_key", [](Call& c) -> Result<ojson> {
    auto p = c.params<NewKeyParams>();
    // The arguments go by position and five of them are strings, so two swapped ones would still
    // compile.
    return ipc::reply(
        store::add_api_key(c.state<DbState>(), p.provider, p.key_value, p.label, p.base_url, p.model, p.capability));
  });
  d.sync_off_main("update_api_key_field", [](Call& c) -> Result<ojson> {
    auto p = c.params<KeyFieldParams>();
    return ipc::reply(store::update_api_key_field(c.state<DbState>(), p.id, p.field, p.value));
  });
  d.sync_off_main("update_key_token_usage", [](Call& c) -> Result<ojson> {
    // Unpacked in the order KeyUsageParams declares, id first. Both are int64_t, so a swap would
    // compile and update the wrong row.
    auto [id, tokens] = c.params<KeyUsageParams>();
    return ipc::reply(store::update_key_token_usage(c.state<DbState>(), id, tokens));
  });
  d.sync_off_main("delete_api_key", [](Call& c) -> Result<ojson> {
    return ipc::reply(store::delete_api_key(c.state<DbState>(), c.params<KeyIdParams>().value));
  });
  d.sync_off_main("get_llm_config",
                  [](Call& c) -> Result<ojson> { return ipc::reply(store::get_llm_config(c.state<DbState>())); });
  d.sync_off_main("save_llm_config", [](Call& c) -> Result<ojson> {
    auto p = c.params<LlmConfigParams>();
    // Four strings by position again: provider, key, model, address.
    return ipc::reply(store::save_llm_config(c.state<DbState>(), p.provider, p.api_key, p.model_id, p.provider_url));
  });
  // A write: it waits for the writers' connection and its commit, so the blocking lane.
  d.sync_blocking("set_task_preferred_key", [](Call& c) -> Result<ojson> {
    // Here id is text and names the task, while the key's id is a number that may be absent; none
    // is passed on as none.
    auto [id, preferred_key_id] = c.params<PreferredKeyParams>();
    return ipc::reply(store::set_task_preferred_key(c.state<DbState>(), id, preferred_key_id));
  });
}

}  // namespace varnel::llm
