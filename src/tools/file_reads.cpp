/*
 * Remembers, per task, which files were read and how old they were then, and answers the writing
 * tools' questions about them. All functions go through one registry and hold its lock while they
 * work, including while they look at the disk. Paths are compared as the strings given, so "a.txt"
 * and "./a.txt" are two records.
 */
#include "tools/file_reads.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <unordered_map>

#include <fmt/format.h>

#include "core/utf8.hpp"
#include "platform/regular_file.hpp"

namespace varnel::tools {

namespace fs = std::filesystem;

namespace {

// Past read_file's own limit no file was read whole to be counted.
constexpr std::size_t kCountedFileCap = std::size_t{64} << 20;

// Maps a scope to its paths and each path to its recorded time; mu guards the whole of it.
struct Registry {
  std::mutex mu;
  std::unordered_map<std::string, std::unordered_map<std::string, std::uint64_t>> scopes;
};

// Built on first use; C++ makes that initialisation safe across threads.
Registry& registry() {
  static Registry r;
  return r;
}

std::string scope_of(const TaskScope& t) { return t && !t->empty() ? *t : std::string("_default_"); }

// Gives 0 when the time cannot be read or does not lie after the epoch.
std::uint64_t mtime_secs(const std::string& path) {
  std::error_code ec;
  auto t = fs::last_write_time(path, ec);
  if (ec) return 0;
  auto sys = std::chrono::file_clock::to_sys(t);
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(sys.time_since_epoch()).count();
  return secs > 0 ? static_cast<std::uint64_t>(secs) : 0;
}

}  // namespace

// "a\nb" has one line feed and an unfinished last line, so 2; "a\nb\n" has two line feeds, also 2.
std::size_t count_lines(std::string_view text) {
  if (text.empty()) return 0;
  std::size_t n = 0;
  for (char c : text) n += c == '\n';
  return text.back() == '\n' ? n : n + 1;
}

// A later call replaces the earlier time.
void mark_file_read(const TaskScope& task, const std::string& path) {
  auto& r = registry();
  std::lock_guard g(r.mu);
  r.scopes[scope_of(task)][path] = mtime_secs(path);
}

// Uses find, not the index operator, so that asking creates no empty scope.
bool was_file_read(const TaskScope& task, const std::string& path) {
  auto& r = registry();
  std::lock_guard g(r.mu);
  auto s = r.scopes.find(scope_of(task));
  return s != r.scopes.end() && s->second.contains(path);
}

// nullopt means no objection, which also covers a file without a record or with an unknown time;
// callers therefore ask was_file_read first.
std::optional<std::string> file_changed_since_read(const TaskScope& task, const std::string& path) {
  auto& r = registry();
  std::lock_guard g(r.mu);
  auto s = r.scopes.find(scope_of(task));
  if (s == r.scopes.end()) return std::nullopt;
  auto rec = s->second.find(path);
  if (rec == s->second.end() || rec->second == 0) return std::nullopt;
  // Any difference counts, even an older time. A file that has since vanished gives 0 and so
  // differs as well.
  if (mtime_secs(path) == rec->second) return std::nullopt;
  return fmt::format(
      "🛡️ File '{}' has been modified since you last read it. Please re-read it first using read_file to see the "
      "current contents.",
      path);
}

void clear_file_reads(const std::string& task) {
  // An empty id is ignored and does not clear the default scope.
  if (task.empty()) return;
  auto& r = registry();
  std::lock_guard g(r.mu);
  r.scopes.erase(task);
}

std::vector<std::pair<std::string, std::size_t>> file_reads_for_scope(const TaskScope& task, std::size_t limit) {
  std::vector<std::pair<std::string, std::size_t>> out;
  auto& r = registry();
  std::lock_guard g(r.mu);
  auto s = r.scopes.find(scope_of(task));
  if (s == r.scopes.end()) return out;
  std::size_t taken = 0;
  for (const auto& [path, _] : s->second) {
    // The limit applies to records looked at, not to results, so skipped files use it up too. The
    // map has no order, so which records come first is unspecified.
    if (taken++ >= limit) break;
    auto read = platform::read_regular_file(path, kCountedFileCap);
    if (!read || !*read || !utf8::valid(**read)) continue;
    if (std::size_t n = count_lines(**read)) out.emplace_back(path, n);
  }
  return out;
}

}  // namespace varnel::tools
