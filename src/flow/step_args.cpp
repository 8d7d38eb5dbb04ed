/*
 * Prepares the call of one flow step from the run's inputs, vars and env. The env helpers work out
 * which keys a step needs, which of them have no usable value and what text asks the user for
 * them. fill_flow_argument then walks the argument JSON through fill_value, fill_text and
 * ref_value, and the last of these looks a template up in a context map or asks the model. A
 * failure at any depth passes straight up, so a half-filled argument is not returned.
 * strip_site_operators stands apart and edits a search tool's arguments.
 */
#include "flow/step_args.hpp"

#include <re2/re2.h>

#include <algorithm>

#include "core/utf8.hpp"
#include "flow/checks.hpp"
#include "flow/env.hpp"
#include "protocol/arg_record.hpp"
#include "tools/templates.hpp"

namespace varnel::flow {

std::vector<std::string> step_env_needs(const FlowStep& step) {
  std::vector<std::string> out;
  // The linear search keeps first-seen order, which a set would lose; missing_env_keys and
  // env_wait_text rely on it to pick the first ask.
  auto add = [&](const std::string& k) {
    if (std::find(out.begin(), out.end(), k) == out.end()) out.push_back(k);
  };
  for (const auto& n : step.needs) add(n);
  visit_json_strings(step.args, [&](const std::string& s) {
    for (const auto& r : template_refs(s))
      if (r.kind == TemplateRef::Env) add(r.text);
  });
  return out;
}

std::vector<std::string> missing_env_keys(const std::vector<std::string>& needs, const TextMap& env) {
  std::vector<std::string> out;
  for (const auto& k : needs) {
    auto it = env.find(k);
    if (it == env.end() || is_blank(it->second)) out.push_back(k);
  }
  return out;
}

std::vector<std::string> secret_env_values(const VrFlow& flow, const TextMap& env) {
  std::vector<std::string> out;
  for (const auto& [k, v] : env) {
    // A very short value such as "on" also turns up in ordinary text, and masking it could garble
    // the prompt.
    if (v.size() < 4) continue;
    bool declared =
        std::any_of(flow.env.begin(), flow.env.end(), [&](const FlowEnvDecl& d) { return d.key == k && d.secret; });
    if (declared || looks_secret_key(k)) out.push_back(v);
  }
  return out;
}

std::string env_wait_text(const VrFlow& flow, const FlowStep& step, const std::vector<std::string>& missing) {
  std::string ask;
  if (!is_blank(step.ask)) {
    ask = step.ask;
  } else {
    for (const auto& k : missing) {
      // The first missing key with a non-blank ask wins; the asks of later keys are not joined to
      // it.
      auto d = flow_env_decl_for_key(flow, k);
      if (!is_blank(d.ask)) {
        ask = d.ask;
        break;
      }
    }
    if (ask.empty()) ask = kEnvNeededMessage;
  }
  return ask + std::string(kEnvWaitSuffix);
}

std::string env_template_ask(const FlowStep& step) {
  return is_blank(step.ask) ? std::string(kEnvNeededMessage) : step.ask;
}

std::string missing_env_detail(const std::vector<std::string>& missing) {
  return compact_json(json{{"missing", missing}});
}

std::string llm_slot_user_text(const FlowRunContext& ctx, const std::string& prompt,
                               const std::vector<std::string>& secrets) {
  json keys = json::array();
  for (const auto& [k, v] : ctx.env) keys.push_back(k);
  json c = {{"inputs", ctx.inputs}, {"vars", ctx.vars}, {"env_keys", keys}};
  std::string text;
  // dump throws on a string that is not valid UTF-8, which tool output in vars may hold. The slot
  // is then still asked, with an empty context.
  try {
    text = c.dump(2);
  } catch (const std::exception&) {
    text = "{}";
  }
  // An earlier step may have echoed a credential into vars; the model never sees it.
  text = redact_secret_values(std::move(text), secrets);
  return "Flow context:\n" + text + "\n\nFill this argument:\n" + prompt + "\n\nReply with the value only.";
}

namespace {

// Null means the template has no map behind it, which ref_value takes as a slot for the model.
const TextMap* map_for(const FlowRunContext& ctx, TemplateRef::Kind k) {
  switch (k) {
    case TemplateRef::Input:
      return &ctx.inputs;
    case TemplateRef::Var:
      return &ctx.vars;
    case TemplateRef::Env:
      return &ctx.env;
    default:
      return nullptr;
  }
}

std::string_view ns_name(TemplateRef::Kind k) {
  return k == TemplateRef::Input ? "inputs" : k == TemplateRef::Var ? "vars" : "env";
}

Result<std::string> ref_value(const TemplateRef& r, const FlowRunContext& ctx, const LlmAsk& llm,
                              const std::vector<std::string>& secrets) {
  if (const TextMap* m = map_for(ctx, r.kind)) {
    auto it = m->find(r.text);
    // Only an absent key fails. A key that is present with an empty value resolves to empty text.
    if (it == m->end()) return fail("unresolved template {{" + std::string(ns_name(r.kind)) + "." + r.text + "}}");
    return it->second;
  }
  if (!llm) return fail("no model available for an llm: slot");
  auto reply = llm(llm_slot_user_text(ctx, r.text, secrets), std::string(kFillSystemText));
  if (!reply) return fail(reply.error());
  return std::string(utf8::trim(*reply));
}

Result<std::string> fill_text(const std::string& s, const FlowRunContext& ctx, const LlmAsk& llm,
                              const std::vector<std::string>& secrets, bool shell) {
  auto refs = template_refs(s);
  if (refs.empty()) return s;
  if (shell) {
    // A value is one literal word for the shell wherever its template stands, as in a
    // plugin's command; a template the quoting walk steps over (after a backslash) stays
    // as written.
    std::size_t k = 0;
    return tools::fill_shell_slots(s, [&](std::size_t pos) -> Result<std::optional<tools::TemplateSlot>> {
      while (k < refs.size() && refs[k].begin < pos) ++k;
      if (k == refs.size() || refs[k].begin != pos) return std::nullopt;
      const auto& r = refs[k++];
      VR_TRY(v, ref_value(r, ctx, llm, secrets));
      return tools::TemplateSlot{std::move(v), r.end};
    });
  }
  std::string out;
  std::size_t at = 0;
  // The positions come from the text as written, so a value that itself contains a template is
  // inserted and not expanded again. In "a{{vars.x}}b" the template spans 1 to 11; with x = "7"
  // the pieces "a", "7" and "b" give "a7b".
  for (const auto& r : refs) {
    out.append(s, at, r.begin - at);
    VR_TRY(v, ref_value(r, ctx, llm, secrets));
    out += v;
    at = r.end;
  }
  out.append(s, at);
  return out;
}

// Rebuilds the value with its shape kept: object keys are copied unfilled, and numbers, booleans
// and null return unchanged. A filled string stays a string, so a template that yields 5 gives
// "5". The shell flag matters only when the value itself is a string, because nested values are
// filled without it.
Result<json> fill_value(const json& args, const FlowRunContext& ctx, const LlmAsk& llm,
                        const std::vector<std::string>& secrets, bool shell) {
  if (args.is_string()) {
    VR_TRY(t, fill_text(args.get_ref<const std::string&>(), ctx, llm, secrets, shell));
    return json(std::move(t));
  }
  if (args.is_array()) {
    json out = json::array();
    for (const auto& e : args) {
      VR_TRY(v, fill_value(e, ctx, llm, secrets, false));
      out.push_back(std::move(v));
    }
    return out;
  }
  if (args.is_object()) {
    json out = json::object();
    for (auto it = args.begin(); it != args.end(); ++it) {
      VR_TRY(v, fill_value(it.value(), ctx, llm, secrets, false));
      out[it.key()] = std::move(v);
    }
    return out;
  }
  return args;
}

}  // namespace

Result<json> fill_flow_argument(const json& args, const FlowRunContext& ctx, const LlmAsk& llm,
                                const std::vector<std::string>& secrets, std::string_view shell_arg) {
  // The loop below is needed because the shell flag depends on the member's name, which fill_value
  // does not look at.
  if (shell_arg.empty() || !args.is_object()) return fill_value(args, ctx, llm, secrets, false);
  json out = json::object();
  for (auto it = args.begin(); it != args.end(); ++it) {
    VR_TRY(v, fill_value(it.value(), ctx, llm, secrets, it.key() == shell_arg));
    out[it.key()] = std::move(v);
  }
  return out;
}

bool is_web_search_step(const protocol::ToolTraits& tool) { return tool.reference == protocol::Reference::Search; }

namespace {
// A pointer and not a copy, so that the edit in strip_site_operators lands in the args it returns;
// null leaves them untouched.
struct SearchStepArgs {
  std::string* query = nullptr;
};
VARNEL_RECORD(SearchStepArgs, field("query", &T::query))
}  // namespace

json strip_site_operators(const protocol::ToolTraits& tool, json args) {
  if (!is_web_search_step(tool)) return args;
  std::string* q = protocol::read_arg_record<SearchStepArgs>(args).query;
  if (!q) return args;
  // Letters and blanks are Unicode's (RE2's \b and \s are ASCII's): a word character
  // just before "site:", an ideograph too, makes it part of that word, and an operator
  // ends at any blank, an ideographic space too.
  static const std::string blank = R"([\t\n\v\f\r\x{85}\pZ])";
  // RE2 has no lookbehind, so the byte or character before the operator is captured and put back
  // by \1. "website:x" is left alone, since "b" is a letter.
  static const RE2 site(R"((^|[^\pL\pM\p{Nd}\p{Nl}\p{Pc}\x{200C}\x{200D}])(?i:site:)[^\t\n\v\f\r\x{85}\pZ]+)");
  static const RE2 blanks(blank + "+");
  static const RE2 ends("^" + blank + "+|" + blank + "+$");
  std::string s = *q;
  // The order matters: removing an operator leaves a space, which the next two replacements clean
  // up. "site:a.com cats  dogs" becomes "  cats  dogs", then "cats  dogs", then "cats dogs". A
  // query that is only an operator ends up empty.
  RE2::GlobalReplace(&s, site, "\\1 ");
  RE2::GlobalReplace(&s, ends, "");
  RE2::GlobalReplace(&s, blanks, " ");
  *q = std::move(s);
  return args;
}

}  // namespace varnel::flow
