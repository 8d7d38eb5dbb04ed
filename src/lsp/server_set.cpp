/*
 * Keeps one language server per language and sends each text to the server that takes its file
 * extension. A sync starts ended servers again, splits the texts among the servers, runs the
 * shares side by side and puts the reports back in the caller's order. A server whose input broke
 * during a sync moves to ended_ and gets another start; one that not_running finds dead moves to
 * failed_, which no sync starts from. The maps are guarded by mu_, and revive and end_if_broken
 * rely on their caller holding it.
 */
#include "lsp/server_set.hpp"

#include <algorithm>
#include <filesystem>
#include <thread>

#include "core/log.hpp"

namespace varnel::lsp {

LspServerSet::LspServerSet(std::string workspace, LspLimits limits)
    : workspace_(std::move(workspace)), limits_(limits) {}

LspServerSet::~LspServerSet() { release(); }

void LspServerSet::insert(std::unique_ptr<LspServer> server, LspLaunch launch) {
  std::unique_ptr<LspServer> old;
  {
    std::lock_guard g(mu_);
    // An empty launch leaves the stored one in place. Clearing ended_ keeps revive from starting a
    // second server over this one.
    if (launch) launches_[server->language()] = std::move(launch);
    ended_.erase(server->language());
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

// A running server for the extension settles the answer, so the failed_ entries count only when
// there is none.
std::optional<std::string> LspServerSet::not_running(const std::string& path) {
  auto ext = file_extension(path);
  if (!ext) return std::nullopt;
  // Declared before the guard, so it is destroyed after the unlock: the server's destructor stops
  // the process and must not hold up other callers.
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
    // The erase has made the iterator invalid, so the loop cannot go on.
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
  out.reserve(servers_.size());
  for (const auto& [_, s] : servers_) out.push_back(s->pid());
  return out;
}

// The result keeps its dot: "a/b.tar.gz" gives ".gz", while "Makefile" and ".gitignore" give
// nothing. ".." needs its own test, since its last dot is at index 1 and would pass as the
// extension ".".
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

// With the workspace "/w", "src/../a.cc" becomes "/w/a.cc"; an absolute path is returned as it is,
// not normalised.
std::string LspServerSet::resolve(const std::string& path) const {
  if (path.empty() || path.starts_with('/') || workspace_.empty()) return path;
  return (std::filesystem::path(workspace_) / path).lexically_normal().string();
}

namespace {

bool serves_extension(const std::vector<std::string>& extensions, const std::optional<std::string>& ext) {
  return ext && std::find(extensions.begin(), extensions.end(), *ext) != extensions.end();
}

}  // namespace

// The caller holds mu_ for the whole start. An entry leaves ended_ before its launch, so each
// ending gets one try, and a failed try goes to failed_.
void LspServerSet::revive(const std::string& path) {
  const auto ext = file_extension(path);
  for (auto it = ended_.begin(); it != ended_.end();) {
    if (!serves_extension(it->second, ext)) {
      ++it;
      continue;
    }
    // Copied because the erase below destroys the entry they come from.
    const std::string language = it->first;
    const auto extensions = it->second;
    it = ended_.erase(it);
    log::error("[VR-LSP] 🚀 Starting {} server again", language);
    auto launch = launches_.find(language);
    auto server = launch == launches_.end() ? Result<std::unique_ptr<LspServer>>(fail("it cannot be started again"))
                                            : launch->second();
    if (!server) {
      log::error("[VR-LSP] ⚠️ Failed to start {} server: {}", language, server.error());
      failed_[language] = {extensions, server.error()};
      continue;
    }
    log::error("[VR-LSP] ✅ {} initialized successfully", language);
    // Nothing here sets initialized, so the launch must return a server that has it set, or
    // sync_all passes it over.
    servers_[language] = std::move(*server);
  }
}

// Runs under the caller's lock. The language goes to ended_ rather than failed_, so the next sync
// of a file it takes starts it again.
void LspServerSet::end_if_broken(const std::string& language) {
  auto it = servers_.find(language);
  if (it == servers_.end()) return;
  auto why = it->second->broken();
  if (!why) return;
  log::error("[VR-LSP] ⚠️ {} server ended: its input could not be written ({})", language, *why);
  std::unique_ptr<LspServer> gone = std::move(it->second);
  servers_.erase(it);
  ended_[language] = gone->extensions();
  // A server that reads nothing takes no sign from the end of its input.
  gone->stop(std::chrono::steady_clock::now());
}

LspReport LspServerSet::sync(const std::string& path, const std::string& text) {
  return sync_all({{path, text}}).front();
}

// A file that no server takes keeps the empty list, while nullopt means a server gave no report.
// The lock is held throughout, which keeps the raw server pointers in the shares valid.
std::vector<LspReport> LspServerSet::sync_all(const std::vector<LspDocument>& docs) {
  std::vector<LspReport> out(docs.size(), std::vector<LspDiagnostic>{});
  std::lock_guard g(mu_);
  for (const auto& d : docs) revive(d.path);
  // Taken after revive, so the time spent starting a server does not shorten the wait for
  // diagnostics.
  const auto deadline = std::chrono::steady_clock::now() + limits_.diagnostics;
  // Each running server's share of the files, with their places in `docs`.
  struct Share {
    LspServer* server = nullptr;
    std::vector<LspDocument> docs;
    std::vector<std::size_t> at;
    std::vector<LspReport> reports;
  };
  std::map<std::string, Share> shares;
  // Each file goes to one server, the first match in language order. If files 0 and 2 belong to
  // one server and file 1 to another, their `at` lists are {0, 2} and {1}.
  for (std::size_t i = 0; i < docs.size(); ++i) {
    const auto ext = file_extension(docs[i].path);
    for (auto& [language, s] : servers_) {
      if (!s->initialized || !serves_extension(s->extensions(), ext)) continue;
      auto& share = shares[language];
      share.server = s.get();
      share.docs.push_back({resolve(docs[i].path), docs[i].text});
      share.at.push_back(i);
      break;
    }
  }
  std::exception_ptr thrown;
  std::mutex thrown_mu;
  // An exception leaving a thread would end the program, so it is kept and thrown again on the
  // calling thread; of several, the last one caught wins.
  auto run = [&](Share& s) {
    try {
      s.reports = s.server->sync(s.docs, deadline, limits_.silent_diagnostics);
    } catch (...) {
      std::lock_guard t(thrown_mu);
      thrown = std::current_exception();
    }
  };
  {
    // The last share runs on the calling thread, so a single server needs no extra one. The
    // closing brace joins the others before `thrown` and the reports are read.
    std::vector<std::jthread> others;
    for (auto it = shares.begin(); it != shares.end(); ++it)
      if (std::next(it) == shares.end())
        run(it->second);
      else
        others.emplace_back([&run, &s = it->second] { run(s); });
  }
  if (thrown) std::rethrow_exception(thrown);
  for (auto& [language, s] : shares) {
    for (std::size_t k = 0; k < s.at.size(); ++k) out[s.at[k]] = std::move(s.reports[k]);
    // This may destroy the server, so it comes after the share's reports have been taken.
    end_if_broken(language);
  }
  return out;
}

// Ended servers count too, because sync_all would start them again for this file.
bool LspServerSet::may_serve(const std::string& path) const {
  const auto ext = file_extension(path);
  std::lock_guard g(mu_);
  for (const auto& [_, s] : servers_)
    if (serves_extension(s->extensions(), ext)) return true;
  for (const auto& [_, extensions] : ended_)
    if (serves_extension(extensions, ext)) return true;
  return false;
}

std::optional<std::vector<turn::LspDiagnostic>> LspServerSet::sync_document(const std::string& path,
                                                                            const std::string& text) {
  // A file no server takes is not copied on its way to none: a write's text may be large.
  if (!may_serve(path)) return std::vector<turn::LspDiagnostic>{};
  return sync_documents({{path, text}}).front();
}

std::vector<std::optional<std::vector<turn::LspDiagnostic>>> LspServerSet::sync_documents(
    const std::vector<turn::LspText>& docs) {
  // Slots start as empty lists and are reset only where a server gave no report, so callers can
  // tell "nothing found" from "not checked".
  std::vector<std::optional<std::vector<turn::LspDiagnostic>>> out(docs.size(), std::vector<turn::LspDiagnostic>{});
  std::vector<LspDocument> in;
  std::vector<std::size_t> at;
  for (std::size_t i = 0; i < docs.size(); ++i) {
    if (!may_serve(docs[i].path)) continue;
    in.push_back({docs[i].path, docs[i].text});
    at.push_back(i);
  }
  if (in.empty()) return out;
  auto reports = sync_all(in);
  for (std::size_t k = 0; k < reports.size() && k < at.size(); ++k) {
    auto& slot = out[at[k]];
    if (!reports[k]) {
      slot.reset();
      continue;
    }
    for (auto& d : *reports[k]) slot->push_back({d.severity, d.message, d.start_line, d.code});
  }
  return out;
}

// Every input is closed before any stop, so the servers wind down together within one shared grace
// instead of one after another. A second call, as from the destructor, finds no servers.
void LspServerSet::release() {
  std::map<std::string, std::unique_ptr<LspServer>> servers;
  {
    std::lock_guard g(mu_);
    servers.swap(servers_);
    // Nothing is started again once the set is let go.
    ended_.clear();
    launches_.clear();
  }
  const auto deadline = std::chrono::steady_clock::now() + limits_.stop_grace;
  for (auto& [_, s] : servers) s->close_input();
  for (auto& [_, s] : servers) s->stop(deadline);
}

}  // namespace varnel::lsp
