#include "context/read_pruning.hpp"

#include <algorithm>
#include <initializer_list>
#include <set>
#include <unordered_map>
#include <vector>

#include "core/json_lean.hpp"
#include "core/log.hpp"
#include "core/utf8.hpp"
#include "protocol/tool_call.hpp"
#include "protocol/tool_entry.hpp"
#include "core/json_depth.hpp"

namespace varnel::context {

namespace {

bool starts_any(std::string_view t, std::initializer_list<std::string_view> ps) {
  return std::any_of(ps.begin(), ps.end(), [&](std::string_view p) { return t.starts_with(p); });
}
bool ends_any(std::string_view t, std::initializer_list<std::string_view> ps) {
  return std::any_of(ps.begin(), ps.end(), [&](std::string_view p) { return t.ends_with(p); });
}

bool keeps_line(std::string_view ext, std::string_view t) {
  if (ext == "rs")
    return starts_any(t, {"pub fn ", "fn ", "struct ", "pub struct ", "enum ", "pub enum ", "impl ", "pub impl ",
                          "trait ", "pub trait ", "use "});
  if (ext == "py") return starts_any(t, {"def ", "class ", "import ", "from ", "@"});
  if (ext == "js" || ext == "ts" || ext == "jsx" || ext == "tsx")
    return starts_any(t, {"class ", "function ", "export ", "import ", "interface ", "type ", "@"}) ||
           (t.starts_with("const ") &&
            (t.find("=>") != std::string_view::npos || t.find("function") != std::string_view::npos));
  return t.starts_with("#") ||
         (t.find(':') != std::string_view::npos && t.find("http") == std::string_view::npos && t.size() < 100);
}

// The traits of the tools a conversation names, each looked up in the table once a pass:
// the few names repeat over hundreds of messages.
class TraitsOf {
 public:
  explicit TraitsOf(const protocol::ToolTable& tools) : tools_(tools) {}
  const protocol::ToolTraits* operator()(std::string_view name) {
    for (const auto& [n, t] : seen_)
      if (n == name) return t;
    const auto* e = tools_.find(name);
    return seen_.emplace_back(name, e ? &e->traits : nullptr).second;
  }
  // A call that reads a file into the context or writes one.
  bool touches_file(std::string_view name) {
    const auto* t = (*this)(name);
    return t && (t->marks_read || t->mutates_files);
  }
  bool marks_read(std::string_view name) {
    const auto* t = (*this)(name);
    return t && t->marks_read;
  }

 private:
  const protocol::ToolTable& tools_;
  std::vector<std::pair<std::string_view, const protocol::ToolTraits*>> seen_;  // views into the messages
};

bool is_front_end(std::string_view p) {
  return ends_any(p, {".tsx", ".jsx", ".css"}) || p.find("/frontend/") != std::string_view::npos ||
         p.find("/components/") != std::string_view::npos;
}
bool is_config(std::string_view p) {
  return ends_any(p, {".env", "package.json", "Cargo.toml", "requirements.txt", "go.mod", "setup.py"});
}

// The lines of `content`: at "\n", a "\r" before it dropped, no empty last line.
std::vector<std::string_view> lines_of(std::string_view content) {
  std::vector<std::string_view> lines;
  for (std::size_t start = 0; start < content.size();) {
    auto nl = content.find('\n', start);
    auto piece = content.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (piece.ends_with('\r')) piece.remove_suffix(1);
    lines.push_back(piece);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return lines;
}

// The file's own text of a numbered line of read_file's answer ("  12 | text"), or
// nullopt for a line that is not one.
std::optional<std::string_view> numbered_text(std::string_view line) {
  std::size_t i = 0;
  while (i < line.size() && line[i] == ' ') ++i;
  const std::size_t digits = i;
  while (i < line.size() && line[i] >= '0' && line[i] <= '9') ++i;
  if (i == digits || line.substr(i, 3) != " | ") return std::nullopt;
  return line.substr(i + 3);
}

// A read_file answer: its header, then the file's lines, numbered.
bool is_read_answer(const std::vector<std::string_view>& lines) {
  return lines.size() >= 2 && lines[0].starts_with("File: ") && lines[1].starts_with("Showing lines ");
}

// The lines a skeleton keeps of `content`, and how many lines the file has there.
struct Skeleton {
  std::string ext, picked;
  std::size_t lines = 0;
};

Skeleton skeleton_of(std::string_view path, std::string_view content) {
  Skeleton k;
  auto lines = lines_of(content);
  auto slash = path.find_last_of('/');
  auto name = path.substr(slash == std::string_view::npos ? 0 : slash + 1);
  if (auto dot = name.find_last_of('.'); dot != std::string_view::npos) k.ext = std::string(name.substr(dot + 1));
  // Of a read_file answer the file's lines are judged, not its header or their numbers;
  // a kept line keeps its number.
  const bool numbered = is_read_answer(lines);
  if (!numbered) k.lines = lines.size();
  for (auto line : lines) {
    std::string_view text = line;
    if (numbered) {
      auto own = numbered_text(line);
      if (!own) continue;
      ++k.lines;
      text = *own;
    }
    auto t = utf8::trim(text);
    if (t.empty() || !keeps_line(k.ext, t)) continue;
    if (!k.picked.empty()) k.picked += '\n';
    k.picked += line;
  }
  return k;
}

std::string short_stub(std::string_view path, std::size_t lines) {
  return "[File content pruned to save context space. Path: '" + std::string(path) + "' (" + std::to_string(lines) +
         " lines). Use read_file to view it again if needed.]";
}

std::string skeleton_stub(std::string_view path, const Skeleton& k) {
  return "[File content pruned to skeleton stub. Path: '" + std::string(path) + "' (" + std::to_string(k.lines) +
         " lines total). Use read_file to view full details.]\n```" + k.ext + "\n" + k.picked + "\n```";
}

}  // namespace

std::string file_skeleton_stub(std::string_view path, std::string_view content) {
  const Skeleton k = skeleton_of(path, content);
  return k.picked.empty() ? short_stub(path, k.lines) : skeleton_stub(path, k);
}

std::optional<std::string> pruned_read(std::string_view path, std::string_view content) {
  const Skeleton k = skeleton_of(path, content);
  // The skeleton's lines alone are at least as long as the read: the short form serves.
  if (!k.picked.empty() && k.picked.size() < content.size())
    if (std::string stub = skeleton_stub(path, k); stub.size() < content.size()) return stub;
  if (std::string stub = short_stub(path, k.lines); stub.size() < content.size()) return stub;
  return std::nullopt;
}

namespace {

ReadScan::Entry entry_of(const protocol::ChatMessage& m, TraitsOf& traits) {
  ReadScan::Entry e;
  const auto role = m.role_or();
  if (role == "tool") {
    e.kind = ReadScan::Entry::Kind::Tool;
    const std::string* name_text = m.name_text();
    const std::string_view name = name_text ? std::string_view(*name_text) : std::string_view();
    e.touches = traits.touches_file(name);
    if (!e.touches) return e;
    e.reads = traits.marks_read(name);
    e.call_id = std::string(m.call_id_or());
    const std::string* c = m.content_text();
    e.prunable = c && !c->starts_with(kPrunedMarker);
    return e;
  }
  if (role != "assistant") return e;
  e.kind = ReadScan::Entry::Kind::Assistant;
  // A call of another form reads as empty where a member is not a text.
  for (const auto& c : m.listed_calls())
    if (traits.touches_file(c.name))
      if (auto p = string_member_lean(c.arguments ? std::string_view(*c.arguments) : std::string_view("{}"), "path"))
        e.calls.push_back({c.id ? *c.id : std::string(), std::move(*p), traits.marks_read(c.name)});
  return e;
}

}  // namespace

namespace {

using Kind = ReadScan::Entry::Kind;

// Drops the entries from `keep` on, and what was noted of them.
void drop_entries(ReadScan& scan, std::size_t keep) {
  auto& entries = scan.entries;
  for (std::size_t i = entries.size(); i-- > keep;)
    for (const auto& c : entries[i].calls) {
      auto it = scan.call_paths.find(c.id);
      if (it == scan.call_paths.end()) continue;
      while (!it->second.empty() && it->second.back().first >= keep) it->second.pop_back();
      if (it->second.empty()) scan.call_paths.erase(it);
    }
  if (keep < entries.size()) entries.resize(keep);
  scan.prunable_reads.erase(scan.prunable_reads.lower_bound(keep), scan.prunable_reads.end());
}

void add_entry(ReadScan& scan, ReadScan::Entry e) {
  const std::size_t i = scan.entries.size();
  for (const auto& c : e.calls) scan.call_paths[c.id].emplace_back(i, c.path);
  if (e.kind == Kind::Tool && e.reads && e.prunable) scan.prunable_reads.insert(i);
  scan.entries.push_back(std::move(e));
}

// The path of the call a tool answer answers: the latest call of its id.
const std::string* answered_path(const ReadScan& scan, const ReadScan::Entry& e) {
  auto it = scan.call_paths.find(e.call_id);
  return it == scan.call_paths.end() ? nullptr : &it->second.back().second;
}

}  // namespace

std::size_t prune_read_file_results(protocol::Conversation& conversation,
                                    const std::optional<std::string>& node_files_json, ReadScan& scan,
                                    const protocol::ToolTable& tools) {
  const auto& messages = conversation.messages();
  auto& entries = scan.entries;
  drop_entries(scan, std::min(entries.size(), conversation.unchanged_before(scan.mark)));
  TraitsOf traits(tools);
  for (std::size_t i = entries.size(); i < messages.size(); ++i) add_entry(scan, entry_of(messages[i], traits));
  scan.mark = conversation.mark();
  if (scan.prunable_reads.empty()) return 0;

  // The three paths touched last (read or written), from the end back.
  std::vector<std::string_view> recent;
  for (std::size_t i = entries.size(); i-- > 0 && recent.size() < 3;) {
    const auto& e = entries[i];
    if (e.kind != Kind::Tool || !e.touches) continue;
    const auto* path = answered_path(scan, e);
    if (path && std::find(recent.begin(), recent.end(), *path) == recent.end()) recent.push_back(*path);
  }
  std::set<std::string_view> edited_now;
  for (std::size_t i = entries.size(); i-- > 0;) {
    if (entries[i].kind != Kind::Assistant) continue;
    for (const auto& c : entries[i].calls)
      if (!c.reads) edited_now.insert(c.path);
    break;
  }
  std::set<std::string> node_files;
  if (node_files_json) {
    json parsed = parse_json(*node_files_json, false);
    if (parsed.is_array())
      for (const auto& f : parsed)
        if (f.is_string()) node_files.insert(f.get<std::string>());
  }
  auto keeps = [&](const std::string& path) {
    bool keep = !is_front_end(path);
    if (edited_now.count(path)) keep = true;
    if (!is_config(path))
      keep = keep && (std::find(recent.begin(), recent.end(), path) != recent.end() || path.ends_with("tsconfig.json"));
    return keep || node_files.count(path) > 0;
  };
  std::size_t replaced = 0;
  for (auto it = scan.prunable_reads.begin(); it != scan.prunable_reads.end();) {
    const std::size_t i = *it;
    const auto* found = answered_path(scan, entries[i]);
    if (!found || keeps(*found)) {
      ++it;
      continue;
    }
    const std::string path = *found;
    auto stub = pruned_read(path, *messages[i].content_text());
    entries[i].prunable = false;  // the stub is marked pruned; nothing else of it changed
    it = scan.prunable_reads.erase(it);
    if (!stub) continue;  // a read no stub is smaller than stays as it is
    conversation.edit(i, [&](protocol::ChatMessage& e) { e.set_text(std::move(*stub)); });
    ++replaced;
    log::error("[VR-Compact] Pruned read file content to skeleton stub for: {}", path);
  }
  scan.mark = conversation.mark();
  return replaced;
}

}  // namespace varnel::context
