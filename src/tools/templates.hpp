// "{{name}}" placeholders of custom HTTP tools and plugin commands, filled from a call's
// JSON arguments. Pure functions; any thread.
#pragma once
#include <functional>
#include <string>
#include <string_view>

#include "core/json.hpp"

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

// A shell command template filled so that every value stays one literal piece of text
// wherever its placeholder stands: bare (a quoted word), inside the template's own single
// quotes (a quote in the value closes, escapes and reopens) or double quotes (\, $, `
// and " escaped); a command substitution inside double quotes starts afresh. One pass,
// as fill_template_encoded.
std::string fill_shell_template(std::string_view tpl, const json& args);

}  // namespace varnel::tools
