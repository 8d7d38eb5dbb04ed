#include "tools/templates.hpp"

namespace varnel::tools {

std::string template_value_text(const json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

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
    if (tpl.compare(pos, 2, "{{") == 0) {
      auto close = tpl.find("}}", pos + 2);
      if (close != std::string_view::npos) {
        auto it = args.find(std::string(tpl.substr(pos + 2, close - pos - 2)));
        if (it != args.end()) {
          out += encode(*it);
          pos = close + 2;
          continue;
        }
      }
    }
    out += tpl[pos++];
  }
  return out;
}

std::string shell_quote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

}  // namespace varnel::tools
