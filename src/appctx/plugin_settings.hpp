// PluginSettings: the JSON settings object the shell hands each plugin at start-up
// ("deep-link", "updater"), plus the readers the shell's plugins apply to them. Built
// once from constants and the build's release settings; read-only afterwards.
#pragma once
#include <string>
#include <unordered_map>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

namespace varnel::appctx {

using PluginSettings = std::unordered_map<std::string, json>;

// Belongs to the maker's release setup; defaults come from the build's settings.
struct ReleaseSettings {
  std::string update_endpoint;  // https URL ending in /api/update/latest.json
  std::string update_pubkey;    // base64 of a minisign public key file (152 characters)
  static ReleaseSettings from_build();
};

PluginSettings build_plugin_settings(const ReleaseSettings& release);

// What the updater understands of its settings object.
struct UpdaterSettings {
  std::vector<std::string> endpoints;
  std::string pubkey;
  std::string install_mode;  // basicUi, quiet or passive (Windows only)
  std::vector<std::string> installer_args;
  bool insecure_transport = false, accept_invalid_certs = false, accept_invalid_hostnames = false;
};
Result<UpdaterSettings> read_updater_settings(const json& j);

// The desktop URL schemes of the deep-link settings.
std::vector<std::string> deep_link_schemes(const json& j);

}  // namespace varnel::appctx
