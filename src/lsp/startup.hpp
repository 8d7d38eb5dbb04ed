// Detecting the language servers a workspace needs from its marker files, and starting
// them: probe, spawn, initialize handshake. The table is a value so tests can add a
// row; production uses default_detection_table(). Blocking; runs on the caller's thread.
#pragma once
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

// Every detected server that started and initialized; never fails.
std::shared_ptr<LspServerSet> start_language_server(const std::string& workspace, LspLimits limits = {},
                                                    const std::vector<DetectionRow>& table = default_detection_table());

}  // namespace varnel::lsp
