// Fixtures of the skills tests: the process's built-in skills folder (the shell records
// one per process, so every test shares it and starts it empty) and file writing.
#pragma once
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/app_handle.hpp"
#include "support/temp_home.hpp"

namespace varnel::testing {

// The recorded built-in folder, emptied.
inline const std::filesystem::path& builtin_skills_fixture() {
  static TempDir dir;
  static const bool recorded = platform::set_bundled_skills_dir(dir.path());
  (void)recorded;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) std::filesystem::remove_all(e.path());
  return dir.path();
}

inline void put_file(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

}  // namespace varnel::testing
