/*
 * Connects the flow command names to the functions that carry them out. A handler looks up the
 * states it needs in the call, decodes its arguments, calls one library or run function and wraps
 * the outcome as a reply. Commands that start or continue a run first build a service bundle whose
 * tool road and tool table come from one workspace turn. The handlers capture nothing, so turns
 * and model connections are made anew for the calls that need them and this layer carries nothing
 * over.
 */
#include "flow/commands.hpp"

#include "flow/compose.hpp"

#include "assets/asset_state.hpp"
#include "ipc/dispatcher.hpp"
#include "ipc/params.hpp"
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
  // Scalars and null are refused here with a type mismatch, so read_flow_value is handed nothing
  // but an object or an array.
  if (!j.is_object() && !j.is_array()) return fail(json_type::type_mismatch(j, "struct VrFlow"));
  return read_flow_value(j);
}

// A text map argument (run inputs).
struct TextMapArg {
  std::map<std::string, std::string> values;
};
// The first value that is not a string fails the whole argument; nothing is converted.
// {"company":"Acme","year":2024} is refused because of the number, while an empty object gives an
// empty map.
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
using ipc::common::PathParams;
using Str = std::string;

using FlowPathParams = ipc::common::One<"flowPath">;
using RunParams = ipc::common::One<"runId">;
struct HandoffParams {
  Str flow_path;
  std::optional<Str> run_id, step_id;
};
// The quoted names are the keys callers send. A member can be renamed freely, but changing a
// quoted text breaks the callers.
VARNEL_RECORD(HandoffParams, field("flowPath", &T::flow_path), field("runId", &T::run_id), field("stepId", &T::step_id))
struct FlowRunParams {
  Str flow_path;
  TextMapArg inputs;
};
VARNEL_RECORD(FlowRunParams, field("flowPath", &T::flow_path), field("inputs", &T::inputs))
struct EventListParams {
  Str flow_id;
  std::optional<Str> kind, run_id, step_id;
  std::optional<std::int64_t> limit;
};
VARNEL_RECORD(EventListParams, field("flowId", &T::flow_id), field("kind", &T::kind), field("runId", &T::run_id),
              field("stepId", &T::step_id), field("limit", &T::limit))
struct EnvSetParams {
  Str flow_id, key, value;
  // Both stay optional down to flow_env_set, where an absent label takes the default for the key
  // and an absent secret flag is judged from the key's name.
  std::optional<Str> label;
  std::optional<bool> secret;
};
VARNEL_RECORD(EnvSetParams, field("flowId", &T::flow_id), field("key", &T::key), field("value", &T::value),
              field("label", &T::label), field("secret", &T::secret))
struct EnvListParams {
  Str flow_id;
  std::optional<Str> flow_path;
};
VARNEL_RECORD(EnvListParams, field("flowId", &T::flow_id), field("flowPath", &T::flow_path))
struct FromTaskParams {
  Str task_id;
  std::optional<Str> workspace, name;
};
VARNEL_RECORD(FromTaskParams, field("taskId", &T::task_id), field("workspace", &T::workspace), field("name", &T::name))
using SaveParams = ipc::common::One<"flow", VrFlow>;
using ComposeParams = ipc::common::One<"prompt">;

const store::DbState& db(Call& c) { return c.state<store::DbState>("db"); }
const assets::AssetState& assets_of(Call& c) { return c.state<assets::AssetState>("assets"); }
// A turn of the workspace, as src/app wires every turn: its table, hooks and rules.
turn::TurnServices workspace_turn(Call& c) {
  return mission::services_of(c.registry())->make_turn(c.registry().find_shared<platform::EventBus>(), db(c));
}

// One model connection per command, the "text" tier with a 90 s limit per call.
LlmAsk model_ask(Call& c) {
  // The returned callable outlives this function, so it holds the client by shared pointer; its
  // copies use the same connection.
  auto client =
      std::make_shared<llm::LlmClient>(llm::new_llm_client(db(c), c.registry().find_shared<llm::LlmSettings>()));
  // The user text comes first here but second in Conversation::prompt. Both are plain strings, so
  // a swap would compile and send the instructions as the request.
  return [client](const std::string& user, const std::string& system) -> Result<std::string> {
    auto prompt = protocol::Conversation::prompt(system, user);
    auto r = llm::ask_model(*client, prompt, nullptr, llm::WholeReply{}, {.limit_secs = 90});
    if (!r) return fail(r.error().message);
    return llm::reply_text(*r);
  };
}

FlowRunServices run_services(Call& c) {
  FlowRunServices s{db(c), c.registry().find_shared<platform::EventBus>(),
                    std::make_shared<FileKeyProtector>(user_secret_protector()), nullptr, nullptr};
  // A step's tool goes the road of the workspace's turns: their table, hooks and rules.
  auto turn = workspace_turn(c);
  // Road and table must come from the same turn: flow_run derives its known tools from this table,
  // while the steps are called through this road.
  s.tool = step_road(turn);
  s.table = turn.tool_table;
  s.llm = model_ask(c);
  return s;
}

void register_run_commands(ipc::Dispatcher& d) {
  d.sync_off_main("flow_handoff_goal", [](Call& c) {
    auto& st = db(c);
    auto p = c.params<HandoffParams>();
    // The turn is a temporary that ends with this statement, so its table is kept in a local for
    // the call below.
    const auto table = workspace_turn(c).tool_table;
    return reply(
        flow_handoff_goal(st, user_secret_protector(), p.flow_path, p.run_id, p.step_id, table_or_none(table)));
  });
  d.sync_off_main("flow_skip", [](Call& c) {
    auto s = run_services(c);
    return reply(flow_continue(s, c.params<RunParams>().value, true));
  });
  // Shares flow_continue with flow_skip. The last argument, true for a skip and false for a
  // resume, is what tells the two apart, and this one is registered as async.
  d.async("flow_resume", [](Call& c) {
    auto s = run_services(c);
    return reply(flow_continue(s, c.params<RunParams>().value, false));
  });
  d.sync_off_main("flow_repair_session", [](Call& c) {
    auto& st = db(c);
    return reply(flow_repair_session(st, c.params<FlowPathParams>().value));
  });
  d.sync_off_main("flow_run", [](Call& c) {
    auto s = run_services(c);
    auto p = c.params<FlowRunParams>();
    // The known tools are taken from the bundle's own table instead of known_tools, which would
    // make a second turn.
    return reply(flow_run(s, p.flow_path, p.inputs.values, known_tools_of(s.table)));
  });
  d.sync_off_main("flow_cancel", [](Call& c) {
    auto& st = db(c);
    auto run_id = c.params<RunParams>().value;
    return reply(flow_cancel(st, user_secret_protector(), run_id));
  });
  d.sync_off_main("flow_status", [](Call& c) {
    auto& st = db(c);
    auto run_id = c.params<RunParams>().value;
    return reply(flow_status(st, user_secret_protector(), run_id));
  });
  d.sync_off_main("flow_quality", [](Call& c) {
    auto& st = db(c);
    return reply(flow_quality(st, c.params<FlowPathParams>().value));
  });
}

void register_library_commands(ipc::Dispatcher& d) {
  d.sync_off_main("flow_event_list", [](Call& c) {
    auto& st = db(c);
    auto p = c.params<EventListParams>();
    return reply(flow_event_list(st, p.flow_id, p.kind, p.run_id, p.step_id, p.limit));
  });
  d.sync_off_main("flow_env_set", [](Call& c) {
    auto& st = db(c);
    auto p = c.params<EnvSetParams>();
    return reply(flow_env_set(st, user_secret_protector(), p.flow_id, p.key, p.value, p.label, p.secret));
  });
  d.sync_off_main("flow_env_list", [](Call& c) {
    auto& st = db(c);
    auto p = c.params<EnvListParams>();
    // flow_env_list returns a plain list, so it is wrapped as a successful Result before it goes
    // to reply.
    return reply(
        Result<std::vector<FlowEnvListItem>>(flow_env_list(st, user_secret_protector(), p.flow_id, p.flow_path)));
  });
  d.sync_off_main("flow_from_task", [](Call& c) {
    auto& a = assets_of(c);
    auto& st = db(c);
    auto p = c.params<FromTaskParams>();
    // known_tools asks for a fresh turn on each call, so the names are not cached between
    // commands.
    return reply(flow_from_task(a, st, p.task_id, p.workspace, p.name, known_tools(c)));
  });
  d.sync_off_main("flow_delete", [](Call& c) {
    auto* bus = c.registry().find<platform::EventBus>();
    auto& a = assets_of(c);
    auto& st = db(c);
    return reply(flow_delete(bus, a, st, c.params<FlowPathParams>().value));
  });
  d.sync_off_main("flow_save", [](Call& c) {
    auto& a = assets_of(c);
    auto& st = db(c);
    return reply(flow_save(a, st, c.params<SaveParams>().value, known_tools(c)));
  });
  d.sync_off_main("flow_validate",
                  [](Call& c) { return reply(flow_validate(c.params<PathParams>().value, known_tools(c))); });
  d.sync_off_main("flow_load", [](Call& c) -> Result<ojson> {
    auto f = load_flow(c.params<PathParams>().value);
    if (!f) return fail(std::move(f.error()));
    // The document is already JSON text at this point, hence ipc::reply_text where the other
    // handlers use reply. A load error is passed on as it came.
    return ipc::reply_text(flow_to_json(*f));
  });
  d.async("flow_compose", [](Call& c) {
    auto* bus = c.registry().find<platform::EventBus>();
    auto prompt = c.params<ComposeParams>().value;
    // The one connection made here serves both the first draft and the corrective turn, each call
    // with its own time limit.
    return reply(flow_compose(assets_of(c), db(c), bus, prompt, known_tools(c), model_ask(c)));
  });
  d.sync_off_main("flow_list", [](Call& c) { return reply(flow_list(assets_of(c), known_tools(c))); });
  d.sync_off_main("sop_home", [](Call&) { return reply(sop_home()); });
}

}  // namespace

// The tools a step can call: the workspace turn's.
KnownTools known_tools(Call& c) { return known_tools_of(workspace_turn(c).tool_table); }

// No command name occurs in both groups, so their order carries no meaning.
void register_commands(ipc::Dispatcher& d) {
  register_run_commands(d);
  register_library_commands(d);
}

}  // namespace varnel::flow
