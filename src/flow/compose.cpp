/*
 * Turns a short request into a flow document on disk. The model answers under a system text built
 * from fixed instructions and the tool names of the caller; its reply is parsed and checked, and a
 * rejected one goes back once with the list of problems. An accepted document is written first,
 * then registered, logged and announced, so whoever hears of it can open the path. The model is
 * asked at most twice, and an error before the write leaves no new document.
 */
#include "flow/compose.hpp"

#include <algorithm>
#include <vector>

#include "assets/sop_assets.hpp"
#include "core/utf8.hpp"
#include "flow/lenient.hpp"
#include "flow/sop_home.hpp"
#include "platform/event_catalogue.hpp"
#include "platform/events.hpp"
#include "store/vrflow_tables.hpp"

namespace varnel::flow {

namespace {

// The line that names the tools steering a mission rather than doing work, which a flow
// step cannot use (the validator refuses them by their kind).
constexpr std::string_view kBlockedLine =
    "Blocked tools: present_deconstruction, add_deconstruction_node, link_task_nodes, complete_node, task_complete, "
    "delegate_to_agent, emit_references, present_flow, update_sop_flow";

// Each element becomes one line of the system text. Parentheses mark an element made of several
// literals; a comma lost between two elements would silently join them. The tools named here are
// fixed text, unlike the "Available tools" line, so a renamed tool has to be changed here by hand.
// The field names in the sample document must stay those the reader accepts, since the model
// copies them.
constexpr std::string_view kInstructions[] = {
    "You write Varnel SOP documents (VrFlow JSON).",
    "The engine runs steps in order by calling existing tools. You do not execute anything.",
    "Do not invent tools. Never use orchestration primitives.",
    "SOPs are independent of any user project folder. Never declare an input named workspace; it is built-in.",
    ("{{inputs.workspace}} is this SOP's private work directory (writable). Put all deliverables under it (e.g. "
     "{{inputs.workspace}}/report.html)."),
    "Do not assume a linked project path. Do not write outside {{inputs.workspace}}.",
    "Use {{inputs.KEY}} for parameters the user will fill at Run time.",
    "Use {{vars.outputKey}} for previous step outputs.",
    "Use {{llm:prompt}} only when an argument must be filled by the model at run time.",
    "Keep 2\u20136 steps. Prefer web_search, read_url, write_file, read_file, list_directory.",
    ("Optional edges: [{\"from\":\"search\",\"to\":\"write\"}]. If omitted, steps run in listed order; the user can "
     "reconnect them on the canvas."),
    ("There is no Qichacha connector and no PDF tool. Do not use site: search operators or links to the Qichacha "
     "web site; they return zero hits."),
    ("If a site needs login or an API (such as Qichacha, Tianyancha, or internal HTTP), declare env: "
     "[{\"key\":\"QCC_API_KEY\",\"label\":\"Qichacha API\",\"secret\":true,\"ask\":\"Enter the Qichacha API key or "
     "account token, then continue.\"}] and use {{env.QCC_API_KEY}} in that step. The engine will pause and ask the "
     "user \u2014 do not invent a connector."),
    ("Also set step.ask to a short English question. Prefer on_error ask for login steps so the user can fill env OR "
     "hand off to an agent that uses browse_url / execute_jxa / execute_hammerspoon (computer/browser use)."),
    ("Search the public web with a short query such as {{inputs.company}} business ownership, then write an HTML "
     "report with write_file under {{inputs.workspace}}. Never run_shell to make a PDF."),
    "Search and read_url should use on_error continue so a miss does not abort the track.",
    "Every step MUST have a string field named tool (not action, not function.name).",
    "Shape:",
    ("{\"id\":\"slug\",\"name\":\"...\",\"description\":\"...\",\"version\":1,\"inputs\":[{\"key\":\"company\","
     "\"label\":\"Company\",\"required\":true}],\"env\":[{\"key\":\"QCC_API_KEY\",\"label\":\"Qichacha API\","
     "\"secret\":true,\"ask\":\"Enter the API key, then continue.\"}],\"steps\":[{\"id\":\"search\",\"label\":"
     "\"Search\",\"tool\":\"web_search\",\"args\":{\"query\":\"{{inputs.company}} business\"},\"output\":{\"key\":"
     "\"hits\",\"extract\":\"raw\"},\"gate\":false,\"on_error\":\"continue\"}]}"),
    "Reply with a single JSON object only.",
};

// Limits how much of a rejected reply the corrective message repeats, in bytes and not characters.
constexpr std::size_t kEchoedReplyBytes = 12000;

// The separator goes before each part but the first: "a" and "b" with ", " give "a, b", a single
// part stays as it is and an empty list gives an empty text.
std::string compose_join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? std::string(sep) : "") + parts[i];
  return out;
}

// A model call carries only the system text and one user text, with no memory of the call before,
// so the problems and the rejected JSON must both be in this message.
std::string corrective_text(const std::vector<std::string>& problems, const std::string& previous) {
  std::string echoed = previous;
  // The cut falls back to a character boundary so that the message stays valid UTF-8. If a
  // three-byte character starts at byte 11999 of a longer reply, 11999 bytes are kept and the
  // ellipsis is added on top; a reply of exactly 12000 bytes is repeated whole.
  if (previous.size() > kEchoedReplyBytes)
    echoed = previous.substr(0, utf8::floor_boundary(previous, kEchoedReplyBytes)) + "\u2026";
  return "The validator rejected this VrFlow:\n" + compose_join(problems, "\n") + "\n\nPrevious JSON:\n" + echoed +
         "\n\nReturn a corrected VrFlow JSON object only. Every step MUST have \"tool\" set to an allowed name "
         "(web_search, read_url, write_file, \u2026). Do not use action/function/name. There is no Qichacha or PDF "
         "tool \u2014 use web_search + read_url + write_file (HTML).";
}

// Returns nothing, so the outcome of logging does not reach flow_compose.
void log_composed(const store::DbState& db, const std::string& flow_id, std::string message,
                  std::optional<std::string> detail) {
  store::log_flow_event(db, {flow_workspace_key(), flow_id, std::nullopt, "build", std::nullopt, "info",
                             std::move(message), std::move(detail)});
}

}  // namespace

// An empty set still gives the full instructions, with nothing after "Available tools: ".
std::string compose_system_text(const std::set<std::string>& known_tools) {
  std::vector<std::string> lines(std::begin(kInstructions), std::end(kInstructions));
  std::vector<std::string> available(known_tools.begin(), known_tools.end());
  std::sort(available.begin(), available.end());
  return compose_join(lines, "\n") + "\n" + std::string(kBlockedLine) +
         "\nAvailable tools: " + compose_join(available, ", ");
}

Result<std::string> flow_compose(const assets::AssetState& assets, const store::DbState& db, platform::EventBus* bus,
                                 const std::string& prompt, const KnownTools& tools, const LlmAsk& llm) {
  // The folders come before the model call, so a home that cannot be prepared costs no request.
  VR_CHECK(ensure_sop_dirs());
  const std::string request(utf8::trim(prompt));
  if (request.empty()) return fail("Describe the SOP in a sentence.");
  // Fetched once for the whole command: the prompt, both checks and the write use the same names,
  // so a draft is judged by the list the model was shown.
  const auto names = tools();
  const auto system = compose_system_text(names.names());
  auto ask = [&](const std::string& user) -> Result<std::string> {
    if (!llm) return fail("no model connection");
    return llm(user, system);
  };
  VR_TRY(first,
         ask("Request:\n" + request + "\n\nReply with VrFlow JSON only. Deliverables go under {{inputs.workspace}}."));
  auto doc = parse_model_flow_json(first, names);
  if (!doc) {
    // Only a rejected document earns a second turn. A failed model call, first or second, ends the
    // command with its own error.
    VR_TRY(second, ask(corrective_text(doc.error(), first)));
    doc = parse_model_flow_json(second, names);
    // The caller sees the problems of the second draft; those of the first are dropped.
    if (!doc) return fail(compose_join(doc.error(), "\n"));
  }
  // Nothing before this line stores the draft. The result of the registration that follows is
  // ignored, so the path is returned even if the asset could not be registered.
  VR_TRY(written, write_flow_file(*doc, names));
  std::string path = path_text(written);
  (void)assets::register_sop_asset(assets, path, true);
  log_composed(db, doc->id, "composed SOP \u00ab" + doc->name + "\u00bb from prompt",
               std::string(utf8::take(request, 500)));
  if (!doc->env.empty()) {
    std::vector<std::string> keys;
    for (const auto& e : doc->env) keys.push_back(e.key);
    log_composed(db, doc->id, "declared env: " + compose_join(keys, ", "), std::nullopt);
  }
  if (bus) bus->emit(platform::events::ComposedFlowDraft{path});
  return path;
}

}  // namespace varnel::flow
