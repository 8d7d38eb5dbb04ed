// The key pool's and the model settings' commands: bodies over the store's api_keys and
// llm_config rows, and the task's preferred key.
#include "ipc/dispatcher.hpp"
#include "store/api_keys.hpp"
#include "store/db_state.hpp"
#include "store/llm_config.hpp"
#include "store/task_goals.hpp"

namespace varnel::llm {

using ipc::Call;
using std::int64_t;
using std::string;
using store::DbState;

void register_key_commands(ipc::Dispatcher& d) {
  d.sync_off_main("get_api_keys", [](Call& c) -> Result<ojson> { return ipc::reply(store::get_api_keys(c.state<DbState>())); });
  d.sync_off_main("add_api_key", [](Call& c) -> Result<ojson> {
    auto provider = c.arg<string>("provider");
    auto key_value = c.arg<string>("keyValue");
    auto label = c.arg<string>("label");
    auto base_url = c.arg<string>("baseUrl");
    auto model = c.arg<string>("model");
    auto capability = c.opt<string>("capability");
    return ipc::reply(store::add_api_key(c.state<DbState>(), provider, key_value, label, base_url, model, capability));
  });
  d.sync_off_main("update_api_key_field", [](Call& c) -> Result<ojson> {
    auto id = c.arg<int64_t>("id");
    auto field = c.arg<string>("field");
    auto value = c.arg<string>("value");
    return ipc::reply(store::update_api_key_field(c.state<DbState>(), id, field, value));
  });
  d.sync_off_main("update_key_token_usage", [](Call& c) -> Result<ojson> {
    auto id = c.arg<int64_t>("id");
    auto tokens = c.arg<int64_t>("tokens");
    return ipc::reply(store::update_key_token_usage(c.state<DbState>(), id, tokens));
  });
  d.sync_off_main("delete_api_key", [](Call& c) -> Result<ojson> {
    return ipc::reply(store::delete_api_key(c.state<DbState>(), c.arg<int64_t>("id")));
  });
  d.sync_off_main("get_llm_config", [](Call& c) -> Result<ojson> { return ipc::reply(store::get_llm_config(c.state<DbState>())); });
  d.sync_off_main("save_llm_config", [](Call& c) -> Result<ojson> {
    auto provider = c.arg<string>("provider");
    auto api_key = c.arg<string>("apiKey");
    auto model_id = c.arg<string>("modelId");
    auto provider_url = c.arg<string>("providerUrl");
    return ipc::reply(store::save_llm_config(c.state<DbState>(), provider, api_key, model_id, provider_url));
  });
  // A write: it waits for the writers' connection and its commit, so the blocking lane.
  d.sync_blocking("set_task_preferred_key", [](Call& c) -> Result<ojson> {
    auto id = c.arg<string>("id");
    auto key = c.opt<int64_t>("preferredKeyId");
    return ipc::reply(store::set_task_preferred_key(c.state<DbState>(), id, key));
  });
}

}  // namespace varnel::llm
