/*
 * Answers one question in a short exchange with the model, in which the only tool on offer is a
 * web search. The search is derived from the turn's tool table, reduced to its one required
 * argument, and run through the common tool road with a private table of one entry. Tool failures
 * and refused calls become result text the model can read, while a failed model call ends the
 * exchange with its error. Texts that are empty after trimming are replaced by a fixed reply.
 */
#include "chat/quick_ask.hpp"

#include <stdexcept>

#include "core/utf8.hpp"
#include "llm/senders.hpp"
#include "llm/wire.hpp"
#include "protocol/chat_message.hpp"
#include "protocol/conversation.hpp"
#include "protocol/pairing.hpp"
#include "protocol/tool_call.hpp"
#include "tools/tool_road.hpp"

namespace varnel::chat {

using protocol::ChatMessage;

const std::string_view kQuickAskSystemPrompt =
    "You are Pipkin (Pipkin), Varnel's friendly quick-answer companion. Answer the user's question concisely and "
    "warmly, in the SAME language the user writes in. Call web_search when the question needs fresh, factual, or "
    "local information. You CANNOT touch files, run commands, browse the user's machine, or change anything — you "
    "only answer questions and search the web. If the user asks you to actually DO something on their computer, "
    "gently tell them to ask Varnel (the main agent) to do it for them. Keep answers short and human — no walls of "
    "text.";

namespace {

// Rounds in which the model may call the search. If it does so in each of the three, a fourth
// request without tools follows, so one question costs at most four model requests.
constexpr int kQuickToolSteps = 3;

std::string quick_trimmed_content(const protocol::LlmReply& reply, std::string_view fallback) {
  std::string text(utf8::trim(reply.text));
  return text.empty() ? std::string(fallback) : text;
}

// The pointer refers into obj and holds only while obj lives unchanged. Null stands for a
// non-object, a missing key and a value that is not a string alike.
const std::string* quick_text_member(const json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

}  // namespace

namespace {

constexpr std::string_view kQuickSearchDescription =
    "Search the web for fresh, factual, or local information. Returns ranked results with snippets.";

// The web search the quick ask offers: the tool whose calls the learning journal keeps
// as searches, by its own definition.
const protocol::ToolEntry& search_definition(const protocol::ToolTable& defined) {
  if (const auto* e =
          protocol::find_where(defined, [](const auto& t) { return t.reference == protocol::Reference::Search; }))
    return *e;
  // A table without a search entry is a programming error, not a runtime condition, so it throws
  // instead of returning a failure.
  throw std::logic_error("no web search definition");
}

}  // namespace

// Only the argument a call cannot go without is offered, under the quick ask's own words.
json quick_ask_tools(const protocol::ToolTable& defined) {
  const auto& def = search_definition(defined);
  const std::string& arg = def.traits.required_arg;
  // Read through const access, which does not create missing keys: the definition's schema must
  // hold function.parameters with a type and a property named by required_arg.
  const json& params = def.schema["function"]["parameters"];
  json fn = {{"name", def.name},
             {"description", std::string(kQuickSearchDescription)},
             {"parameters",
              {{"type", params["type"]},
               {"properties", {{arg, params["properties"][arg]}}},
               {"required", json::array({arg})}}}};
  return json::array({{{"type", "function"}, {"function", std::move(fn)}}});
}

protocol::Conversation quick_ask_messages(const std::string& question, const std::vector<json>& history) {
  protocol::Conversation out;
  out.push_back(ChatMessage::system(std::string(kQuickAskSystemPrompt)));
  // Entries with another role, such as system, are dropped, so the prompt above stays the only
  // system message. Entries without text content are dropped too; the rest keep their order, with
  // the new question last.
  for (const auto& e : history) {
    const std::string* role = quick_text_member(e, "role");
    const std::string* content = quick_text_member(e, "content");
    if (!role || !content || content->empty() || (*role != "user" && *role != "assistant")) continue;
    out.push_back(ChatMessage::of(*role, *content));
  }
  out.push_back(ChatMessage::user(question));
  return out;
}

std::string quick_tool_result(const protocol::ToolTable& defined, protocol::ToolCall c, const std::string& question,
                              const QuickSearchFn& search) {
  using protocol::ToolOutcome;
  const auto& def = search_definition(defined);
  auto table = std::make_shared<protocol::ToolTable>();
  // The handler captures this call's locals by reference, so the table must not outlive the call.
  table->add({def.name, quick_ask_tools(defined)[0], def.traits,
              [&](const protocol::ToolCall& c, const protocol::ToolContext&) {
                const std::string* q = quick_text_member(c.args, def.traits.required_arg.c_str());
                // A missing or non-string argument falls back to the user's question. An empty
                // string is still a string and is searched as it is.
                auto found = search(q ? *q : question);
                return found ? ToolOutcome::success(std::move(*found))
                             : ToolOutcome::error("Search failed: " + found.error());
              }});
  tools::RoadPolicy policy;
  policy.offered = [&](const std::string& name) { return name == def.name; };
  policy.not_offered = [](const protocol::ToolCall&) { return ToolOutcome::blocked(std::string(kOnlyWebSearch)); };
  policy.permission_rules = false;
  // The handler reads the parsed args, not the raw arguments text, so this must come before the
  // call is run.
  c.args = tools::call_arguments(c.arguments);
  // A quick question has no workspace and nothing to confine, so nothing else is asked.
  const tools::Road road{table, *turn::unconfigured_tool_backend(), nullptr, nullptr};
  return tools::run_road_call(road, policy, std::move(c), protocol::ToolContext{}).text;
}

Result<std::string> quick_ask(const llm::LlmClient& client, const protocol::ToolTable& defined,
                              const std::string& question, const std::vector<json>& history,
                              std::optional<std::int64_t> key_id, const QuickSearchFn& search) {
  protocol::Conversation messages = quick_ask_messages(question, history);
  const auto offered = llm::ToolsText::offered(quick_ask_tools(defined));
  for (int n = 0; n < kQuickToolSteps; ++n) {
    auto reply =
        llm::ask_model(client, messages, offered ? &*offered : nullptr, llm::WholeReply{}, {.preferred = key_id});
    // Only the message of the error is passed on. The search results gathered so far are dropped
    // with the conversation.
    if (!reply) return fail(reply.error().message);
    if (reply->tool_calls.empty()) return quick_trimmed_content(*reply, kQuickAskUnclear);
    // The content goes back as the server sent it, a text or of another kind; arguments
    // that are not JSON ran as {}, and are sent as "{}".
    auto echoed = ChatMessage::assistant(std::nullopt);
    echoed.take_content(*reply->message);
    echoed.take_calls(*reply->message);
    protocol::valid_history_arguments(echoed);
    // The assistant message with the calls must precede their results, since a tool result refers
    // by id to a call already in the history.
    messages.push_back(std::move(echoed));
    for (auto& call : reply->tool_calls) {
      // The id is copied first because the call is moved into quick_tool_result within the same
      // expression, where the order in which arguments are evaluated is not fixed.
      std::string id = call.id;
      messages.push_back(
          ChatMessage::tool_result(std::move(id), quick_tool_result(defined, std::move(call), question, search)));
    }
  }
  // With no tools offered the model is left to answer from the results it has. Only the text of
  // this reply is used.
  auto last = llm::ask_model(client, messages, nullptr, llm::WholeReply{}, {.preferred = key_id});
  if (!last) return fail(last.error().message);
  return quick_trimmed_content(*last, kQuickAskStillUnclear);
}

}  // namespace varnel::chat
