/*
 * Reduces operations and plan steps to comparable lower-case file names and decides from them
 * whether an operation belongs to a step. A step's names come from its file list and from
 * file-like words in its texts; an operation's single name comes from its target. Both go through
 * path_file_name, which rests on normalize_path_key, so a change to that normalisation affects
 * both sides alike. An explicit node_id in the arguments settles a match before names are
 * compared.
 */
#include "learning/operations.hpp"

#include <algorithm>
#include <array>

#include "core/json.hpp"
#include "core/utf8.hpp"
#include "tooldefs/definitions.hpp"
#include "core/json_depth.hpp"

namespace varnel::learning {

namespace {

protocol::Retrospective role_of(std::string_view tool, const protocol::ToolTable& tools) {
  return protocol::traits_of(tools, tool).retrospective;
}

bool ascii_alpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool ascii_alnum(char c) { return ascii_alpha(c) || (c >= '0' && c <= '9'); }

std::string_view strip_ends(std::string_view s, std::string_view chars) {
  while (!s.empty() && chars.find(s.front()) != std::string_view::npos) s.remove_prefix(1);
  while (!s.empty() && chars.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
  return s;
}

// Missing arguments give a JSON null and malformed ones a discarded value instead of an exception.
// Neither is an object, so the callers' is_object test covers both.
json parse_args(const std::optional<std::string>& args) {
  if (!args) return json();
  return parse_json(*args, false);
}

// Slash, backslash, dot and colon are deliberately absent from the set, so that a path in running
// text stays in one piece.
bool separator(char32_t c) {
  static constexpr std::u32string_view kSep = U"\"'()*,;<>[]`{}|";
  return utf8::is_whitespace(c) || kSep.find(c) != std::u32string_view::npos;
}

}  // namespace

// A logged call named "grep" (no tool of this table) counts as a look around too.
bool is_recon_tool(std::string_view tool, const protocol::ToolTable& tools) {
  return tool == "grep" || role_of(tool, tools) == protocol::Retrospective::Recon;
}
bool is_change_tool(std::string_view tool, const protocol::ToolTable& tools) {
  return role_of(tool, tools) == protocol::Retrospective::Change;
}

// An empty recorded path falls through to the arguments. There the first key holding a string
// wins, and a value of another type is skipped.
std::optional<std::string> operation_target(const RecordedOperation& op) {
  if (op.file_path && !op.file_path->empty()) return op.file_path;
  json j = parse_args(op.args_json);
  if (!j.is_object()) return std::nullopt;
  for (const char* key : {"path", "file_path", "command"}) {
    auto it = j.find(key);
    if (it != j.end() && it->is_string()) return it->get<std::string>();
  }
  return std::nullopt;
}

std::string normalize_path_key(std::string_view text) {
  std::string s(utf8::trim(text));
  std::ranges::replace(s, '\\', '/');
  return utf8::to_lower(strip_ends(s, "/"));
}

std::string path_file_name(std::string_view text) {
  std::string key = normalize_path_key(text);
  auto slash = key.rfind('/');
  return slash == std::string::npos ? key : key.substr(slash + 1);
}

// The stem needs two characters and a letter, and the extension one to eight ASCII letters or
// digits. So "main.cpp" passes, while "10.5" fails for want of a letter and "e.g." fails because
// its stem is only "e".
bool looks_like_file_name(std::string_view text) {
  std::string_view s = strip_ends(text, "\"'*.`");
  auto dot = s.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string_view stem = s.substr(0, dot), ext = s.substr(dot + 1);
  if (stem.size() < 2 || std::ranges::none_of(stem, ascii_alpha)) return false;
  if (ext.empty() || ext.size() > 8 || !std::ranges::all_of(ext, ascii_alnum)) return false;
  return stem.find("://") == std::string_view::npos;
}

// From "edit src/Main.cpp, then run" the pieces are "edit", "src/Main.cpp", an empty one between
// comma and space, "then" and "run"; only "src/main.cpp" is kept. Repeated mentions stay in the
// result, in text order.
std::vector<std::string> file_mentions(std::string_view text) {
  std::vector<std::string> out;
  auto take = [&](std::string_view piece) {
    piece = strip_ends(piece, "#.:");
    if (piece.empty()) return;
    std::string key = normalize_path_key(piece);
    bool nested = key.find('/') != std::string::npos;
    if (looks_like_file_name(nested ? path_file_name(key) : key)) out.push_back(std::move(key));
  };
  std::size_t start = 0, pos = 0;
  while (pos < text.size()) {
    // Decoding moves pos past the character, so its start is kept to end the piece before the
    // separator.
    std::size_t at = pos;
    char32_t c = utf8::decode(text, pos);
    if (!separator(c)) continue;
    take(text.substr(start, at - start));
    start = pos;
  }
  // Text that doesn't end in a separator still has its last piece pending here.
  take(text.substr(start));
  return out;
}

StepPaths step_paths(const TaskNodeRecord& step) {
  StepPaths out{step.id, {}};
  auto add = [&](std::string_view path) {
    if (auto name = path_file_name(path); !name.empty()) out.file_names.insert(std::move(name));
  };
  if (step.files_json) {
    json files = parse_json(*step.files_json, false);
    // One entry that isn't a string discards the whole list; the names found in the step's texts
    // still count.
    if (files.is_array() && std::ranges::all_of(files, [](const json& f) { return f.is_string(); }))
      for (const auto& f : files) add(f.get_ref<const std::string&>());
  }
  auto mentions_of = [&](std::string_view text) {
    for (const auto& m : file_mentions(text)) add(m);
  };
  mentions_of(step.label);
  for (const auto* t : {&step.description, &step.verify_command, &step.result})
    if (*t) mentions_of(**t);
  return out;
}

OperationPaths operation_paths(const RecordedOperation& op) {
  OperationPaths out;
  json args = parse_args(op.args_json);
  if (args.is_object()) {
    auto it = args.find("node_id");
    if (it != args.end() && it->is_string()) out.node_id = it->get<std::string>();
  }
  // A command is treated like a path: "python src/run.py" yields "run.py".
  if (auto target = operation_target(op)) out.target_name = path_file_name(*target);
  return out;
}

// Two path keys A and B match when they are equal, when one ends with "/" and the other,
// or when their last segments are equal. A non-empty key never begins or ends with "/",
// so its last segment is non-empty, and each of the first two cases has equal last
// segments too: the last segments decide alone.
bool operation_matches_step(const OperationPaths& op, const StepPaths& step) {
  if (op.node_id && *op.node_id == step.id) return true;
  return !op.target_name.empty() && step.file_names.contains(op.target_name);
}

// Reads both sides again on every call, JSON parsing included; loops over many pairs should
// prepare the paths once.
bool operation_matches_step(const RecordedOperation& op, const TaskNodeRecord& step) {
  return operation_matches_step(operation_paths(op), step_paths(step));
}

}  // namespace varnel::learning
