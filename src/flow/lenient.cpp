/*
 * Turns loosely shaped JSON into a checked flow. A model's reply is first stripped to its JSON by
 * parse_model_flow_json, which then joins the path for ready values: unwrap the envelope, repair a
 * copy, read it, normalise, validate. The repair only fills in or reshapes what is absent or of
 * the wrong type, so a well-formed member is kept. Failures come back as a list of texts, one for
 * a reading error or several from validation.
 */
#include "flow/lenient.hpp"

#include "core/utf8.hpp"
#include "flow/checks.hpp"

namespace varnel::flow {

namespace {

bool non_blank_text(const json& v) { return v.is_string() && !is_blank(v.get_ref<const std::string&>()); }
// The value must be a string, or get_ref throws; callers test with non_blank_text first.
std::string trimmed(const json& v) { return std::string(utf8::trim(v.get_ref<const std::string&>())); }

// Turns {"city": "Rome"} with text_member "default" into [{"key": "city", "default": "Rome"}]. A
// non-empty object keeps its members, and its own key wins over the member name; other values
// leave an entry with the key alone.
json list_from_object(const json& obj, std::string_view text_member) {
  json out = json::array();
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    const auto& m = it.value();
    if (m.is_string()) {
      out.push_back(json{{"key", it.key()}, {std::string(text_member), m}});
    } else if (m.is_object() && !m.empty()) {
      json e = m;
      if (!e.contains("key")) e["key"] = it.key();
      out.push_back(std::move(e));
    } else {
      out.push_back(json{{"key", it.key()}});
    }
  }
  return out;
}

// Tries the places a tool name may stand, the most specific first: a function call, then a data
// object, then flat members. Returns nullopt when none fits, and repair then leaves the step's
// tool as it was.
std::optional<std::string> tool_of(const json& st) {
  if (auto f = st.find("function"); f != st.end()) {
    if (f->is_string()) return f->get<std::string>();
    if (f->is_object())
      if (auto n = f->find("name"); n != f->end() && n->is_string()) return n->get<std::string>();
  }
  if (auto d = st.find("data"); d != st.end() && d->is_object()) {
    auto t = d->find("tool");
    // data.action is read only when data has no tool member at all, not when that member is blank.
    if (t == d->end()) t = d->find("action");
    if (t != d->end() && non_blank_text(*t)) return trimmed(*t);
  }
  for (std::string_view k : {"action", "tool_name", "toolName", "command", "name", "type"}) {
    auto m = st.find(k);
    if (m == st.end() || !non_blank_text(*m)) continue;
    std::string t = trimmed(*m);
    // A name with a space or with Chinese punctuation reads as a title for people, so it is passed
    // over and type gets its turn.
    if (k == "name" &&
        (t.find(' ') != std::string::npos || t.find("，") != std::string::npos || t.find("。") != std::string::npos))
      continue;
    // These words tell what sort of node it is, not which tool it calls.
    if (k == "type" && (t == "function" || t == "object" || t == "step" || t == "node" || t == "task")) continue;
    return t;
  }
  return std::nullopt;
}

// Prefers function.arguments, then the flat members, then data. Arguments given as text are parsed
// when they hold a JSON object; text that is not JSON becomes {"query": text}.
std::optional<json> args_of(const json& st) {
  const json* fargs = nullptr;
  if (auto f = st.find("function"); f != st.end() && f->is_object())
    if (auto a = f->find("arguments"); a != f->end()) fargs = &*a;
  std::optional<json> fread;
  if (fargs && fargs->is_string()) fread = read_json_text(fargs->get_ref<const std::string&>());
  if (fargs) {
    if (fargs->is_object()) return *fargs;
    if (fread && fread->is_object()) return fread;
    if (fargs->is_string() && !fread) return json{{"query", *fargs}};
  }
  // Plain text is wrapped under the paired key, so "input": "hi" gives {"input": "hi"} and
  // "params": "hi" gives {"query": "hi"}. A member of another type is passed over for the next
  // one.
  for (auto [k, wrap] :
       {std::pair{"arguments", "query"}, {"params", "query"}, {"parameters", "query"}, {"input", "input"}}) {
    auto m = st.find(k);
    if (m == st.end()) continue;
    if (m->is_object()) return *m;
    if (m->is_string()) return json{{wrap, *m}};
  }
  // Reached when function.arguments was neither an object nor plain text, such as "[1]", and no
  // flat member served; the result here may be something other than an object.
  if (fargs) return fread ? *fread : *fargs;
  if (auto d = st.find("data"); d != st.end() && d->is_object()) {
    auto a = d->find("args");
    if (a == d->end()) a = d->find("params");
    if (a != d->end() && a->is_object()) return *a;
  }
  return std::nullopt;
}

void repair(json& v) {
  auto steps = v.find("steps");
  // nodes or tasks stand in only when steps is no array; an empty steps array is kept.
  if (steps == v.end() || !steps->is_array()) {
    for (const char* alt : {"nodes", "tasks"}) {
      auto a = v.find(alt);
      if (a != v.end() && a->is_array()) {
        v["steps"] = *a;
        break;
      }
    }
  }
  if (auto in = v.find("inputs"); in != v.end() && in->is_object()) *in = list_from_object(*in, "default");
  if (auto env = v.find("env"); env != v.end() && env->is_object()) *env = list_from_object(*env, "ask");
  auto id = v.find("id");
  if (id == v.end() || !id->is_string() || id->get_ref<const std::string&>().empty()) {
    auto name = v.find("name");
    // "Daily Report" gives daily_report, a missing name gives composed, and a name without ASCII
    // letters or digits gives flow.
    v["id"] = sanitize_ident(name != v.end() && name->is_string() ? name->get<std::string>() : "composed");
  }
  auto name = v.find("name");
  if (name == v.end() || !name->is_string() || name->get_ref<const std::string&>().empty()) v["name"] = "Composed SOP";
  auto st = v.find("steps");
  if (st == v.end() || !st->is_array()) return;
  std::size_t n = 0;
  for (auto& e : *st) {
    // Counts each element, whatever its type, so a generated id matches the step's place in the
    // list.
    ++n;
    const std::string id_n = "step_" + std::to_string(n);
    if (non_blank_text(e)) {
      // A bare text is taken as the tool's name, with no arguments.
      e = json{{"id", id_n}, {"tool", e}, {"args", json::object()}};
    } else if (e.is_object()) {
      auto tool = e.find("tool");
      if (!(tool != e.end() && non_blank_text(*tool)))
        if (auto t = tool_of(e)) e["tool"] = *t;
      auto args = e.find("args");
      if (!(args != e.end() && args->is_object())) e["args"] = args_of(e).value_or(json::object());
    } else {
      // Kept as a step with an empty tool rather than dropped, so the later steps keep their
      // positions.
      e = json{{"id", id_n}, {"tool", ""}, {"args", json::object()}};
    }
  }
}

}  // namespace

json unwrap_flow_envelope(const json& v) {
  if (!v.is_object()) return v;
  auto f = v.find("flow");
  if (f == v.end()) return v;
  if (f->is_object()) return *f;
  if (f->is_string())
    if (auto r = read_json_text(f->get_ref<const std::string&>())) return *r;
  // Text that is not JSON falls through, and the envelope itself is returned as the document.
  return v;
}

FlowOrErrors flow_from_json_value(const json& input, const FlowTools& tools) {
  json v = unwrap_flow_envelope(input);
  // A value that is no object skips the repair, which looks up members, and goes straight to the
  // reader.
  if (v.is_object()) repair(v);
  auto f = read_flow_value(v);
  if (!f) return std::unexpected(std::vector<std::string>{"Invalid VrFlow: " + f.error()});
  normalize_flow(*f);
  auto errors = validate_flow(*f, tools);
  if (!errors.empty()) return std::unexpected(std::move(errors));
  return std::move(*f);
}

FlowOrErrors parse_model_flow_json(std::string_view reply, const FlowTools& tools) {
  using E = std::vector<std::string>;
  std::string_view body = utf8::trim(reply);
  if (body.starts_with("```json") || body.starts_with("```JSON"))
    body.remove_prefix(7);
  else if (body.starts_with("```"))
    body.remove_prefix(3);
  // The opening fence is already gone, so this finds the closing one and drops it with any remarks
  // behind it.
  if (auto last = body.rfind("```"); last != std::string_view::npos) body = body.substr(0, last);
  body = utf8::trim(body);
  if (auto whole = read_json_text(body)) return flow_from_json_value(unwrap_flow_envelope(*whole), tools);
  auto start = body.find('{');
  if (start == std::string_view::npos) return std::unexpected(E{"model did not return JSON"});
  // Finds the brace that closes the first object, ignoring braces inside strings and quotes behind
  // a backslash: from `Sure: {"a": "}"} done` it takes `{"a": "}"}`.
  int depth = 0;
  bool in_text = false, escaped = false;
  std::size_t end = std::string_view::npos;
  for (std::size_t i = start; i < body.size() && end == std::string_view::npos; ++i) {
    char c = body[i];
    if (in_text) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        in_text = false;
    } else if (c == '"') {
      in_text = true;
    } else if (c == '{') {
      ++depth;
    } else if (c == '}') {
      if (depth == 1)
        end = i;
      else
        --depth;
    }
  }
  if (end == std::string_view::npos) return std::unexpected(E{"model did not return a complete JSON object"});
  std::string why;
  auto cand = read_json_text(body.substr(start, end - start + 1), &why);
  if (!cand) return std::unexpected(E{"JSON: " + why});
  // flow_from_json_value unwraps once more, so an envelope within an envelope is also read.
  return flow_from_json_value(unwrap_flow_envelope(*cand), tools);
}

}  // namespace varnel::flow
