/*
 * Picks texts, names and tool entries out of loosely shaped JSON, counts a file's lines, splits
 * log lines and decides which tools to keep. Input of an unexpected shape gives an empty result,
 * not an exception, because the JSON readers go through helpers that check the type first. The
 * tool filters compare function names with allow and deny lists.
 */
#include "llm/content.hpp"

#include <algorithm>
#include <array>

#include "core/text.hpp"
#include "core/utf8.hpp"
#include "platform/regular_file.hpp"

namespace varnel::llm {

namespace {

// Null covers a value that is no object, an absent key and a member that is not a string, so
// callers can pass any JSON. The pointer is into `obj` and lasts only as long as it.
const std::string* str_member(const json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

bool type_is(const json& part, std::string_view t) {
  const std::string* s = str_member(part, "type");
  return s && *s == t;
}

// A tool without a readable name gives an empty string, which the filters below then look up like
// any other name.
std::string tool_name(const json& tool) {
  if (!tool.is_object()) return {};
  auto f = tool.find("function");
  if (f == tool.end()) return {};
  const std::string* n = str_member(*f, "name");
  return n ? *n : std::string();
}

bool contains(const std::vector<std::string>& list, const std::string& name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

}  // namespace

// Cuts the text into words at white space, comma, plus, slash and semicolon and compares whole
// words: "text+Vision" gives "text" and "vision" and is true, while "television" is false.
bool is_vision_capability(std::string_view capability) {
  static constexpr std::array<std::string_view, 6> kWords = {"vision",     "image_url",   "image-url",
                                                             "multimodal", "image_input", "image-input"};
  std::string token;
  // Tests the finished word and empties it for the next one. Two separators in a row give an empty
  // word, which matches nothing.
  auto flush = [&] {
    bool hit = std::find(kWords.begin(), kWords.end(), token) != kWords.end();
    token.clear();
    return hit;
  };
  std::size_t pos = 0;
  while (pos < capability.size()) {
    std::size_t start = pos;
    char32_t c = utf8::decode(capability, pos);
    if (utf8::is_whitespace(c) || c == ',' || c == '+' || c == '/' || c == ';') {
      if (flush()) return true;
      continue;
    }
    // Copies the bytes of the decoded character and lowers ASCII letters only, so longer UTF-8
    // sequences stay intact.
    for (std::size_t i = start; i < pos; ++i) {
      char ch = capability[i];
      token += (ch >= 'A' && ch <= 'Z') ? static_cast<char>(ch - 'A' + 'a') : ch;
    }
  }
  // The last word has no separator after it, so it is tested here.
  return flush();
}

// The limit of 400 holds for each part, so the joined summary of several parts can be longer.
std::vector<std::string> summary_part_texts(const json& content) {
  std::vector<std::string> out;
  if (!content.is_array()) return out;
  for (const auto& part : content)
    if (const std::string* t = str_member(part, "text")) out.emplace_back(utf8::take(*t, 400));
  return out;
}

std::vector<std::string> tool_call_names(const json& tool_calls) {
  std::vector<std::string> out;
  if (!tool_calls.is_array()) return out;
  for (const auto& call : tool_calls) {
    if (!call.is_object()) continue;
    auto f = call.find("function");
    if (f == call.end()) continue;
    if (const std::string* n = str_member(*f, "name")) out.push_back(*n);
  }
  return out;
}

// The form of the content decides the body: a text, then a list, and otherwise an assistant's tool
// calls. With null content and calls to read_file and grep the result is "[assistant] [Called
// tools: read_file, grep]". None means there is nothing to show for the message.
std::optional<std::string> summarize_chat_message(const json& message) {
  const std::string* r = str_member(message, "role");
  std::string role = r ? *r : std::string("?");
  std::string body;
  auto c = message.is_object() ? message.find("content") : message.end();
  if (message.is_object() && c != message.end() && c->is_string()) {
    body = std::string(utf8::take(c->get_ref<const std::string&>(), 800));
  } else if (message.is_object() && c != message.end() && c->is_array()) {
    auto texts = summary_part_texts(*c);
    // A list without text parts ends here, even when an assistant's message also carries tool
    // calls.
    if (texts.empty()) return std::nullopt;
    body = join_texts(texts, " ");
  } else {
    auto tc = message.is_object() ? message.find("tool_calls") : message.end();
    if (role != "assistant" || !message.is_object() || tc == message.end() || !tc->is_array()) return std::nullopt;
    body = "[Called tools: " + join_texts(tool_call_names(*tc), ", ") + "]";
  }
  return "[" + role + "] " + body;
}

// Unlike summary_part_texts this neither cuts nor copies: the views point into `content`, which
// must outlive them.
std::vector<std::string_view> collect_text_parts(const json& content) {
  std::vector<std::string_view> out;
  if (!content.is_array()) return out;
  for (const auto& part : content)
    if (const std::string* t = str_member(part, "text")) out.emplace_back(*t);
  return out;
}

std::optional<McpToolEntry> read_mcp_tool_entry(const json& entry) {
  const std::string* name = str_member(entry, "name");
  if (!name) return std::nullopt;
  const std::string* desc = str_member(entry, "description");
  // Finding the name has already shown that `entry` is an object. Only the name is required; a
  // missing description becomes an empty text and a missing schema null.
  auto schema = entry.find("inputSchema");
  return McpToolEntry{*name, desc ? *desc : std::string(), schema == entry.end() ? json(nullptr) : *schema};
}

std::optional<std::string> mcp_text_part(const json& element) {
  if (!type_is(element, "text")) return std::nullopt;
  const std::string* t = str_member(element, "text");
  if (!t) return std::nullopt;
  return *t;
}

std::optional<std::pair<std::string, std::size_t>> file_line_count(const std::string& path) {
  // Past read_file's own limit no file was read whole to be counted.
  constexpr std::size_t kCountedFileCap = std::size_t{64} << 20;
  auto read = platform::read_regular_file(path, kCountedFileCap);
  if (!read || !*read || !utf8::valid(**read) || (*read)->empty()) return std::nullopt;
  const std::string& text = **read;
  // Counts newlines and adds one for an unfinished last line, so "a\nb" and "a\nb\n" both give 2.
  std::size_t lines = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  if (text.back() != '\n') ++lines;
  return std::make_pair(path, lines);
}

// Only the first two bars split the line, so the last field may hold more of them: "a1|now|fix|x"
// gives "a1", "now" and "fix|x".
std::optional<std::tuple<std::string, std::string, std::string>> parse_snapshot_log_line(std::string_view line) {
  auto a = line.find('|');
  if (a == std::string_view::npos) return std::nullopt;
  auto b = line.find('|', a + 1);
  if (b == std::string_view::npos) return std::nullopt;
  return std::make_tuple(std::string(line.substr(0, a)), std::string(line.substr(a + 1, b - a - 1)),
                         std::string(line.substr(b + 1)));
}

bool keep_tool_unless_denied(const json& tool, const std::vector<std::string>* deny, const protocol::ToolTable& tools) {
  std::string name = tool_name(tool);
  // The mission's own controls are never denied away.
  if (const auto* e = tools.find(name); e && e->traits.kind == protocol::ToolKind::Control) return true;
  // A null deny list denies nothing.
  return !(deny && contains(*deny, name));
}

// Deny wins over allow. Control tools get no exception here, so they too must be on the allow list
// to be kept.
bool keep_tool_if_allowed(const json& tool, const std::vector<std::string>& allow,
                          const std::vector<std::string>* deny) {
  std::string name = tool_name(tool);
  return contains(allow, name) && !(deny && contains(*deny, name));
}

}  // namespace varnel::llm
