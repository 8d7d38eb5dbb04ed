#include "lsp/server_set.hpp"

#include <algorithm>
#include <filesystem>

#include "core/log.hpp"

namespace varnel::lsp {

LspServerSet::LspServerSet(std::string workspace, LspLimits limits)
    : workspace_(std::move(workspace)), limits_(limits) {}

LspServerSet::~LspServerSet() { release(); }

void LspServerSet::insert(std::unique_ptr<LspServer> server) {
  std::unique_ptr<LspServer> old;
  {
    std::lock_guard g(mu_);
    auto& slot = servers_[server->language()];
    old = std::move(slot);
    slot = std::move(server);
  }
  // Stopped outside the lock: a stop may take its grace.
}

void LspServerSet::note_failed(const std::string& language, const std::vector<std::string>& extensions,
                               std::string reason) {
  std::lock_guard g(mu_);
  failed_[language] = {extensions, std::move(reason)};
}

std::string not_running_text(const std::string& language, const std::string& reason) {
  return "LSP not available — the " + language + " language server is not running (" + reason +
         "). The agent can use run_shell to compile/check for errors instead.";
}

std::optional<std::string> LspServerSet::not_running(const std::string& path) {
  auto ext = file_extension(path);
  if (!ext) return std::nullopt;
  std::unique_ptr<LspServer> gone;
  std::lock_guard g(mu_);
  for (auto it = servers_.begin(); it != servers_.end(); ++it) {
    if (std::find(it->second->extensions().begin(), it->second->extensions().end(), *ext) ==
        it->second->extensions().end())
      continue;
    auto reason = it->second->ended_reason();
    if (!reason) return std::nullopt;
    // Noted once: from now on the language counts as failed and its process is stopped.
    log::error("[VR-LSP] ⚠️ {} server failed after start-up: {}", it->first, *reason);
    failed_[it->first] = {it->second->extensions(), "it stopped after start-up: " + *reason};
    gone = std::move(it->second);
    servers_.erase(it);
    break;
  }
  for (const auto& [language, f] : failed_)
    if (std::find(f.extensions.begin(), f.extensions.end(), *ext) != f.extensions.end())
      return not_running_text(language, f.reason);
  return std::nullopt;
}

bool LspServerSet::empty() const {
  std::lock_guard g(mu_);
  return servers_.empty();
}

std::vector<pid_t> LspServerSet::pids() const {
  std::lock_guard g(mu_);
  std::vector<pid_t> out;
  for (const auto& [_, s] : servers_) out.push_back(s->pid());
  return out;
}

std::optional<std::string> file_extension(std::string_view path) {
  auto cut = path.find_last_of("/\\");
  std::string_view last = cut == std::string_view::npos ? path : path.substr(cut + 1);
  if (last == "..") return std::nullopt;
  auto dot = last.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return std::string(last.substr(dot));
}

std::optional<std::string> LspServerSet::server_for_file(const std::string& path) const {
  auto ext = file_extension(path);
  if (!ext) return std::nullopt;
  std::lock_guard g(mu_);
  for (const auto& [language, s] : servers_)
    for (const auto& e : s->extensions())
      if (e == *ext) return language;
  return std::nullopt;
}

std::string LspServerSet::resolve(const std::string& path) const {
  if (path.empty() || path.starts_with('/') || workspace_.empty()) return path;
  return (std::filesystem::path(workspace_) / path).lexically_normal().string();
}

std::optional<std::vector<LspDiagnostic>> LspServerSet::sync(const std::string& path, const std::string& text) {
  auto language = server_for_file(path);
  if (!language) return std::vector<LspDiagnostic>{};
  std::lock_guard g(mu_);
  auto it = servers_.find(*language);
  if (it == servers_.end() || !it->second->initialized) return std::vector<LspDiagnostic>{};
  return it->second->sync(resolve(path), text, limits_.diagnostics, limits_.silent_diagnostics);
}

std::optional<std::vector<turn::LspDiagnostic>> LspServerSet::sync_document(const std::string& path,
                                                                            const std::string& text) {
  auto diags = sync(path, text);
  if (!diags) return std::nullopt;
  std::vector<turn::LspDiagnostic> out;
  for (auto& d : *diags) out.push_back({d.severity, d.message, d.start_line, d.code});
  return out;
}

void LspServerSet::release() {
  std::map<std::string, std::unique_ptr<LspServer>> servers;
  {
    std::lock_guard g(mu_);
    servers.swap(servers_);
  }
  const auto deadline = std::chrono::steady_clock::now() + limits_.stop_grace;
  for (auto& [_, s] : servers) s->close_input();
  for (auto& [_, s] : servers) s->stop(deadline);
}

}  // namespace varnel::lsp
