// LspServerSet: the language servers started for one workspace folder, by language. It
// owns its servers and stops them all when released (the end of a mission, or of one
// built-in language-server call). One request or sync runs at a time on a set (a sync of
// several files runs each server's share on a thread of its own); any thread may call.
// Also the turn's `lsp` slot (turn::TurnServices), through turn::LspSession.
#pragma once
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "lsp/server.hpp"
#include "turn/language_servers.hpp"

namespace varnel::lsp {

struct LspLimits {
  std::chrono::milliseconds initialize{10'000};
  std::chrono::milliseconds request{5'000};
  // A server's first file may take it many seconds on a busy machine (a type checker
  // loading its project); a wait that gives up sooner takes an unchecked file for a clean one.
  std::chrono::milliseconds diagnostics{15'000};
  // The wait of a server that has published nothing at all and already let one full wait
  // pass: it may publish for no file (a project it cannot load), and each write would
  // otherwise wait the whole of the above.
  std::chrono::milliseconds silent_diagnostics{3'000};
  std::chrono::milliseconds stop_grace{500};  // after the input closes, before SIGTERM
};

// Starts a server again as it was first started (the same command, workspace and options).
using LspLaunch = std::function<Result<std::unique_ptr<LspServer>>()>;

class LspServerSet final : public turn::LspSession {
 public:
  explicit LspServerSet(std::string workspace, LspLimits limits = {});
  ~LspServerSet() override;

  const std::string& workspace() const { return workspace_; }
  const LspLimits& limits() const { return limits_; }
  // Inserts a started, initialized server; one already there for the language is stopped.
  // With `launch`, a server ended because it stopped reading its input is started again
  // at the next use of its language.
  void insert(std::unique_ptr<LspServer> server, LspLaunch launch = nullptr);
  // A server that did not start (or has gone): the files it would serve are answered so.
  void note_failed(const std::string& language, const std::vector<std::string>& extensions, std::string reason);
  // The answer for a file whose server failed or has exited since; nothing while it runs.
  std::optional<std::string> not_running(const std::string& path);
  bool empty() const;
  std::vector<pid_t> pids() const;

  // The language of the server that serves the file's extension.
  std::optional<std::string> server_for_file(const std::string& path) const;
  // True when a running server takes the file, or one that ended and starts again for it.
  bool may_serve(const std::string& path) const;
  // The path a tool or the dispatch names, made absolute against the workspace.
  std::string resolve(const std::string& path) const;

  // The text of one language-server tool call; never fails.
  std::string tool(const std::string& name, const json& args);
  // Hands the file's text to its server and returns what the server reports on it:
  // nullopt when nothing came within the wait, an empty list when no server serves it.
  LspReport sync(const std::string& path, const std::string& text);
  // The same for several files at once: each server is handed all of its files before
  // any report is awaited, the servers wait side by side, and one wait bounds them all.
  std::vector<LspReport> sync_all(const std::vector<LspDocument>& docs);
  std::optional<std::vector<turn::LspDiagnostic>> sync_document(const std::string& path,
                                                                const std::string& text) override;
  std::vector<std::optional<std::vector<turn::LspDiagnostic>>> sync_documents(
      const std::vector<turn::LspText>& docs) override;
  std::optional<std::string> tool_text(const std::string& name, const json& args) override { return tool(name, args); }
  bool serves(const std::string& workspace) const override { return workspace == workspace_; }

  // Stops every server at once: inputs closed together, one shared grace.
  void release();

 private:
  std::string locate(const std::string& name, const json& args);
  // Under mu_: starts again an ended server that serves the file's extension.
  void revive(const std::string& path);
  // Under mu_: ends a server whose input can no longer be trusted, to be started again
  // at its language's next use.
  void end_if_broken(const std::string& language);

  std::string workspace_;
  LspLimits limits_;
  mutable std::mutex mu_;  // held through each request and sync
  std::map<std::string, std::unique_ptr<LspServer>> servers_;
  struct Failed {
    std::vector<std::string> extensions;
    std::string reason;
  };
  std::map<std::string, Failed> failed_;                   // by language
  std::map<std::string, LspLaunch> launches_;              // by language
  std::map<std::string, std::vector<std::string>> ended_;  // language → extensions, to start again
};

// What the tools answer for a file whose server is not running.
std::string not_running_text(const std::string& language, const std::string& reason);

// The extension of a path's final component with its dot (".ts"), or none.
std::optional<std::string> file_extension(std::string_view path);

}  // namespace varnel::lsp
