// "{{name}}" placeholders of custom HTTP tools and plugin commands, filled from a call's
// JSON arguments, and the shell quoting of whatever template lands in a shell command
// (flow steps' too). Pure functions; any thread.
#pragma once
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"

namespace varnel::tools {

// A member's text: a string as it is, any other value as compact JSON.
std::string template_value_text(const json& value);

// Keys in ascending byte order, each replacing every "{{key}}" of the text as the
// previous key left it; placeholders without a member stay. Arguments that are not an
// object leave the template unchanged. Inserts the values as they are.
std::string fill_custom_tool_template(std::string_view tpl, const json& args);

// One pass over the template's own text: every "{{key}}" with a member becomes
// `encode(value)`, and inserted text is never searched again, so a value cannot bring
// in placeholders (or break the quoting `encode` gives it).
std::string fill_template_encoded(std::string_view tpl, const json& args,
                                  const std::function<std::string(const json&)>& encode);

// One word for `sh`: the text in single quotes (a quote inside as '\'').
std::string shell_quote(std::string_view s);

// A placeholder that starts at a position of a template: the text it stands for (not yet
// quoted) and the position just after it.
struct TemplateSlot {
  std::string value;
  std::size_t end = 0;
};
// The slot starting at `pos`, none when no placeholder starts there; an error ends the fill.
using SlotAt = std::function<Result<std::optional<TemplateSlot>>(std::size_t pos)>;

// A shell command template filled so that every value stays one literal piece of text
// wherever its placeholder stands: bare (a quoted word), inside the template's own single
// quotes (a quote in the value closes, escapes and reopens) or double quotes (\, $, `
// and " escaped); a command substitution inside double quotes starts afresh. One pass
// left to right, as fill_template_encoded; `slot_at` says what the placeholders are and
// what they stand for, so every template syntax that lands in a shell shares this quoting.
Result<std::string> fill_shell_slots(std::string_view tpl, const SlotAt& slot_at);
// fill_shell_slots over "{{key}}" placeholders of the call's arguments.
std::string fill_shell_template(std::string_view tpl, const json& args);

}  // namespace varnel::tools
