/*
 * Picks language servers by marker files and starts them one after another on the calling thread.
 * Each detected row is probed with which, given its options according to trust, then spawned and
 * taken through the initialize handshake. Servers that get through go into the shared set with a
 * closure that can launch them again, while failures are noted there with a reason, so one bad
 * server does not keep the others from starting. Trust is settled at most once per run and carries
 * over to the servers that follow.
 */
#include "lsp/startup.hpp"

#include <unistd.h>

#include <filesystem>

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/utf8.hpp"
#include "mission/workspace_trust.hpp"

namespace varnel::lsp {

namespace fs = std::filesystem;

const std::vector<DetectionRow>& default_detection_table() {
  // Built once on first use, so the returned reference stays valid for the whole run. Row order is
  // start order: in a folder that holds both package.json and Cargo.toml, typescript is probed and
  // started before rust.
  static const std::vector<DetectionRow> table = {
      {{"typescript", "typescript-language-server", {"--stdio"}, {".ts", ".tsx", ".js", ".jsx", ".mjs", ".cjs"}},
       {"package.json", "tsconfig.json"}},
      {{"rust", "rust-analyzer", {}, {".rs"}}, {"Cargo.toml"}},
      {{"go", "gopls", {"serve"}, {".go"}}, {"go.mod"}},
      {{"python", "pyright-langserver", {"--stdio"}, {".py"}}, {"pyproject.toml", "requirements.txt", "setup.py"}},
  };
  return table;
}

std::vector<LspServerSpec> detect_language_servers(const std::string& workspace,
                                                   const std::vector<DetectionRow>& table) {
  std::vector<LspServerSpec> out;
  for (const auto& row : table) {
    for (const auto& marker : row.markers) {
      std::error_code ec;
      // The error_code overload makes a path that cannot be examined count as absent instead of
      // throwing.
      if (std::filesystem::exists(std::filesystem::path(fmt::format("{}/{}", workspace, marker)), ec)) {
        out.push_back(row.spec);
        // One marker is enough, and stopping here keeps a row from being added twice: package.json
        // together with tsconfig.json still gives a single typescript server.
        break;
      }
    }
  }
  return out;
}

namespace {

// The display name sent with the workspace folder. "/home/u/app/" gives "app"; "/" keeps its one
// slash, leaves nothing after it and so becomes "workspace", as do ".", ".." and a bare drive such
// as "C:".
std::string folder_name(std::string workspace) {
  while (workspace.size() > 1 && workspace.ends_with('/')) workspace.pop_back();
  auto cut = workspace.find_last_of("/\\");
  std::string last = cut == std::string::npos ? workspace : workspace.substr(cut + 1);
  if (last.empty() || last == "." || last == ".." || last.ends_with(':')) return "workspace";
  return last;
}

// The folder of typescript-language-server's own installation, found from the program on
// the PATH.
std::optional<fs::path> server_package(const fs::path& program) {
  std::error_code ec;
  // The program on the PATH is often a symbolic link in a bin folder, so the link is resolved
  // first; walking up from the link itself would miss the package.
  fs::path real = fs::canonical(program, ec);
  if (ec) return std::nullopt;
  // Climbs from the real file and takes the nearest match. The package.json test passes over a
  // folder that merely shares the name, and the walk ends at the root.
  for (fs::path dir = real.parent_path(); !dir.empty() && dir != dir.root_path(); dir = dir.parent_path())
    if (dir.filename() == "typescript-language-server" && fs::is_regular_file(dir / "package.json", ec)) return dir;
  return std::nullopt;
}

// The TypeScript that installation holds (beside it in the same node_modules, or inside
// its own).
std::optional<fs::path> tsserver_beside(const fs::path& package) {
  std::error_code ec;
  // The copy nested inside the package is tried first, so it wins when both exist.
  for (const auto& candidate : {package / "node_modules" / "typescript" / "lib" / "tsserver.js",
                                package.parent_path() / "typescript" / "lib" / "tsserver.js"})
    if (fs::is_regular_file(candidate, ec)) return fs::canonical(candidate, ec);
  return std::nullopt;
}

// Spawns one server and returns it only after a completed handshake. It serves both the first
// start and later restarts, so it depends on nothing but its arguments. From the handshake on,
// each failure path stops the server before returning.
Result<std::unique_ptr<LspServer>> launch(const LspServerSpec& spec, const std::string& workspace,
                                          const LspLimits& limits, const std::optional<json>& options) {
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
  json params = initialize_params(workspace);
  if (options) params["initializationOptions"] = *options;
  auto reply = server->request("initialize", params, limits.initialize);
  // A server that refuses the handshake serves nothing: its refusal is why it failed.
  if (reply && reply->is_object() && reply->contains("error")) {
    const json& e = (*reply)["error"];
    // The whole message is built before the assignment replaces the reply that e refers into. An
    // error without a string message is reported as its raw JSON.
    reply = fail("initialize refused: " + (e.is_object() && e.contains("message") && e["message"].is_string()
                                               ? e["message"].get<std::string>()
                                               : e.dump()));
  }
  if (!reply) {
    log::error("[VR-LSP] ⚠️ {} initialize failed: {}", spec.language, reply.error());
    server->stop();
    return fail(reply.error());
  }
  // Capabilities are optional here: a reply without them still counts as a successful handshake.
  if (reply->contains("result") && (*reply)["result"].is_object() && (*reply)["result"].contains("capabilities"))
    server->take_capabilities((*reply)["result"]["capabilities"]);
  // The protocol wants this notification after the initialize reply and before ordinary requests.
  if (auto st = server->notify("initialized", json::object(), limits.initialize); !st) {
    server->stop();
    return fail(st.error());
  }
  // A process can answer initialize and then exit; checking here reports that as a failed start
  // with its reason, not as a running server.
  if (auto gone = server->ended_reason()) {
    server->stop();
    return fail("it stopped right after the handshake: " + *gone);
  }
  // Set last, because lookups in the set give their "nothing found" answer for a server without
  // this flag.
  server->initialized = true;
  return server;
}

}  // namespace

// Has three outcomes: a failure means the server must not be started, an empty optional means it
// may start with no special options, and a value is sent as initializationOptions.
Result<std::optional<json>> untrusted_options(const LspServerSpec& spec, const std::string& program) {
  if (spec.language == "typescript") {
    constexpr std::string_view kWhy =
        " (TypeScript 7 has no lib/tsserver.js); the workspace's own TypeScript is not run until the workspace is "
        "trusted";
    // The search starts from the installed program and not from the workspace, so the TypeScript
    // it finds belongs to the server's installation.
    auto package = server_package(program);
    if (!package)
      return fail("no TypeScript 5 beside " + program +
                  ": it must sit as typescript in the node_modules folder that holds typescript-language-server" +
                  std::string(kWhy));
    auto tsserver = tsserver_beside(*package);
    if (!tsserver)
      return fail("no TypeScript 5 beside " + program + ": install it in " +
                  (package->parent_path() / "typescript").string() + std::string(kWhy));
    return std::optional<json>(json{{"tsserver", {{"path", tsserver->string()}}}});
  }
  if (spec.language == "rust")
    // Build scripts and procedural macros are the workspace's code; so is the check
    // on save, which builds them.
    return std::optional<json>(json{{"cargo", {{"buildScripts", {{"enable", false}}}}},
                                    {"checkOnSave", false},
                                    {"procMacro", {{"enable", false}}}});
  // This is success with nothing to send, which the caller must tell apart from a failure.
  return std::optional<json>{};
}

json initialize_params(const std::string& workspace) {
  // The same URI goes out as rootUri and as the only workspace folder, so both name the same
  // place.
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

// These are the languages that untrusted_options treats specially. A new language that runs
// workspace code needs an entry in both, or it would start without the trust question.
bool runs_workspace_code(const LspServerSpec& spec) { return spec.language == "typescript" || spec.language == "rust"; }

// Keyed by language, so the form does not depend on row order, and a second row for the same
// language would replace the first one's command.
json code_server_form(const std::string& workspace, const std::vector<DetectionRow>& table) {
  json out = json::object();
  for (const auto& spec : detect_language_servers(workspace, table))
    if (runs_workspace_code(spec)) out[spec.language] = spec.command;
  return out;
}

bool workspace_code_trusted(const std::string& workspace) {
  if (mission::headless_trust_approved()) return true;
  const json list = code_server_form(workspace);
  // An empty list means no detected server would run workspace code, so there is no approval to
  // look up and the answer is false.
  return !list.empty() && mission::code_servers_approved(workspace, list);
}

std::shared_ptr<LspServerSet> start_language_server(const std::string& workspace, LspLimits limits,
                                                    const std::vector<DetectionRow>& table, bool trusted,
                                                    const TrustQuestion& ask) {
  bool asked = false;
  auto set = std::make_shared<LspServerSet>(workspace, limits);
  for (const auto& spec : detect_language_servers(workspace, table)) {
    platform::RunOptions ro;
    ro.time_limit = std::chrono::seconds(10);
    // The probe's output serves twice: success shows the program exists, and the printed path
    // later locates the server's own installation. A program that is not found is skipped without
    // being noted as failed in the set.
    auto probe = platform::run_process(platform::Command::program({"which", spec.command}), ro);
    if (!probe || !probe->success()) {
      log::error("[VR-LSP] ℹ️ {} not found, skipping {} LSP", spec.command, spec.language);
      continue;
    }
    // Asked after the probe, so nobody is questioned about a program that is not installed. With
    // typescript and rust both present, the question comes at typescript and rust reuses the
    // answer, whether yes or no.
    if (!trusted && !asked && ask && runs_workspace_code(spec)) {
      asked = true;
      trusted = ask();
    }
    log::error("[VR-LSP] 🚀 Starting {} ({})", spec.command, spec.language);
    Result<std::optional<json>> options = std::optional<json>{};
    // The output of which ends in a newline, which has to go before it can be used as a path.
    if (!trusted) options = untrusted_options(spec, std::string(utf8::trim(probe->stdout_text)));
    // When no acceptable options exist, their error becomes the server's error and no process is
    // spawned.
    Result<std::unique_ptr<LspServer>> server =
        options ? launch(spec, workspace, limits, *options) : Result<std::unique_ptr<LspServer>>(fail(options.error()));
    if (!server) {
      log::error("[VR-LSP] ⚠️ Failed to start {} server: {}", spec.language, server.error());
      set->note_failed(spec.language, spec.extensions, server.error());
      continue;
    }
    log::error("[VR-LSP] ✅ {} initialized successfully", spec.language);
    // The closure outlives this loop, so it holds copies. The options are fixed too: a restart
    // runs under the same trust decision as the first start.
    set->insert(std::move(*server),
                [spec, workspace, limits, options = *options] { return launch(spec, workspace, limits, options); });
  }
  return set;
}

}  // namespace varnel::lsp
