// The environment that preloads the disk faults (support/disk_faults.hpp) into the built
// binary, failing its syncs of the database log from the n-th on.
#pragma once
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace varnel::testing {

// `counted_once`: the syncs are counted once that file exists. A sanitizer build's runtimes
// must load before any library built with them, so those this program runs on come first.
inline std::vector<std::string> failing_log_syncs(int nth,
                                                  const std::optional<std::filesystem::path>& counted_once = {}) {
  std::vector<std::string> preload;
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    const auto at = line.find('/');
    if (at == std::string::npos) continue;
    const std::string path = line.substr(at);
    const std::string name = std::filesystem::path(path).filename().string();
    if ((name.starts_with("libasan.so") || name.starts_with("libubsan.so")) &&
        std::ranges::find(preload, path) == preload.end())
      preload.push_back(path);
  }
  preload.push_back(VARNEL_DISK_FAULTS_PRELOAD);
  std::string joined;
  for (const auto& p : preload) joined += (joined.empty() ? "" : ":") + p;
  const char* asan = std::getenv("ASAN_OPTIONS");
  std::vector<std::string> env{
      "LD_PRELOAD=" + joined, "VARNEL_TEST_FAILING_SYNCS=chats.db-wal:" + std::to_string(nth),
      std::string("ASAN_OPTIONS=") + (asan && *asan ? std::string(asan) + ":" : "") + "verify_asan_link_order=0"};
  if (counted_once) env.push_back("VARNEL_TEST_SYNCS_COUNTED_ONCE=" + counted_once->string());
  return env;
}

}  // namespace varnel::testing
