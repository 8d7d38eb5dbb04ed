/*
 * Builds a text map of a workspace and caches it, and separately lists a workspace as JSON.
 * build_repo_map tries the cached text first; otherwise scan_repo_entries walks the tree into a
 * flat list, with summarise_file reading each kept file for its line count and first names. That
 * list is sorted, printed as far as the budget allows, and followed by key files and stack labels.
 * The same list becomes file_index.json, and the finished text goes to the cache last.
 * walk_workspace_files shares the name and path helpers but has its own skip rules and no limit on
 * depth or count.
 */
#include "context/repo_map.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <set>

#include "context/brain_files.hpp"
#include "context/compaction.hpp"
#include "context/deliverables.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"
#include "platform/regular_file.hpp"

namespace varnel::context {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxRecords = 500;
// Entries of the root have depth 0, so a folder found at depth 4 is still listed, but its contents
// would be depth 5 and are not.
constexpr std::uint64_t kMaxDepth = 4;
constexpr std::size_t kNameLines = 30;
// A name is found at a line's start, so a very long head line needs only its start.
constexpr std::size_t kHeadLineCap = 4096;

const std::set<std::string_view> kSkipDirs = {"target", "vendor", "node_modules", "__pycache__", "dist",
                                              "build",  "venv",   "coverage",     "Pods"};
const std::set<std::string_view> kSkipFiles = {"Thumbs.db", "yarn.lock", "Cargo.lock", "pnpm-lock.yaml",
                                               "package-lock.json"};
const std::set<std::string_view> kSkipExtensions = {"pyc",  "pyo",  "map",   "ico",  "png", "jpg",
                                                    "jpeg", "gif",  "svg",   "webp", "mp4", "webm",
                                                    "mov",  "woff", "woff2", "ttf",  "eot", "wasm"};

std::string name_of(const fs::path& p) { return utf8::lossy(p.filename().string()); }

// The scan asks this before it knows the entry's type, so it holds for folders as well as files;
// three dotted names are let through.
bool hidden_skipped(const std::string& name) {
  return name.starts_with(".") && name != ".gitignore" && name != ".env.example" && name != ".eslintrc.js";
}

// Without a dot the whole name serves as the extension: "Makefile" gives "makefile", while
// "a.test.TS" gives "ts".
std::string extension_of(const std::string& name) {
  auto dot = name.rfind('.');
  return ascii_lower(dot == std::string::npos ? name : name.substr(dot + 1));
}

bool file_skipped(const std::string& name) {
  if (kSkipFiles.count(name)) return true;
  if (kSkipExtensions.count(extension_of(name))) return true;
  // For "app.min.js" extension_of sees only "js", so minified files need a test on the whole name.
  const std::string lower = ascii_lower(name);
  return lower.ends_with(".min.js") || lower.ends_with(".min.css");
}

// Works on the path's text alone and follows no links. lexically_relative returns an empty path
// when there is no relative form, and then the path is used as given.
std::string relative_text(const fs::path& p, const fs::path& root) {
  auto rel = p.lexically_relative(root);
  return utf8::lossy((rel.empty() ? p : rel).string());
}

bool word_char(char32_t c) { return c == U'_' || utf8::is_alphanumeric(c); }

// decode moves pos past the character it reads, so end trails behind and marks where the last
// accepted character stops: "load_all(x)" gives "load_all". The result is empty when the first
// character is not a word character.
std::string leading_word(std::string_view s) {
  std::size_t pos = 0, end = 0;
  while (pos < s.size()) {
    if (!word_char(utf8::decode(s, pos))) break;
    end = pos;
  }
  return std::string(s.substr(0, end));
}

std::string_view drop_prefix(std::string_view s, std::string_view p) {
  return s.starts_with(p) ? s.substr(p.size()) : s;
}

// Expects a trimmed line, since the prefixes must stand at its start. A Rust name runs up to "(",
// so type parameters stay: "pub fn get<T>(k: u8)" gives "get<T>". A Python name stops at the first
// character that is not a word character: "class Foo(Base):" gives "Foo".
std::optional<std::string> defined_name(const std::string& ext, std::string_view line) {
  if (ext == "rs") {
    if (!line.starts_with("pub fn ") && !line.starts_with("pub async fn ")) return std::nullopt;
    auto rest = drop_prefix(drop_prefix(line, "pub async fn "), "pub fn ");
    return std::string(rest.substr(0, rest.find('(')));
  }
  if (ext == "ts" || ext == "js" || ext == "tsx" || ext == "jsx") {
    if (!line.starts_with("export default") && !line.starts_with("export function") &&
        !line.starts_with("export const"))
      return std::nullopt;
    return leading_word(
        drop_prefix(drop_prefix(drop_prefix(line, "export default "), "export function "), "export const "));
  }
  if (ext == "py") {
    if (!line.starts_with("def ") && !line.starts_with("class ")) return std::nullopt;
    return leading_word(drop_prefix(drop_prefix(line, "def "), "class "));
  }
  return std::nullopt;
}

// Bytes at the end of `s` that start a sequence the next chunk completes.
std::size_t incomplete_tail(std::string_view s) {
  // Steps back over at most three bytes to find the lead byte of the last character. For a chunk
  // ending in E2 82 the lead is 2 back and needs 3 bytes, so 2 are reported; for E2 82 AC the
  // character is complete and the answer is 0. Malformed bytes are not judged here: utf8::valid
  // sees them in the caller.
  for (std::size_t back = 1; back <= 3 && back <= s.size(); ++back) {
    auto b = static_cast<unsigned char>(s[s.size() - back]);
    if ((b & 0xC0) == 0x80) continue;  // continuation byte: keep looking for its lead
    std::size_t need = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
    return need > back ? back : 0;
  }
  return 0;
}

// Counts lines and collects the first lines in one streamed pass, so a file of any size
// is held a piece at a time; false when no regular file stands there, it is not UTF-8
// text or cannot be read.
bool read_text_summary(const fs::path& p, std::uint64_t& lines, std::vector<std::string>& head) {
  auto f = platform::open_regular_file(p);
  if (!f) return false;
  std::array<char, 64 * 1024> buf{};
  std::string carry, current;
  bool any = false;
  // Holds the last byte seen, across chunks, so that the end of the file can tell whether an
  // unterminated line remains.
  char last = '\n';
  lines = 0;
  for (;;) {
    auto read = platform::read_fully(f->fd.get(), buf.data(), buf.size());
    if (!read) return false;
    const std::size_t got = *read;
    if (got == 0) break;
    any = true;
    // A character split between two reads is joined here: its first bytes were held back in carry,
    // and without that the validity check would reject good text at a buffer boundary.
    std::string chunk = carry + std::string(buf.data(), got);
    const std::size_t tail = incomplete_tail(chunk);
    carry = chunk.substr(chunk.size() - tail);
    chunk.erase(chunk.size() - tail);
    if (!utf8::valid(chunk)) return false;
    for (char c : chunk) {
      if (c == '\n') {
        ++lines;
        if (head.size() < kNameLines) head.push_back(std::move(current));
        // A moved-from string has no specified value, so it must be cleared before the next line
        // is collected.
        current.clear();
      } else if (head.size() < kNameLines && current.size() < kHeadLineCap) {
        current += c;
      }
    }
    if (!chunk.empty()) last = chunk.back();
  }
  // Bytes still held back at the end of the file are a character cut short, so the file is not
  // valid UTF-8.
  if (!carry.empty()) return false;
  // A last line without a newline counts too: "a\nb" gives 2 lines, "a\n" gives 1 and an empty
  // file 0.
  if (any && last != '\n') {
    ++lines;
    if (head.size() < kNameLines) head.push_back(std::move(current));
  }
  return true;
}

RepoMapEntry summarise_file(const fs::path& p, std::string path, std::uint64_t depth, const std::string& name) {
  RepoMapEntry e{std::move(path), {}, 0, depth, false};
  std::vector<std::string> head;
  // A failed read may already have counted some lines, so the count is reset below. The size is
  // asked for without throwing, and an error shows as 0.
  if (!read_text_summary(p, e.lines, head)) {
    std::error_code ec;
    auto size = fs::file_size(p, ec);
    e.summary = std::to_string(ec ? 0 : size) + "B binary";
    e.lines = 0;
    return e;
  }
  const std::string ext = extension_of(name);
  std::vector<std::string> names;
  for (const auto& raw : head) {
    // A cut head line may end inside a character; trim only what is valid.
    auto line = utf8::trim(std::string_view(raw).substr(0, raw.size() - incomplete_tail(raw)));
    // The line was trimmed, so indented definitions count as well, such as a method inside a
    // Python class.
    auto n = defined_name(ext, line);
    if (n && !n->empty()) names.push_back(std::move(*n));
    if (names.size() == 3) break;
  }
  if (!names.empty()) {
    e.summary = "exports: ";
    for (std::size_t i = 0; i < names.size(); ++i) e.summary += (i ? ", " : "") + names[i];
  }
  return e;
}

std::string summary_suffix(const RepoMapEntry& e) { return e.summary.empty() ? "" : " — " + e.summary; }

// Each label appears at most once, in the table's order: the first marker found in the root ends
// the search for that label. An error while looking counts as not found.
std::vector<std::string> stack_labels(const fs::path& root) {
  static const std::vector<std::pair<std::vector<const char*>, const char*>> markers = {
      {{"Cargo.toml"}, "Rust"},
      {{"package.json"}, "Node.js"},
      {{"tsconfig.json"}, "TypeScript"},
      {{"pyproject.toml", "setup.py"}, "Python"},
      {{"go.mod"}, "Go"},
      {{"tauri.conf.json", "src-tauri"}, "Tauri"},
      {{"vite.config.ts", "vite.config.js"}, "Vite"},
      {{"next.config.js", "next.config.mjs"}, "Next.js"},
      {{"Dockerfile"}, "Docker"}};
  std::vector<std::string> out;
  for (const auto& [names, label] : markers)
    for (const char* n : names) {
      std::error_code ec;
      if (fs::exists(root / n, ec)) {
        out.emplace_back(label);
        break;
      }
    }
  return out;
}

// A cache dated in the future is refused, as its negative age would otherwise pass for fresh. An
// age of 299 seconds is accepted and 300 is not. `text` may be filled even when the answer is
// false, so use it only on true.
bool fresh_cache(const std::string& workspace, const fs::path& cache, const std::string& name, std::string& text) {
  std::error_code ec;
  auto mtime = fs::last_write_time(cache, ec);
  if (ec) return false;
  auto now = fs::file_time_type::clock::now();
  if (mtime > now || now - mtime >= std::chrono::seconds(300)) return false;
  auto read = read_brain_file(workspace, name);
  if (!read) return false;
  text = std::move(*read);
  return !text.empty() && utf8::valid(text);
}

}  // namespace

void scan_repo_entries(const fs::path& dir, const fs::path& root, std::uint64_t depth, std::vector<RepoMapEntry>& out) {
  // The record limit is tested only on entering a folder, so one folder's own entries can carry
  // the list well past 500.
  if (depth > kMaxDepth || out.size() > kMaxRecords) return;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  std::vector<fs::directory_entry> entries;
  for (auto end = fs::directory_iterator(); it != end; it.increment(ec)) {
    if (ec) break;
    entries.push_back(*it);
  }
  // directory_iterator promises no order; sorting makes the scan repeatable, and with it the
  // choice of folders entered before the limit is reached.
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.path().filename().string() < b.path().filename().string(); });
  for (const auto& entry : entries) {
    const std::string name = name_of(entry.path());
    if (hidden_skipped(name)) continue;
    std::string path = relative_text(entry.path(), root);
    std::error_code sec;
    if (entry.is_directory(sec)) {
      if (kSkipDirs.count(name)) continue;
      out.push_back({path + "/", {}, 0, depth, true});
      // is_directory follows links, so a linked folder has got this far and been listed; not
      // entering it keeps a link cycle from being walked.
      if (!entry.is_symlink(sec)) scan_repo_entries(entry.path(), root, depth + 1, out);
    } else if (!sec) {
      if (file_skipped(name)) continue;
      out.push_back(summarise_file(entry.path(), std::move(path), depth, name));
    }
  }
}

void write_file_index(const std::string& workspace, const std::vector<RepoMapEntry>& entries) {
  json paths = json::array();
  for (const auto& e : entries)
    if (!e.is_dir) paths.push_back(e.path);
  (void)write_brain_file(workspace, "file_index.json", paths.dump(2));
}

std::string build_repo_map(const std::string& workspace, std::uint64_t budget, const std::string& cache_name) {
  const std::string brain = brain_folder(workspace);
  const fs::path cache = brain + "/" + cache_name;
  const fs::path root(workspace);
  std::error_code ec;
  const bool is_dir = fs::is_directory(root, ec);
  if (std::string cached; fresh_cache(workspace, cache, cache_name, cached)) {
    // The index is a separate file and may be gone while the map is still fresh, so it is rebuilt
    // here without touching the cached text.
    if (!fs::exists(brain + "/file_index.json", ec) && is_dir) {
      std::vector<RepoMapEntry> entries;
      scan_repo_entries(root, root, 0, entries);
      write_file_index(workspace, entries);
    }
    return cached;
  }
  if (!is_dir) return "📁 " + workspace + " (not a directory)";

  std::vector<RepoMapEntry> entries;
  scan_repo_entries(root, root, 0, entries);
  // Replaces the scan's pre-order with folders first, then files by full path; the listing, the
  // key files and the index below follow this order.
  std::stable_sort(entries.begin(), entries.end(), [](const RepoMapEntry& a, const RepoMapEntry& b) {
    if (a.is_dir != b.is_dir) return a.is_dir;
    return a.path < b.path;
  });
  // These pointers lead into entries, which must not grow or be reordered from here on.
  std::vector<const RepoMapEntry*> files;
  for (const auto& e : entries)
    if (!e.is_dir) files.push_back(&e);

  std::string text = "PROJECT MAP:\n";
  // Holds 1100 bytes back from the listing: a budget of 4500 leaves 3400, header included. A
  // budget of 1100 or less leaves 0, so no file line fits. The sections after the listing are not
  // measured against the budget.
  const std::uint64_t room = budget > 1100 ? budget - 1100 : 0;
  std::uint64_t count = 0, total_lines = 0;
  for (const auto* e : files) {
    ++count;
    total_lines += e->lines;
    std::string line = std::string(2 * e->depth, ' ') + "📄 " + e->path + " (" + std::to_string(e->lines) + " lines)" +
                       summary_suffix(*e) + "\n";
    if (text.size() + line.size() > room) {
      text += "  ... and " + std::to_string(files.size() - count) + " more files\n";
      break;
    }
    text += line;
  }
  text += "\nTotal: " + std::to_string(count) + " files, " + std::to_string(total_lines) + " lines\n";

  static constexpr std::array<std::string_view, 16> kWords = {
      "api",  "route",  "router", "config",     "auth",    "server",     "main", "index",
      "app.", "schema", "model",  "controller", "handler", "middleware", "test", "spec"};
  std::string block;
  std::set<const RepoMapEntry*> listed;
  std::size_t block_lines = 0;
  // The order of the words ranks the files, and a file is listed under the first word found
  // anywhere in its lowercased path, folder names included. All scanned files are considered, also
  // those the listing had no room for, up to 28 lines in total.
  for (auto word : kWords) {
    for (const auto* e : files) {
      if (block_lines >= 28) break;
      if (listed.count(e) || ascii_lower(e->path).find(word) == std::string::npos) continue;
      listed.insert(e);
      block += "- " + e->path + " (" + std::to_string(e->lines) + " lines)" + summary_suffix(*e) + "\n";
      ++block_lines;
    }
    if (block_lines >= 28) break;
  }
  if (block_lines > 0) text += "\nKEY FILES (search hints):\n" + block;

  write_file_index(workspace, entries);
  if (auto labels = stack_labels(root); !labels.empty()) {
    text += "Stack: ";
    for (std::size_t i = 0; i < labels.size(); ++i) text += (i ? ", " : "") + labels[i];
    text += "\n";
  }
  (void)write_brain_file(workspace, cache_name, text);
  return text;
}

// Each budget has its own cache file, so a map cut for one size is not served for the other.
std::string build_repo_map_for_goal(const std::string& workspace, std::string_view goal) {
  if (infer_deliverable_kind(goal) == DeliverableKind::CodeChange)
    return build_repo_map(workspace, kRepoMapCodingBudget, "repo_map_coding.md");
  return build_repo_map(workspace, kRepoMapBudget, "repo_map.md");
}

// Entries come in the order the platform gives them. A folder that cannot be opened adds nothing
// below its own record, and an iteration error ends that folder with what was already appended.
void walk_workspace_files(const fs::path& dir, const fs::path& root, json& out) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  for (auto end = fs::directory_iterator(); it != end; it.increment(ec)) {
    if (ec) break;
    const auto& entry = *it;
    const std::string name = name_of(entry.path());
    if (name.starts_with(".") || name == "target" || name == "package-lock.json" || name == "node_modules") continue;
    std::error_code sec;
    const bool is_dir = entry.is_directory(sec);
    struct stat st {};
    // stat follows links, so a link shows its target's size; a failure, such as a dangling link,
    // gives 0.
    const std::uint64_t size = ::stat(entry.path().c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    out.push_back(json{{"path", relative_text(entry.path(), root)}, {"size", size}, {"is_dir", is_dir}});
    if (is_dir && !entry.is_symlink(sec)) walk_workspace_files(entry.path(), root, out);
  }
}

}  // namespace varnel::context
