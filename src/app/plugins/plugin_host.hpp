// PluginHost: the substitutes for the shell's plugins (opener, dialog, process, updater),
// by shell command key (`plugin:opener|open_url`). Built once at start-up; bodies run on
// the worker pool and may block (child processes, HTTP).
#pragma once
#include <chrono>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "appctx/command_authority.hpp"
#include "appctx/plugin_settings.hpp"
#include "appctx/version.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace varnel::app {

using PluginBody = std::function<Result<ojson>(const json& args)>;

class PluginHost {
 public:
  // A key added twice is a wiring fault: it throws std::logic_error at start-up.
  void add(std::string key, PluginBody body);
  const PluginBody* find(std::string_view key) const;

 private:
  std::map<std::string, PluginBody, std::less<>> bodies_;
};

struct OpenerOptions {
  std::string program = "xdg-open";
  std::chrono::milliseconds time_limit{10000};
};
// open_url within the URL scope, reveal_item_in_dir; both through the opener program
// with the target as its one argument, never through a shell.
void add_opener(PluginHost& host, const appctx::UrlScope& scope, const OpenerOptions& opt = {});
bool url_in_scope(const appctx::UrlScope& scope, std::string_view url);

// open and save answer as cancelled: there is no one to pick a file.
void add_dialog(PluginHost& host);

// restart: re-executes the running binary with the same arguments.
struct RestartTarget {
  std::string exe = "/proc/self/exe";
  std::vector<std::string> argv;  // empty: this process's own arguments
};
std::vector<std::string> own_command_line();
// Returns only when the exec fails.
std::string restart_process(const RestartTarget& t = {});
void add_process(PluginHost& host);

struct UpdaterTimeouts {
  std::chrono::milliseconds connect{10000};
  std::chrono::milliseconds check{30000};
  std::chrono::milliseconds download{600000};
};
struct UpdaterOptions {
  appctx::UpdaterSettings settings;
  appctx::Version current;
  std::string target = "linux-x86_64";
  std::size_t package_limit = 512u << 20;
  UpdaterTimeouts timeouts;
};
// check, download, install, download_and_install: checks the endpoint and verifies the
// package signature; installs nothing on this system.
void add_updater(PluginHost& host, UpdaterOptions opt);

// Verifies a minisign signature (both arguments are base64 of the key and signature files).
Status verify_minisign(std::string_view pubkey_b64, std::string_view signature_b64, std::string_view data);

}  // namespace varnel::app
