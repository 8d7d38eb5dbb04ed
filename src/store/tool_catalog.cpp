#include "store/tool_catalog.hpp"

#include <fmt/format.h>

#include "core/utf8.hpp"
#include "platform/process.hpp"
#include "store/db_state.hpp"
#include "store/record_json.hpp"

namespace varnel::store {

namespace {

Result<ToolCatalogRecord> entry_from_row(const Row& r) {
  ToolCatalogRecord t;
  VR_TRY(id, r.i64(0));
  t.id = id;
  VR_TRY(name, r.text(1));
  t.name = std::move(name);
  VR_TRY(category, r.text(2));
  t.category = std::move(category);
  VR_TRY(description, r.text(3));
  t.description = std::move(description);
  VR_TRY(check, r.opt_text(4));
  t.check_command = std::move(check);
  VR_TRY(install, r.opt_text(5));
  t.install_command = std::move(install);
  VR_TRY(url, r.opt_text(6));
  t.install_url = std::move(url);
  VR_TRY(builtin, r.i32(7));
  t.is_builtin = builtin != 0;
  VR_TRY(recommended, r.text(8));
  t.recommended_for = std::move(recommended);
  return t;
}

// `sh` from the search path with "-c" and the stored text, empty standard input, both
// outputs captured; the whole process group goes when the limit passes.
Result<platform::RunResult> run_shell(const std::string& text, std::chrono::milliseconds limit) {
  platform::RunOptions opts;
  opts.time_limit = limit;
  return platform::run_process(platform::Command::program({"sh", "-c", text}), opts);
}

std::optional<bool> presence(const ToolCatalogRecord& t, const CatalogTimeouts& limits) {
  if (t.is_builtin) return true;
  if (!t.check_command) return std::nullopt;
  auto run = run_shell(*t.check_command, limits.check);
  return run && run->success() && !run->stdout_text.empty();
}

}  // namespace

void to_json(ojson& j, const ToolCatalogRecord& t) {
  j = ojson::object();
  j["id"] = t.id;
  j["name"] = t.name;
  j["category"] = t.category;
  j["description"] = t.description;
  j["check_command"] = or_null(t.check_command);
  j["install_command"] = or_null(t.install_command);
  j["install_url"] = or_null(t.install_url);
  j["is_builtin"] = t.is_builtin;
  j["recommended_for"] = t.recommended_for;
  j["is_installed"] = or_null(t.is_installed);
}

Result<std::vector<ToolCatalogRecord>> get_tool_catalog(const DbState& db, const CatalogTimeouts& limits) {
  std::vector<ToolCatalogRecord> entries;
  {
    VR_TRY(g, db.lock(kLockFailed));
    VR_TRY(rows, g->query_list("SELECT id, name, category, description, check_command, install_command, install_url, "
                               "is_builtin, recommended_for FROM tool_catalog ORDER BY is_builtin DESC, category ASC",
                               {}, entry_from_row));
    entries = std::move(rows);
  }
  // Checks run one after another, with the store free for everybody else meanwhile.
  for (auto& e : entries) e.is_installed = presence(e, limits);
  return entries;
}

Result<std::string> install_tool(const DbState& db, std::int64_t tool_id, const CatalogTimeouts& limits) {
  std::optional<std::string> command;
  {
    VR_TRY(g, db.lock(kLockFailed));
    VR_TRY(cmd, g->query_one("SELECT install_command FROM tool_catalog WHERE id = ?1", {tool_id},
                             [](const Row& r) { return r.opt_text(0); }));
    command = std::move(cmd);
  }
  if (!command || command->empty()) return fail(std::string(kNoInstallCommand));
  VR_TRY(run, run_shell(*command, limits.install));
  if (run.timed_out) {
    auto ms = limits.install.count();
    return fail(ms % 1000 == 0 ? fmt::format("Installation timed out after {} seconds.", ms / 1000)
                               : fmt::format("Installation timed out after {} ms.", ms));
  }
  if (!run.success()) return fail(utf8::lossy(run.stderr_text));
  return std::string(kInstallInitiated);
}

}  // namespace varnel::store
