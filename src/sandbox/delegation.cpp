#include "sandbox/delegation.hpp"

#include <algorithm>
#include <filesystem>

#include "core/content_hash.hpp"
#include "core/utf8.hpp"
#include "platform/regular_file.hpp"
#include "sandbox/agents_rules.hpp"
#include "sandbox/risk_guards.hpp"
#include "sandbox/tool_traits.hpp"

namespace varnel::sandbox {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kRules =
    "rules: Stay within relevant_paths when possible. Return concrete file changes. No recursive delegate_to_agent. "
    "Do not ask the user \u2014 finish the subtask.";

// Past read_file's own limit a project file is none a subtask reads whole.
constexpr std::size_t kProjectFileCap = std::size_t{64} << 20;

// The whole file as UTF-8 text; nothing where no regular file stands, when it cannot be
// read, holds more than the cap or is not UTF-8.
std::optional<std::string> read_text_file(const std::string& path) {
  auto text = platform::read_regular_file(path, kProjectFileCap);
  if (!text || !*text || !utf8::valid(**text)) return std::nullopt;
  return std::move(**text);
}

std::string trim_slashes(std::string_view ws) {
  while (!ws.empty() && ws.back() == '/') ws.remove_suffix(1);
  return std::string(ws);
}

bool is_absolute(std::string_view p) { return fs::path(std::string(p)).is_absolute(); }

// The receipt's resolution: a leading "./" stays.
std::string resolve_kept(std::string_view path, std::string_view workspace) {
  if (is_absolute(path) || workspace.empty()) return std::string(path);
  return trim_slashes(workspace) + "/" + std::string(path);
}

bool token_char_trimmed(char c) {
  return c == '"' || c == '\'' || c == '(' || c == ')' || c == ',' || c == ':' || c == '`';
}

std::vector<std::string> split_white(std::string_view text) {
  std::vector<std::string> out;
  std::string cur;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t at = i;
    char32_t c = utf8::decode(text, i);
    if (utf8::is_whitespace(c)) {
      if (!cur.empty()) out.push_back(std::move(cur)), cur.clear();
    } else {
      cur.append(text.substr(at, i - at));
    }
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

std::string file_name_of(const std::string& path) {
  auto name = fs::path(path).filename().string();
  return name.empty() || !utf8::valid(name) ? path : name;
}

}  // namespace

std::vector<std::string> extract_candidate_paths(std::string_view text, std::string_view workspace) {
  static constexpr std::string_view kExt[] = {".rs", ".ts", ".tsx", ".js", ".py", ".go", ".md", ".json"};
  std::vector<std::string> out;
  for (auto& raw : split_white(text)) {
    std::string_view t = raw;
    while (!t.empty() && token_char_trimmed(t.front())) t.remove_prefix(1);
    while (!t.empty() && token_char_trimmed(t.back())) t.remove_suffix(1);
    if (t.empty()) continue;
    bool candidate = t.find('/') != std::string_view::npos ||
                     (t.size() >= 3 && std::any_of(std::begin(kExt), std::end(kExt),
                                                   [&](std::string_view e) { return t.ends_with(e); }));
    if (!candidate || (t.size() >= 4 && t.starts_with("http"))) continue;
    std::string resolved;
    if (is_absolute(t) || workspace.empty()) {
      resolved = std::string(t);
    } else {
      while (t.starts_with("./")) t.remove_prefix(2);
      resolved = trim_slashes(workspace) + "/" + std::string(t);
    }
    if (std::find(out.begin(), out.end(), resolved) != out.end()) continue;
    out.push_back(std::move(resolved));
    if (out.size() >= 8) break;
  }
  return out;
}

std::string build_delegation_manifest(std::string_view goal, std::string_view subtask, std::string_view caller_context,
                                      std::string_view workspace, const std::vector<std::string>& parent_reads) {
  std::vector<std::string> lines{"[DELEGATION_MANIFEST]"};
  lines.push_back("original_goal: " + std::string(utf8::take(goal, 400)));
  lines.push_back("subtask: " + std::string(utf8::take(subtask, 800)));
  if (!utf8::trim(caller_context).empty())
    lines.push_back("caller_context: " + std::string(utf8::take(caller_context, 800)));

  auto paths = extract_candidate_paths(subtask, workspace);
  auto from_context = extract_candidate_paths(caller_context, workspace);
  paths.insert(paths.end(), from_context.begin(), from_context.end());
  for (std::size_t i = 0; i < parent_reads.size() && i < 5; ++i)
    if (std::find(paths.begin(), paths.end(), parent_reads[i]) == paths.end()) paths.push_back(parent_reads[i]);
  if (paths.size() > 8) paths.resize(8);

  if (!paths.empty()) {
    lines.emplace_back("relevant_paths:");
    for (const auto& p : paths) {
      auto text = read_text_file(p);
      lines.push_back("- " + p + " (hash=" + (text ? content_hash(*text) : std::string("missing")) + ")");
    }
    lines.emplace_back("path_excerpts:");
    int shown = 0;
    for (const auto& p : paths) {
      if (shown >= 3) break;
      auto text = read_text_file(p);
      if (!text) continue;
      lines.push_back("--- " + file_name_of(p) + " ---\n" + std::string(utf8::take(*text, 400)) + "\n");
      ++shown;
    }
  }
  lines.emplace_back(kRules);

  std::string joined;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) joined += '\n';
    joined += lines[i];
  }
  if (joined.size() > kManifestMaxBytes)
    joined = std::string(utf8::take(joined, kManifestMaxBytes)) + "\n\u2026(manifest truncated)\n";
  return joined;
}

bool has_write_intent(std::string_view description) {
  static constexpr std::string_view kReadOnly[] = {"read only",    "read-only",    "review only",
                                                   "analyze only", "inspect only", "do not edit",
                                                   "don't edit",   "no edits",     "no changes"};
  auto lower = utf8::to_lower(description);
  return std::none_of(std::begin(kReadOnly), std::end(kReadOnly),
                      [&](std::string_view p) { return lower.find(p) != std::string::npos; });
}

std::optional<std::string> read_edit_target(const protocol::ToolTraits& traits, const json& args,
                                            std::string_view workspace) {
  if (!edits_named_text(traits)) return std::nullopt;
  const std::string& key = traits.path_args.front();
  if (!args.is_object() || !args.contains(key) || !args[key].is_string()) return std::nullopt;
  return read_text_file(resolve_kept(args[key].get<std::string>(), workspace));
}

void record_changed_file(DelegationMutations& m, std::string path, std::string op,
                         const std::optional<std::string>& before, const std::optional<std::string>& after,
                         const std::optional<std::string>& group_id) {
  m.changed_files.push_back(
      {std::move(path), std::move(op), content_hash(before.value_or("")), content_hash(after.value_or(""))});
  if (group_id && !group_id->empty() &&
      std::find(m.mutation_groups.begin(), m.mutation_groups.end(), *group_id) == m.mutation_groups.end())
    m.mutation_groups.push_back(*group_id);
}

void capture_mutation_before(DelegationMutations& m, const protocol::ToolTraits& traits, const json& args,
                             std::string_view workspace, const std::optional<std::string>& before) {
  if (!traits.edits_text) return;
  if (writes_named_file(traits)) {
    auto path = named_path(traits, args);
    if (path.empty()) return;
    auto resolved = resolve_kept(path, workspace);
    auto after = read_text_file(resolved);
    std::string op = traits.creates_files && !before ? "add" : "update";
    record_changed_file(m, std::move(resolved), std::move(op), before, after);
    return;
  }
  if (!traits.patch_paths) return;
  for (auto& t : tool_call_target_paths(traits, args, workspace)) {
    auto after = read_text_file(t);
    record_changed_file(m, std::move(t), "patch", std::nullopt, after);
  }
}

std::string build_delegation_receipt(const DelegationMutations& m) {
  std::string out = "[DELEGATION_RECEIPT]\n";
  if (!m.summary.empty()) out += "summary: " + std::string(utf8::take(m.summary, 500)) + "\n";
  if (!m.mutation_groups.empty()) {
    out += "mutation_groups: ";
    for (std::size_t i = 0; i < m.mutation_groups.size(); ++i) out += (i ? ", " : "") + m.mutation_groups[i];
    out += "\n";
  }
  if (m.changed_files.empty()) {
    out += "changed_files: (none recorded)\n";
  } else {
    out += "changed_files:\n";
    for (const auto& e : m.changed_files)
      out += "- " + e.path + " (" + e.op + ") before=" + e.before_hash + " after=" + e.after_hash + "\n";
  }
  out += "Parent: verify paths/hashes with read_file or list_dir. Do not trust summary alone.\n";
  return out;
}

}  // namespace varnel::sandbox
