// Detecting the language servers a workspace needs from its marker files, and starting
// them: probe, spawn, initialize handshake. The table is a value so tests can add a
// row; production uses default_detection_table(). Blocking; runs on the caller's thread.
#pragma once
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "lsp/server_set.hpp"

namespace varnel::lsp {

struct LspServerSpec {
  std::string language;
  std::string command;
  std::vector<std::string> arguments;
  std::vector<std::string> extensions;
};

struct DetectionRow {
  LspServerSpec spec;
  std::vector<std::string> markers;  // any one suffices, tested in order
};

const std::vector<DetectionRow>& default_detection_table();

std::vector<LspServerSpec> detect_language_servers(const std::string& workspace,
                                                   const std::vector<DetectionRow>& table = default_detection_table());

// The initialize request's params for a workspace.
json initialize_params(const std::string& workspace);

// Whether the servers may run the workspace's own code: asked once, just before the
// first server that would run it starts, and never when none would.
using TrustQuestion = std::function<bool()>;

// Every detected server that started and initialized; never fails. Those that did not
// are noted in the set with their reason. Until the workspace is trusted (or `ask`
// answers yes), no server runs the workspace's own code (untrusted_options).
std::shared_ptr<LspServerSet> start_language_server(const std::string& workspace, LspLimits limits = {},
                                                    const std::vector<DetectionRow>& table = default_detection_table(),
                                                    bool trusted = false, const TrustQuestion& ask = {});

// A server that, trusted, runs code the workspace holds (its TypeScript, its build
// scripts and macros).
bool runs_workspace_code(const LspServerSpec& spec);
// What an approval of the workspace's code covers: the detected servers that would run
// it, by language, with their commands; empty when none would.
json code_server_form(const std::string& workspace, const std::vector<DetectionRow>& table = default_detection_table());
// The servers may run the workspace's code: its code servers are approved (an approval
// of its MCP servers says nothing of them), or a headless run was started with
// --auto-approve.
bool workspace_code_trusted(const std::string& workspace);

// The initialization options a server of an untrusted workspace starts with (nothing
// when it needs none), or why it cannot be started so; `program` is its path.
Result<std::optional<json>> untrusted_options(const LspServerSpec& spec, const std::string& program);

}  // namespace varnel::lsp
