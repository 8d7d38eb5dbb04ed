/*
 * Fills "{{name}}" placeholders in three ways: by plain repeated replacement, in one pass through
 * a caller's encoder, and in one pass that tracks shell quoting. The one-pass fills share a lookup
 * that recognises a placeholder at a position. The shell fill is a small state machine over the
 * template's own characters; inserted values do not pass through it, so they cannot change the
 * quoting state.
 */
#include "tools/templates.hpp"

#include <optional>
#include <utility>
#include <vector>

namespace varnel::tools {

// Dumping a string would add quotes and escapes, so only other types are dumped: [1, 2] becomes
// [1,2].
std::string template_value_text(const json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

namespace {

// The argument a "{{name}}" at `pos` names, and the position after its "}}"; none when
// there is no placeholder there or the arguments do not hold the name.
std::optional<std::pair<json::const_iterator, std::size_t>> placeholder_at(std::string_view tpl, std::size_t pos,
                                                                           const json& args) {
  if (tpl.compare(pos, 2, "{{") != 0) return std::nullopt;
  auto close = tpl.find("}}", pos + 2);
  if (close == std::string_view::npos) return std::nullopt;
  // The name is matched byte for byte, spaces included. In "{{a}}x" at 0 the close is at 3, the
  // name is "a" and the end is 5.
  auto it = args.find(std::string(tpl.substr(pos + 2, close - pos - 2)));
  if (it == args.end()) return std::nullopt;
  return std::pair{it, close + 2};
}

}  // namespace

// Key order matters: with a = "{{b}}" and b = "x", "{{a}}" ends as "x"; with a = "x" and b =
// "{{a}}", "{{b}}" ends as "{{a}}".
std::string fill_custom_tool_template(std::string_view tpl, const json& args) {
  std::string text(tpl);
  if (!args.is_object()) return text;
  for (auto it = args.begin(); it != args.end(); ++it) {  // json objects iterate in key order
    const std::string needle = "{{" + it.key() + "}}";
    const std::string value = template_value_text(it.value());
    for (std::size_t pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + value.size()))
      text.replace(pos, needle.size(), value);
  }
  return text;
}

std::string fill_template_encoded(std::string_view tpl, const json& args,
                                  const std::function<std::string(const json&)>& encode) {
  if (!args.is_object()) return std::string(tpl);
  std::string out;
  out.reserve(tpl.size());
  std::size_t pos = 0;
  while (pos < tpl.size()) {
    if (auto ph = placeholder_at(tpl, pos, args)) {
      out += encode(*ph->first);
      pos = ph->second;
      continue;
    }
    // Moving one character at a time lets "{{{a}}" keep its first brace and still fill "{{a}}"
    // from the second.
    out += tpl[pos++];
  }
  return out;
}

namespace {

enum class Quote { None, Single, Double };

// The result fits the quotes already open in the template: a'b becomes 'a'\''b' when bare and
// a'\''b inside single quotes; a$b becomes a\$b inside double quotes.
std::string quoted_for(Quote q, std::string_view v) {
  std::string out;
  switch (q) {
    case Quote::None:
      return shell_quote(v);
    case Quote::Single:
      for (char c : v) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
      return out;
    case Quote::Double:
      for (char c : v) {
        if (c == '\\' || c == '$' || c == '`' || c == '"') out += '\\';
        out += c;
      }
      return out;
  }
  return out;
}

// The shell strips a backslash before \, $ or ` when it reads a backquoted command, so \$ must go
// in as \\\$ to come out as \$.
std::string backtick_layer(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\\' || c == '$' || c == '`') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

Result<std::string> fill_shell_slots(std::string_view tpl, const SlotAt& slot_at) {
  // The quoting in force, and below it the double-quoted strings a "$(" or "`" opened a
  // fresh command inside (with the parenthesis depth at which that command ends).
  struct Frame {
    Quote quote;
    bool backtick;
    int depth;
  };
  // In "$(echo {{a}})" with its double quotes, "$(" saves Double and starts at None, so the value
  // becomes a quoted word; the ")" brings Double back.
  std::vector<Frame> outer;
  Quote q = Quote::None;
  bool in_backtick = false;
  int depth = 0;
  std::string out;
  out.reserve(tpl.size());
  std::size_t pos = 0;
  while (pos < tpl.size()) {
    VR_TRY(slot, slot_at(pos));
    if (slot) {
      std::string text = quoted_for(q, slot->value);
      // Each enclosing backquote takes one level of backslashes off first.
      int ticks = in_backtick ? 1 : 0;
      // Saved frames count as well, since a "$(" inside backquotes clears the current flag while
      // the outer layer still applies.
      for (const auto& f : outer) ticks += f.backtick ? 1 : 0;
      for (; ticks > 0; --ticks) text = backtick_layer(text);
      out += text;
      pos = slot->end;
      continue;
    }
    char c = tpl[pos];
    out += c;
    ++pos;
    // Backslashes mean nothing inside single quotes, so this comes before the escape test.
    if (q == Quote::Single) {
      if (c == '\'') q = Quote::None;
      continue;
    }
    // The next character is copied without asking for a slot, so "\{{a}}" stays unfilled.
    if (c == '\\' && pos < tpl.size()) {  // an escaped character is plain text
      out += tpl[pos++];
      continue;
    }
    if (q == Quote::None && c == '\'') {
      q = Quote::Single;
    } else if (c == '"') {
      q = q == Quote::Double ? Quote::None : Quote::Double;
    } else if (c == '$' && pos < tpl.size() && tpl[pos] == '(') {
      out += tpl[pos++];
      outer.push_back({q, in_backtick, depth});
      q = Quote::None, in_backtick = false, depth = 0;
    } else if (c == '`' && in_backtick && !outer.empty()) {
      q = outer.back().quote, in_backtick = outer.back().backtick, depth = outer.back().depth;
      outer.pop_back();
    } else if (c == '`') {
      outer.push_back({q, in_backtick, depth});
      q = Quote::None, in_backtick = true, depth = 0;
    } else if (q == Quote::None && c == '(') {
      ++depth;
    } else if (q == Quote::None && c == ')') {
      // Only a ")" without an open "(" ends a substitution: in "$( (x) )" the first lowers the
      // depth from 1 to 0 and the second restores the outer state.
      if (depth > 0) {
        --depth;
      } else if (!outer.empty() && !in_backtick) {
        q = outer.back().quote, in_backtick = outer.back().backtick, depth = outer.back().depth;
        outer.pop_back();
      }
    }
  }
  return out;
}

std::string fill_shell_template(std::string_view tpl, const json& args) {
  if (!args.is_object()) return std::string(tpl);
  auto filled = fill_shell_slots(tpl, [&](std::size_t pos) -> Result<std::optional<TemplateSlot>> {
    auto ph = placeholder_at(tpl, pos, args);
    if (!ph) return std::nullopt;
    return TemplateSlot{template_value_text(*ph->first), ph->second};
  });
  return std::move(*filled);  // the lookup never fails
}

std::string shell_quote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

}  // namespace varnel::tools
