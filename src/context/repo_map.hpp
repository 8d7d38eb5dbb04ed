// The repository map: a compact text overview of a workspace (files with line counts
// and the first names they define, key files, the stack), cached for five minutes in
// the workspace's brain folder beside a JSON index of the scanned paths; and the
// unbounded workspace listing the phone link sends. Blocking file work on the
// caller's thread; no lock, never fails.
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace varnel::context {

struct RepoMapEntry {
  std::string path;  // relative to the root; a directory's ends in "/"
  std::string summary;
  std::uint64_t lines = 0;
  std::uint64_t depth = 0;
  bool is_dir = false;
};

inline constexpr std::uint64_t kRepoMapBudget = 4500;
inline constexpr std::uint64_t kRepoMapCodingBudget = 9000;

// `budget` bounds the file listing only (at least 1100); `cache_name` is the cache
// file in the brain folder ("repo_map.md" or "repo_map_coding.md").
std::string build_repo_map(const std::string& workspace, std::uint64_t budget, const std::string& cache_name);

// The map a mission builds for its goal: the coding budget and cache file for a code
// change, the plain ones otherwise.
std::string build_repo_map_for_goal(const std::string& workspace, std::string_view goal);

// Appends the records of `dir` in pre-order; depth-limited, stops descending once the
// list holds more than 500 records. Linked folders are listed but not entered.
void scan_repo_entries(const std::filesystem::path& dir, const std::filesystem::path& root, std::uint64_t depth,
                       std::vector<RepoMapEntry>& out);
void write_file_index(const std::string& brain, const std::vector<RepoMapEntry>& entries);

// Appends {"path", "size", "is_dir"} per entry of `dir` and below, in listing order.
// Linked folders are listed but not entered, so a link cycle cannot trap the walk.
void walk_workspace_files(const std::filesystem::path& dir, const std::filesystem::path& root, json& out);

}  // namespace varnel::context
