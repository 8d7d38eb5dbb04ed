// The shell permission catalogue: one PermissionManifest per area of the shell's command
// surface (core areas and plugins), the vocabulary the command grants are written in.
// Built once from constants on the context thread; read-only afterwards.
#pragma once
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"

namespace varnel::appctx {

struct PermissionEntry {
  std::string identifier;
  std::optional<std::string> description;
  std::vector<std::string> commands_allowed;
  std::vector<std::string> commands_denied;
  std::optional<std::vector<json>> scope_allowed;
  std::optional<std::vector<json>> scope_denied;
};

struct PermissionSetEntry {
  std::string identifier;
  std::string description;
  std::vector<std::string> members;  // in listed order
};

struct PermissionManifest {
  std::optional<PermissionSetEntry> default_set;
  std::map<std::string, PermissionEntry> permissions;  // byte order of identifiers
  std::map<std::string, PermissionSetEntry> permission_sets;
};

// Area key → manifest, byte order (`core` < `core:app` < ... < `updater`).
using PermissionCatalogue = std::map<std::string, PermissionManifest>;

PermissionCatalogue build_permission_catalogue();

// The commands a full identifier (`core:path:default`, `dialog:allow-open`) reaches,
// as (area key, command) pairs; sets expand through their members.
struct ResolvedCommands {
  std::vector<std::pair<std::string, std::string>> allowed, denied;
  std::vector<json> scope_allowed;
};
ResolvedCommands resolve_permission(const PermissionCatalogue& c, std::string_view full_identifier);

}  // namespace varnel::appctx
