// Start-up of chats.db: opens the file in the per-user data folder, creates and upgrades
// the schema, writes the default rows and resets orphaned missions. Runs once, on the
// shell's thread, before DbState exists; the returned connection then lives in DbState.
#pragma once
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "store/sqlite.hpp"

namespace varnel::store {

// One skill file with its manifest entry.
struct SkillFile {
  std::string id;
  std::string name;
  std::string description;
  std::vector<std::string> triggers;
  std::string content;
};
// Writes skill files and their manifest entries into the custom skills folder, as
// adding them one after another would; the shell passes skills::add_custom_skills (the
// store cannot depend on the skills folder).
using CustomSkillWriter = std::function<Status(const std::vector<SkillFile>& files)>;

struct InitOptions {
  // The data folder holding chats.db; the per-user `.varnel` folder when absent.
  std::optional<std::filesystem::path> folder;
  // Copies the built-in skills into the custom skills folder; skipped when empty.
  CustomSkillWriter add_custom_skill;
};

inline constexpr const char* kDatabaseFile = "chats.db";

Result<Connection> init_database(const InitOptions& options);
Result<Connection> init_database(const std::filesystem::path& folder);
Result<Connection> init_database();

}  // namespace varnel::store
