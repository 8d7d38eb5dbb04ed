// The parts of a project's configuration the dispatch reads before each decision:
// permission rules and feature flags. Read afresh on every call from varnel.json in the
// workspace, else the per-user config.json, else defaults; an unreadable file counts as
// the defaults. Stands in until the missions folder's full configuration reader is used.
#pragma once
#include <string_view>

#include "sandbox/permissions.hpp"

namespace varnel::dispatch {

struct FeatureFlags {
  bool mutation_receipts_v2 = false;
  bool turn_diff_v2 = false;
  bool session_approval_v2 = false;
  bool compaction_v2 = false;
  bool agents_hierarchy_v2 = false;
  bool delegation_manifest_v2 = false;
  bool seatbelt_shadow = false;
  bool seatbelt_shell_enforce = false;
};

struct ProjectSettings {
  sandbox::PermissionConfig permission;
  FeatureFlags features;  // all off without a workspace
};

ProjectSettings load_project_settings(std::string_view workspace);

}  // namespace varnel::dispatch
