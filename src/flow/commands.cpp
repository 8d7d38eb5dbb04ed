#include "flow/commands.hpp"

#include "flow/compose.hpp"

#include "assets/asset_state.hpp"
#include "ipc/dispatcher.hpp"
#include "flow/document.hpp"
#include "flow/env.hpp"
#include "flow/library.hpp"
#include "flow/run_commands.hpp"
#include "flow/repair.hpp"
#include "flow/runs.hpp"
#include "flow/sop_home.hpp"
#include "platform/events.hpp"
#include "llm/client.hpp"
#include "llm/senders.hpp"
#include "llm/settings.hpp"
#include "store/db_state.hpp"
#include "mission/mission_services.hpp"
#include "flow/step_road.hpp"

namespace varnel::flow {

// The `flow` argument: an object or the array form, members in key order.
Result<VrFlow> decode_value(const json& j, ipc::Tag<VrFlow>) {
  if (!j.is_object() && !j.is_array()) return fail(json_type::type_mismatch(j, "struct VrFlow"));
  return read_flow_value(j);
}

// A text map argument (run inputs).
struct TextMapArg {
  std::map<std::string, std::string> values;
};
Result<TextMapArg> decode_value(const json& j, ipc::Tag<TextMapArg>) {
  if (!j.is_object()) return fail(json_type::type_mismatch(j, "a map"));
  TextMapArg out;
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (!it.value().is_string()) return fail(json_type::type_mismatch(it.value(), "a string"));
    out.values[it.key()] = it.value().get<std::string>();
  }
  return out;
}

namespace {

using ipc::Call;
using ipc::reply;
using Str = std::string;

const store::DbState& db(Call& c) { return c.state<store::DbState>("db"); }
const assets::AssetState& assets_of(Call& c) { return c.state<assets::AssetState>("assets"); }
// A turn of the workspace, as src/app wires every turn: its table, hooks and rules.
turn::TurnServices workspace_turn(Call& c) {
  return mission::services_of(c.registry())->make_turn(c.registry().find_shared<platform::EventBus>(), db(c));
}



// One model connection per command, the "text" tier with a 90 s limit per call.
LlmAsk model_ask(Call& c) {
  auto client = std::make_shared<llm::LlmClient>(
      llm::new_llm_client(db(c), c.registry().find_shared<llm::LlmSettings>()));
  return [client](const std::string& user, const std::string& system) -> Result<std::string> {
    auto r = llm::call_llm(*client, system, user, "text", 90, std::nullopt);
    if (!r) return fail(r.error().message);
    return *r;
  };
}

FlowRunServices run_services(Call& c) {
  FlowRunServices s{db(c), c.registry().find_shared<platform::EventBus>(),
                    std::make_shared<FileKeyProtector>(user_secret_protector()), nullptr, nullptr};
  // A step's tool goes the road of the workspace's turns: their table, hooks and rules.
  s.tool = step_road(workspace_turn(c));
  s.llm = model_ask(c);
  return s;
}

void register_run_commands(ipc::Dispatcher& d) {
  d.sync_off_main("flow_handoff_goal", [](Call& c) {
    auto& st = db(c);
    auto path = c.arg<Str>("flowPath");
    auto run_id = c.opt<Str>("runId");
    auto step_id = c.opt<Str>("stepId");
    return reply(flow_handoff_goal(st, user_secret_protector(), path, run_id, step_id));
  });
  d.sync_off_main("flow_skip", [](Call& c) {
    auto s = run_services(c);
    return reply(flow_continue(s, c.arg<Str>("runId"), true));
  });
  d.async("flow_resume", [](Call& c) {
    auto s = run_services(c);
    return reply(flow_continue(s, c.arg<Str>("runId"), false));
  });
  d.sync_off_main("flow_repair_session", [](Call& c) {
    auto& st = db(c);
    return reply(flow_repair_session(st, c.arg<Str>("flowPath")));
  });
  d.sync_off_main("flow_run", [](Call& c) {
    auto s = run_services(c);
    auto path = c.arg<Str>("flowPath");
    auto inputs = c.arg<TextMapArg>("inputs");
    return reply(flow_run(s, path, inputs.values, known_tools(c)));
  });
  d.sync_off_main("flow_cancel", [](Call& c) {
    auto& st = db(c);
    auto run_id = c.arg<Str>("runId");
    return reply(flow_cancel(st, user_secret_protector(), run_id));
  });
  d.sync_off_main("flow_status", [](Call& c) {
    auto& st = db(c);
    auto run_id = c.arg<Str>("runId");
    return reply(flow_status(st, user_secret_protector(), run_id));
  });
  d.sync_off_main("flow_quality", [](Call& c) {
    auto& st = db(c);
    return reply(flow_quality(st, c.arg<Str>("flowPath")));
  });
}

void register_library_commands(ipc::Dispatcher& d) {
  d.sync_off_main("flow_event_list", [](Call& c) {
    auto& st = db(c);
    auto flow_id = c.arg<Str>("flowId");
    auto kind = c.opt<Str>("kind");
    auto run_id = c.opt<Str>("runId");
    auto step_id = c.opt<Str>("stepId");
    auto limit = c.opt<std::int64_t>("limit");
    return reply(flow_event_list(st, flow_id, kind, run_id, step_id, limit));
  });
  d.sync_off_main("flow_env_set", [](Call& c) {
    auto& st = db(c);
    auto flow_id = c.arg<Str>("flowId");
    auto key = c.arg<Str>("key");
    auto value = c.arg<Str>("value");
    auto label = c.opt<Str>("label");
    auto secret = c.opt<bool>("secret");
    return reply(flow_env_set(st, user_secret_protector(), flow_id, key, value, label, secret));
  });
  d.sync_off_main("flow_env_list", [](Call& c) {
    auto& st = db(c);
    auto flow_id = c.arg<Str>("flowId");
    auto path = c.opt<Str>("flowPath");
    return reply(Result<std::vector<FlowEnvListItem>>(flow_env_list(st, user_secret_protector(), flow_id, path)));
  });
  d.sync_off_main("flow_from_task", [](Call& c) {
    auto& a = assets_of(c);
    auto& st = db(c);
    auto task_id = c.arg<Str>("taskId");
    auto workspace = c.opt<Str>("workspace");
    auto name = c.opt<Str>("name");
    return reply(flow_from_task(a, st, task_id, workspace, name, known_tools(c)));
  });
  d.sync_off_main("flow_delete", [](Call& c) {
    auto* bus = c.registry().find<platform::EventBus>();
    auto& a = assets_of(c);
    auto& st = db(c);
    return reply(flow_delete(bus, a, st, c.arg<Str>("flowPath")));
  });
  d.sync_off_main("flow_save", [](Call& c) {
    auto& a = assets_of(c);
    auto& st = db(c);
    return reply(flow_save(a, st, c.arg<VrFlow>("flow"), known_tools(c)));
  });
  d.sync_off_main("flow_validate", [](Call& c) { return reply(flow_validate(c.arg<Str>("path"), known_tools(c))); });
  d.sync_off_main("flow_load", [](Call& c) -> Result<ojson> {
    auto f = load_flow(c.arg<Str>("path"));
    if (!f) return fail(std::move(f.error()));
    return ipc::reply_text(flow_to_json(*f));
  });
  d.async("flow_compose", [](Call& c) {
    auto* bus = c.registry().find<platform::EventBus>();
    auto prompt = c.arg<Str>("prompt");
    return reply(flow_compose(assets_of(c), db(c), bus, prompt, known_tools(c), model_ask(c)));
  });
  d.sync_off_main("flow_list", [](Call& c) { return reply(flow_list(assets_of(c), known_tools(c))); });
  d.sync_off_main("sop_home", [](Call&) { return reply(sop_home()); });
}

}  // namespace

// The tools a step can call: the workspace turn's.
KnownTools known_tools(Call& c) {
  return [table = workspace_turn(c).tool_table] { return known_tool_names_with(table); };
}

void register_commands(ipc::Dispatcher& d) {
  register_run_commands(d);
  register_library_commands(d);
}

}  // namespace varnel::flow
