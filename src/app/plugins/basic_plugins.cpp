/*
 * Implements the host's command table and three small plugins on it: opening URLs and folders
 * through an external program, dialog commands that answer null, and a restart of the process.
 * Each add function registers bodies under "plugin:name|command" keys; a body takes JSON arguments
 * and returns JSON or an error text. URLs must pass the allow and deny lists before the opener
 * program runs, and paths must exist.
 */
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "app/plugins/plugin_host.hpp"
#include "appctx/glob.hpp"
#include "platform/process.hpp"

namespace varnel::app {

void PluginHost::add(std::string key, PluginBody body) {
  // The check comes first because emplace would silently keep the old body and drop the new one.
  if (bodies_.contains(key)) throw std::logic_error("Plugin command " + key + " registered twice");
  bodies_.emplace(std::move(key), std::move(body));
}

const PluginBody* PluginHost::find(std::string_view key) const {
  auto it = bodies_.find(key);
  return it == bodies_.end() ? nullptr : &it->second;
}

namespace {

// An empty list matches nothing, so with an empty allow list no URL is in scope.
bool matches_any(const std::vector<json>& entries, std::string_view url) {
  for (const auto& e : entries) {
    if (!e.is_object() || !e.contains("url") || !e["url"].is_string()) continue;
    auto g = appctx::GlobPattern::compile(e["url"].get<std::string>());
    if (g && g->matches(url)) return true;
  }
  return false;
}

Result<std::string> string_arg(const json& args, std::string_view key) {
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return fail(fmt::format("missing required key {}", key));
  return it->get<std::string>();
}

Result<ojson> run_opener(const OpenerOptions& opt, const std::string& target) {
  platform::RunOptions ro;
  ro.time_limit = opt.time_limit;
  ro.leave_descendants = true;  // the program the opener starts is the user's, not ours
  auto r = platform::run_process(platform::Command::program({opt.program, target}), ro);
  // Two different failures: here the program could not be run at all, below it ran and reported
  // failure, with its error output as the reason when there is any.
  if (!r) return fail(r.error());
  if (!r->success())
    return fail(fmt::format("Failed to open {}: {}", target,
                            r->stderr_text.empty() ? "the opener program failed" : r->stderr_text));
  return ojson(nullptr);
}

}  // namespace

bool url_in_scope(const appctx::UrlScope& scope, std::string_view url) {
  // Deny wins: a URL that matches both lists is out of scope.
  return !matches_any(scope.deny, url) && matches_any(scope.allow, url);
}

void add_opener(PluginHost& host, const appctx::UrlScope& scope, const OpenerOptions& opt) {
  // The body keeps copies of the scope and the options, so the caller's objects need not outlive
  // this call.
  host.add("plugin:opener|open_url", [scope, opt](const json& args) -> Result<ojson> {
    VR_TRY(url, string_arg(args, "url"));
    // The scope keeps file:, javascript: and the like away from the system handler; a
    // leading '-' would read as an option of the opener program.
    if (!url_in_scope(scope, url) || url.starts_with("-")) return fail(fmt::format("Not allowed to open url {}", url));
    return run_opener(opt, url);
  });
  host.add("plugin:opener|reveal_item_in_dir", [opt](const json& args) -> Result<ojson> {
    std::vector<std::string> paths;
    // A `paths` array takes precedence and its non-string items are dropped; without an array the
    // single `path` is required.
    if (auto it = args.find("paths"); it != args.end() && it->is_array()) {
      for (const auto& p : *it)
        if (p.is_string()) paths.push_back(p.get<std::string>());
    } else {
      VR_TRY(p, string_arg(args, "path"));
      paths.push_back(std::move(p));
    }
    if (paths.empty()) return fail("missing required key paths");
    for (const auto& p : paths) {
      std::error_code ec;
      // The absolute form starts with "/", so the opener cannot read it as an option. The parent
      // is what gets opened: "/home/u/a.txt" opens "/home/u". Paths are handled in turn, so a
      // missing second path fails the command after the first folder was opened.
      auto full = std::filesystem::absolute(p, ec);
      if (ec || !std::filesystem::exists(full, ec)) return fail(fmt::format("Path {} does not exist", p));
      VR_CHECK(run_opener(opt, full.parent_path().string()));
    }
    return ojson(nullptr);
  });
}

void add_dialog(PluginHost& host) {
  for (const char* key : {"plugin:dialog|open", "plugin:dialog|save"})
    host.add(key, [](const json&) -> Result<ojson> { return ojson(nullptr); });
}

std::vector<std::string> own_command_line() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), {});
  std::vector<std::string> out;
  std::size_t start = 0;
  // The kernel ends each argument with a NUL: "a\0--x\0" gives "a" and "--x", and an empty
  // argument is kept. An unreadable file gives an empty list, which the restart reports as an
  // error.
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (all[i] == '\0') {
      out.push_back(all.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

std::string restart_process(const RestartTarget& t) {
  std::vector<std::string> args = t.argv.empty() ? own_command_line() : t.argv;
  if (args.empty()) return "cannot read the process's own arguments";
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  // The pointers lead into the strings of `args`, so `args` must stay unchanged until execv; the
  // list has to end with a null pointer.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // A successful execv replaces the process image and drops unwritten stdio buffers, so they are
  // flushed first. It returns only on failure, which is why this function's result is always an
  // error text.
  std::fflush(nullptr);
  ::execv(t.exe.c_str(), argv.data());
  return fmt::format("Failed to restart: {}", std::strerror(errno));
}

void add_process(PluginHost& host) {
  host.add("plugin:process|restart", [](const json&) -> Result<ojson> { return fail(restart_process()); });
}

}  // namespace varnel::app
