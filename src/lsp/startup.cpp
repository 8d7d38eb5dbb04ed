#include "lsp/startup.hpp"

#include <unistd.h>

#include <filesystem>

#include "core/log.hpp"

namespace varnel::lsp {

const std::vector<DetectionRow>& default_detection_table() {
  static const std::vector<DetectionRow> table = {
      {{"typescript", "typescript-language-server", {"--stdio"}, {".ts", ".tsx", ".js", ".jsx", ".mjs", ".cjs"}},
       {"package.json", "tsconfig.json"}},
      {{"rust", "rust-analyzer", {}, {".rs"}}, {"Cargo.toml"}},
      {{"go", "gopls", {"serve"}, {".go"}}, {"go.mod"}},
      {{"python", "pyright-langserver", {"--stdio"}, {".py"}}, {"pyproject.toml", "requirements.txt", "setup.py"}},
  };
  return table;
}

std::vector<LspServerSpec> detect_language_servers(const std::string& workspace, const std::vector<DetectionRow>& table) {
  std::vector<LspServerSpec> out;
  for (const auto& row : table) {
    for (const auto& marker : row.markers) {
      std::error_code ec;
      if (std::filesystem::exists(std::filesystem::path(workspace + "/" + marker), ec)) {
        out.push_back(row.spec);
        break;
      }
    }
  }
  return out;
}

namespace {

std::string folder_name(std::string workspace) {
  while (workspace.size() > 1 && workspace.ends_with('/')) workspace.pop_back();
  auto cut = workspace.find_last_of("/\\");
  std::string last = cut == std::string::npos ? workspace : workspace.substr(cut + 1);
  if (last.empty() || last == "." || last == ".." || last.ends_with(':')) return "workspace";
  return last;
}

Result<std::unique_ptr<LspServer>> launch(const LspServerSpec& spec, const std::string& workspace,
                                          const LspLimits& limits) {
  std::vector<std::string> argv{spec.command};
  argv.insert(argv.end(), spec.arguments.begin(), spec.arguments.end());
  platform::SpawnOptions o;
  o.in = platform::Stdio::pipe;
  o.out = platform::Stdio::pipe;
  o.err = platform::Stdio::null;
  auto child = platform::spawn_process(platform::Command::program(argv), o);
  if (!child) return fail("Failed to spawn " + spec.command + ": " + child.error());
  if (!child->stdin_pipe()) return fail("Failed to get stdin for " + spec.command);
  if (!child->stdout_pipe()) return fail("Failed to get stdout for " + spec.command);
  auto server = std::make_unique<LspServer>(std::move(*child), spec.language, spec.extensions, limits.stop_grace);
  // Ids start at 1 with the initialize request.
  auto reply = server->request("initialize", initialize_params(workspace), limits.initialize);
  if (!reply) {
    log::info("[VR-LSP] ⚠️ {} initialize failed: {}", spec.language, reply.error());
    server->stop();
    return fail(reply.error());
  }
  if (auto st = server->notify("initialized", json::object()); !st) {
    server->stop();
    return fail(st.error());
  }
  server->initialized = true;
  return server;
}

}  // namespace

json initialize_params(const std::string& workspace) {
  const std::string uri = file_uri(workspace);
  json caps = {
      {"textDocument",
       {{"definition", {{"dynamicRegistration", false}}},
        {"hover", {{"dynamicRegistration", false}}},
        {"publishDiagnostics", {{"relatedInformation", true}}},
        {"references", {{"dynamicRegistration", false}}},
        {"synchronization", {{"change", 1}, {"openClose", true}, {"save", {{"includeText", true}}}}}}},
      {"workspace", {{"workspaceFolders", true}}},
  };
  return json{{"capabilities", caps},
              {"processId", static_cast<std::uint64_t>(::getpid())},
              {"rootPath", workspace},
              {"rootUri", uri},
              {"workspaceFolders", json::array({{{"name", folder_name(workspace)}, {"uri", uri}}})}};
}

std::shared_ptr<LspServerSet> start_language_server(const std::string& workspace, LspLimits limits,
                                                    const std::vector<DetectionRow>& table) {
  auto set = std::make_shared<LspServerSet>(workspace, limits);
  for (const auto& spec : detect_language_servers(workspace, table)) {
    platform::RunOptions ro;
    ro.time_limit = std::chrono::seconds(10);
    auto probe = platform::run_process(platform::Command::program({"which", spec.command}), ro);
    if (!probe || !probe->success()) {
      log::info("[VR-LSP] ℹ️ {} not found, skipping {} LSP", spec.command, spec.language);
      continue;
    }
    log::info("[VR-LSP] 🚀 Starting {} ({})", spec.command, spec.language);
    auto server = launch(spec, workspace, limits);
    if (!server) {
      log::info("[VR-LSP] ⚠️ Failed to start {} server: {}", spec.language, server.error());
      continue;
    }
    log::info("[VR-LSP] ✅ {} initialized successfully", spec.language);
    set->insert(std::move(*server));
  }
  return set;
}

}  // namespace varnel::lsp
