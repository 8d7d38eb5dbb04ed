// The tool catalogue (`tool_catalog`): outside tools and applications the agents may use,
// with a presence check per entry and an install command. The rows are read under the
// DbState lock ("Failed to lock db"); the lock is released before any check or install
// command runs, and every command runs through `sh -c` under a time limit.
#pragma once
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/fields.hpp"
#include "core/result.hpp"

namespace varnel::store {

class DbState;

struct ToolCatalogRecord {
  std::int64_t id = 0;
  std::string name;
  std::string category;
  std::string description;
  std::optional<std::string> check_command;
  std::optional<std::string> install_command;
  std::optional<std::string> install_url;
  bool is_builtin = false;
  std::string recommended_for;
  std::optional<bool> is_installed;  // worked out per call, never stored
};
VARNEL_RECORD(ToolCatalogRecord, field("id", &T::id), field("name", &T::name), field("category", &T::category),
              field("description", &T::description), field("check_command", &T::check_command),
              field("install_command", &T::install_command), field("install_url", &T::install_url),
              field("is_builtin", &T::is_builtin), field("recommended_for", &T::recommended_for),
              field("is_installed", &T::is_installed).json_only())

// A check that runs out of time counts as not installed; an install that does is a failure.
struct CatalogTimeouts {
  std::chrono::milliseconds check = std::chrono::seconds(15);
  std::chrono::milliseconds install = std::chrono::minutes(15);
};

inline constexpr std::string_view kNoInstallCommand = "No install command available for this tool.";
inline constexpr std::string_view kInstallInitiated = "Installation initiated.";

Result<std::vector<ToolCatalogRecord>> get_tool_catalog(const DbState& db, const CatalogTimeouts& limits = {});
Result<std::string> install_tool(const DbState& db, std::int64_t tool_id, const CatalogTimeouts& limits = {});

}  // namespace varnel::store
